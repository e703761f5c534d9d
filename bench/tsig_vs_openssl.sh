#!/bin/sh
# TSIG with HMAC-SHA256 on a typical dynamic update: our signs and verifies
# per second (render or parse included) next to `openssl speed`'s bare
# HMAC-SHA256 operations per second over a block of the update's size, on
# the same machine in the same run. Prints each figure and the ratio.
#
#   sh bench/tsig_vs_openssl.sh [bench build dir | path/to/tsig_bench]
#
# The benchmark program is built by `make bench` (build/bench/bench/).
set -eu

BENCH=${1:-build/bench}
[ -d "$BENCH" ] && BENCH=$BENCH/bench/tsig_bench
if [ ! -x "$BENCH" ]; then
    echo "tsig_vs_openssl: $BENCH is not built (run make bench)" >&2
    exit 1
fi
command -v openssl >/dev/null || { echo "tsig_vs_openssl: no openssl" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$BENCH" --benchmark_filter='BM_tsig_(sign|verify)/3$' --benchmark_min_time=1 \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$tmp/ours.json" 2>/dev/null

# The signed update is about 200 bytes; the MAC input is a little longer.
BYTES=256
openssl speed -hmac sha256 -bytes $BYTES -seconds 1 >"$tmp/openssl.txt" 2>/dev/null

/usr/bin/python3 - "$tmp/ours.json" "$tmp/openssl.txt" "$BYTES" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"].split("/")[0].replace("BM_tsig_", "")] = b["items_per_second"]
nbytes = int(sys.argv[3])
theirs = None
for line in open(sys.argv[2]):
    f = line.split()
    if len(f) == 2 and f[0].startswith("hmac(sha256)") and f[1].endswith("k"):
        theirs = float(f[1][:-1]) * 1000 / nbytes
if theirs is None or not ours:
    sys.exit("tsig_vs_openssl: could not read the figures")
print(f"openssl HMAC-SHA256 ({nbytes} bytes): {theirs:12.0f} ops/s")
for op in ("sign", "verify"):
    print(f"TSIG {op:6} HMAC-SHA256 update: {ours[op]:12.0f} ops/s  ratio {ours[op] / theirs:.2f}")
PY
