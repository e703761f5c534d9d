#!/bin/sh
# Whole-zone signing: sealer on one core and on every core against
# ldns-signzone on the same generated zone (bench/zonegen.h: addresses, MX,
# TXT and delegations with glue) and the same keys (RSASHA256, 1024-bit ZSK
# and 2048-bit KSK), with NSEC and with NSEC3, in the same run. The ceiling
# is what `openssl speed` takes for the signatures the zone needs. Prints
# wall times and the ratios.
#
#   sh bench/sealer_vs_ldns.sh [bench build dir] [records]
#
# The build dir is `make bench`'s (build/bench); records default to 1000000
# (a full run takes some minutes: the single-core runs each make about 1.3
# million RSA signatures). A smaller zone, e.g. 100000, is fine to iterate.
set -eu

DIR=${1:-build/bench}
RECORDS=${2:-1000000}
DIR=$(cd "$DIR" && pwd)
SEALER=$DIR/bin/dnssec/sealer
ZONEGEN=$DIR/bench/zonegen
for p in "$SEALER" "$ZONEGEN"; do
    [ -x "$p" ] || { echo "sealer_vs_ldns: $p is not built (run make bench)" >&2; exit 1; }
done
for t in ldns-keygen ldns-signzone openssl taskset; do
    command -v $t >/dev/null || { echo "sealer_vs_ldns: no $t" >&2; exit 1; }
done
NCPU=$(nproc)
CPU=${CPU:-$((NCPU - 1))}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

"$ZONEGEN" zone "$RECORDS" >/dev/null
ZSK=$(ldns-keygen -a RSASHA256 -b 1024 example.)
KSK=$(ldns-keygen -k -a RSASHA256 -b 2048 example.)
# sealer signs with the keys of the zone's DNSKEY set; ldns-signzone adds
# the keys it is given itself.
cp zone zone.keys
cat "$ZSK.key" "$KSK.key" >>zone.keys

# Seconds a command takes, wall clock.
timed() {
    start=$(date +%s.%N)
    "$@" >/dev/null 2>run.err || { cat run.err >&2; exit 1; }
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

# RRSIG records in a zone file, whether the owner and class are written or
# left out (continuation lines never have a type there).
sigs() {
    awk '{ t = ($1 ~ /^[0-9]+$/) ? 2 : 3; if ($t == "IN") t++; if ($t == "RRSIG") c++ }
         END { print c + 0 }' "$1"
}

INC=$(date -u -d '-1 hour' +%Y%m%d%H%M%S)
EXP=$(date -u -d '+30 days' +%Y%m%d%H%M%S)

for chain in nsec nsec3; do
    if [ $chain = nsec ]; then
        LDNSOPT=""
        OURS=""
    else
        LDNSOPT="-n -s AABBCCDD -t 10"
        OURS="-3 AABBCCDD -H 10"
    fi
    # shellcheck disable=SC2086
    t_ldns=$(timed taskset -c "$CPU" ldns-signzone $LDNSOPT -i "$INC" -e "$EXP" -f ldns.out \
        zone "$ZSK" "$KSK")
    n_ldns=$(sigs ldns.out)
    # shellcheck disable=SC2086
    t_one=$(timed taskset -c "$CPU" "$SEALER" -n 1 $OURS -s "$INC" -e "$EXP" -o example. \
        -f one.out zone.keys)
    # shellcheck disable=SC2086
    t_all=$(timed "$SEALER" -n "$NCPU" $OURS -s "$INC" -e "$EXP" -o example. \
        -f all.out zone.keys)
    # shellcheck disable=SC2086
    t_allp=$(timed "$SEALER" -n "$NCPU" -P $OURS -s "$INC" -e "$EXP" -o example. \
        -f allp.out zone.keys)
    n_ours=$(sigs all.out)

    # The ceiling: every RRSIG but the DNSKEY one's is a 1024-bit signature.
    s1=$(taskset -c "$CPU" openssl speed -seconds 3 rsa1024 2>/dev/null |
        awk '/^rsa 1024 bits/ {print $6}')
    sN=$(openssl speed -multi "$NCPU" -seconds 3 rsa1024 2>/dev/null |
        awk '/^rsa 1024 bits/ {print $6}')
    /usr/bin/python3 - "$chain" "$RECORDS" "$t_ldns" "$t_one" "$t_all" "$t_allp" \
        "$n_ldns" "$n_ours" "$s1" "$sN" "$NCPU" <<'PY'
import sys
chain, records = sys.argv[1], int(sys.argv[2])
t_ldns, t_one, t_all, t_allp = map(float, sys.argv[3:7])
n_ldns, n_ours = int(sys.argv[7]), int(sys.argv[8])
s1, sN, ncpu = float(sys.argv[9]), float(sys.argv[10]), int(sys.argv[11])
print(f"{chain}: {records} records, signatures ldns-signzone {n_ldns}, sealer {n_ours}")
print(f"  ldns-signzone (1 core)        {t_ldns:8.2f} s")
print(f"  sealer -n 1 (1 core)          {t_one:8.2f} s   {t_ldns / t_one:5.2f}x ldns-signzone"
      f"  (ceiling {n_ours / s1:.2f} s: {n_ours / s1 / t_one:.0%})")
print(f"  sealer -n {ncpu} (all cores)     {t_all:8.2f} s   {t_ldns / t_all:5.2f}x ldns-signzone"
      f"  (ceiling {n_ours / sN:.2f} s: {n_ours / sN / t_all:.0%})")
print(f"  sealer -n {ncpu} -P (no check)   {t_allp:8.2f} s   the check adds "
      f"{(t_all - t_allp) / t_allp:+.0%}")
PY
done
