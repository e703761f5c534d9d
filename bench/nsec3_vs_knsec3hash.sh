#!/bin/sh
# NSEC3 hashing (10 iterations, 8-byte salt) on one core: our names per
# second (dns_nsec3_hashname, bench/nsec3_bench.cc) next to knsec3hash's
# over the same names, on the same machine in the same run. knsec3hash
# hashes one name per process, so its figure is also given net of the cost
# of starting a process (measured with /bin/true the same number of times).
#
#   sh bench/nsec3_vs_knsec3hash.sh [bench build dir | path/to/nsec3_bench] [names]
#
# The benchmark program is built by `make bench` (build/bench/bench/).
set -eu

BENCH=${1:-build/bench}
[ -d "$BENCH" ] && BENCH=$BENCH/bench/nsec3_bench
NAMES=${2:-2000}
if [ ! -x "$BENCH" ]; then
    echo "nsec3_vs_knsec3hash: $BENCH is not built (run make bench)" >&2
    exit 1
fi
for t in knsec3hash taskset; do
    command -v $t >/dev/null || { echo "nsec3_vs_knsec3hash: no $t" >&2; exit 1; }
done
BENCH=$(cd "$(dirname "$BENCH")" && pwd)/$(basename "$BENCH")
SALT=5e1f0b772a90c364  # the salt of bench/nsec3_bench.cc
CPU=${CPU:-$(($(nproc) - 1))}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
i=0
while [ $i -lt "$NAMES" ]; do echo "h$i.example."; i=$((i + 1)); done >names

start=$(date +%s.%N)
taskset -c "$CPU" sh -c "while read n; do knsec3hash $SALT 1 10 \"\$n\"; done <names >knot.out"
end=$(date +%s.%N)
tstart=$(date +%s.%N)
taskset -c "$CPU" sh -c 'while read n; do /bin/true "$n"; done <names'
tend=$(date +%s.%N)
[ "$(wc -l <knot.out)" -eq "$NAMES" ] || { echo "nsec3_vs_knsec3hash: knsec3hash failed" >&2; exit 1; }

TARN_NSEC3_BENCH_NAMES=$tmp/names taskset -c "$CPU" "$BENCH" --benchmark_filter=BM_nsec3_hashname \
    --benchmark_min_time=1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >ours.json 2>/dev/null

/usr/bin/python3 - ours.json "$NAMES" "$start" "$end" "$tstart" "$tend" <<'PY'
import json, sys
ours = None
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours = b["items_per_second"]
if ours is None:
    sys.exit("nsec3_vs_knsec3hash: could not read our figure")
n = int(sys.argv[2])
knot = float(sys.argv[4]) - float(sys.argv[3])
true = float(sys.argv[6]) - float(sys.argv[5])
print(f"knsec3hash, one process a name:     {n / knot:10.0f} names/s ({n} names)")
net = knot - true
if net > 0:
    print(f"knsec3hash net of process start:    {n / net:10.0f} names/s")
print(f"ours dns_nsec3_hashname:            {ours:10.0f} names/s  ratio {ours * knot / n:.0f}"
      + (f", net {ours * net / n:.0f}" if net > 0 else ""))
PY
