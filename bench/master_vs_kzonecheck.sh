#!/bin/sh
# Loading a generated zone of about one million records: our loader's
# records per second (through the callbacks, nothing stored) next to the
# wall time of kzonecheck on the same file, in the same run.
#
#   sh bench/master_vs_kzonecheck.sh [bench build dir | path/to/master_bench]
set -eu

BENCH=${1:-build/bench}
[ -d "$BENCH" ] && BENCH=$BENCH/bench/master_bench
if [ ! -x "$BENCH" ]; then
    echo "master_vs_kzonecheck: $BENCH is not built (run make bench)" >&2
    exit 1
fi
command -v kzonecheck >/dev/null || { echo "master_vs_kzonecheck: no kzonecheck" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
zone=$tmp/example.zone

MASTER_BENCH_ZONE=$zone "$BENCH" --benchmark_format=json >"$tmp/ours.json" 2>/dev/null

start=$(date +%s.%N)
kzonecheck -o example. "$zone" >/dev/null 2>&1 || true
end=$(date +%s.%N)

/usr/bin/python3 - "$tmp/ours.json" "$start" "$end" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
records = b["records"]
ours = b["items_per_second"]
theirs = records / (float(sys.argv[3]) - float(sys.argv[2]))
print(f"records          {records:.0f}")
print(f"ours             {ours:,.0f} records/s (load through callbacks)")
print(f"kzonecheck       {theirs:,.0f} records/s (whole check, wall time)")
print(f"ratio ours/peer  {ours / theirs:.2f}")
PY
