#!/bin/sh
# Checking a generated zone of about one million records: the wall time of
# tarnsrv-vet -i local (no lookups of names outside the zone) next to
# kzonecheck on the same file in the same run, and the same zone compiled
# to the raw format by tarnsrv-compilezone and checked with -f raw.
# Best of three runs each.
#
#   sh bench/vet_vs_kzonecheck.sh [bench build dir]
set -eu

DIR=${1:-build/bench}
VET=$DIR/bin/check/tarnsrv-vet
COMPILE=$DIR/bin/check/tarnsrv-compilezone
ZONEGEN=$DIR/bench/zonegen
for p in "$VET" "$COMPILE" "$ZONEGEN"; do
    if [ ! -x "$p" ]; then
        echo "vet_vs_kzonecheck: $p is not built (run make bench)" >&2
        exit 1
    fi
done
command -v kzonecheck >/dev/null || { echo "vet_vs_kzonecheck: no kzonecheck" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
zone=$tmp/example.zone
records=$("$ZONEGEN" "$zone" "${VET_RECORDS:-1000000}")

now() { date +%s.%N; }
# Best wall time of three runs of a command, in seconds; the command must
# succeed, so a broken check is not timed as a fast one.
best3() {
    best=
    for _ in 1 2 3; do
        t0=$(now)
        "$@" >/dev/null 2>&1 || { echo "vet_vs_kzonecheck: failed: $*" >&2; exit 1; }
        t1=$(now)
        best=$(echo "$t0 $t1 ${best:-1e9}" | awk '{ d = $2 - $1; print (d < $3 ? d : $3) }')
    done
    echo "$best"
}

ours=$(best3 "$VET" -i local example. "$zone")
theirs=$(best3 kzonecheck -o example. "$zone")
"$COMPILE" -q -i local -F raw -o "$tmp/example.raw" example. "$zone"
raw=$(best3 "$VET" -i local -f raw example. "$tmp/example.raw")

echo "$records $ours $theirs $raw" | awk '{
    printf "records                      %d\n", $1
    printf "tarnsrv-vet -i local (text)  %.2f s\n", $2
    printf "kzonecheck                   %.2f s\n", $3
    printf "tarnsrv-vet -i local -f raw  %.2f s\n", $4
    printf "ratio kzonecheck/ours (text) %.2f  (target >= 2)\n", $3 / $2
    printf "ratio text/raw (ours)        %.2f  (target >= 3)\n", $2 / $4
}'
