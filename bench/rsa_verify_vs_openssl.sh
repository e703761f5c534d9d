#!/bin/sh
# RSA verification on one pinned core: our RRSIG verification
# (dns_dnssec_verify2 of a one-record address set, RSASHA256-2048, exponent
# 65537, the key read from its DNSKEY form) and the key layer's bare
# dst_context_verify, against `openssl speed -elapsed rsa2048`'s verify/s
# (the same key size and exponent). The two alternate for several rounds
# so that a busy machine weighs on both; each round gives a ratio and the
# summary gives the median ratio and its spread. The last column is the
# ratio to libcrypto's own verification with one prepared context, timed
# in our program with our key: what is left above it is libcrypto's.
#
#   sh bench/rsa_verify_vs_openssl.sh [bench build dir | path/to/rsa_verify_bench] [rounds]
#
# The benchmark program is built by `make bench` (build/bench/bench/).
# CPU picks the core (default: the last one).
set -eu

BENCH=${1:-build/bench}
[ -d "$BENCH" ] && BENCH=$BENCH/bench/rsa_verify_bench
ROUNDS=${2:-8}
if [ ! -x "$BENCH" ]; then
    echo "rsa_verify_vs_openssl: $BENCH is not built (run make bench)" >&2
    exit 1
fi
for t in openssl taskset; do
    command -v $t >/dev/null || { echo "rsa_verify_vs_openssl: no $t" >&2; exit 1; }
done
BENCH=$(cd "$(dirname "$BENCH")" && pwd)/$(basename "$BENCH")
CPU=${CPU:-$(($(nproc) - 1))}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

r=1
while [ "$r" -le "$ROUNDS" ]; do
    taskset -c "$CPU" openssl speed -elapsed -seconds 1 rsa2048 >"$tmp/openssl.$r" 2>/dev/null
    taskset -c "$CPU" "$BENCH" --benchmark_min_time=1 --benchmark_format=json \
        --benchmark_filter='^BM_rsa_verify_(rrsig|rrsig_16keys|dst|libcrypto_prepared)/' \
        >"$tmp/ours.$r" 2>/dev/null
    r=$((r + 1))
done

/usr/bin/python3 - "$tmp" "$ROUNDS" <<'PY'
import json, os, statistics, sys
tmp, rounds = sys.argv[1], int(sys.argv[2])
names = {
    "BM_rsa_verify_rrsig/real_time": "dns_dnssec_verify2, one key",
    "BM_rsa_verify_rrsig_16keys/real_time": "dns_dnssec_verify2, 16 keys in turn",
    "BM_rsa_verify_dst/real_time": "dst_context_verify, 100 bytes",
    "BM_rsa_verify_libcrypto_prepared/real_time": "EVP_PKEY_verify, one prepared context",
}
ssl, ours = [], {k: [] for k in names}
for r in range(1, rounds + 1):
    verify = None
    for line in open(os.path.join(tmp, f"openssl.{r}")):
        f = line.split()
        # "rsa 2048 bits 0.000700s 0.000020s 1428.6 49999.9"
        if len(f) >= 7 and f[0] == "rsa" and f[1] == "2048":
            verify = float(f[6])
    if verify is None:
        sys.exit("rsa_verify_vs_openssl: could not read openssl speed's figures")
    ssl.append(verify)
    got = {b["name"]: b["items_per_second"]
           for b in json.load(open(os.path.join(tmp, f"ours.{r}")))["benchmarks"]}
    for k in names:
        if k not in got:
            sys.exit(f"rsa_verify_vs_openssl: no figure for {k}")
        ours[k].append(got[k])

def spread(xs):
    return f"{statistics.median(xs):10.0f}/s  ({min(xs):.0f}-{max(xs):.0f})"

print(f"{rounds} rounds, each openssl speed then ours, pinned to one core")
print(f"{'openssl speed -elapsed rsa2048 verify':44s} {spread(ssl)}  ratio 1")
ceiling = ours["BM_rsa_verify_libcrypto_prepared/real_time"]
for k, label in names.items():
    ratios = [o / s for o, s in zip(ours[k], ssl)]
    inner = [o / c for o, c in zip(ours[k], ceiling)]
    print(f"{label:44s} {spread(ours[k])}  ratio {statistics.median(ratios):.2f}"
          f" ({min(ratios):.2f}-{max(ratios):.2f}),"
          f" to libcrypto's {statistics.median(inner):.2f} ({min(inner):.2f}-{max(inner):.2f})")
PY
