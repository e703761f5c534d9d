#!/bin/sh
# SHA-1 and SHA-256 (and MD5) throughput over 8 KiB blocks: ours next to
# openssl's, with openssl's use of the CPU's SHA instructions turned off so
# that both run portable code paths. Prints each figure and the ratio.
#
#   sh bench/digest_vs_openssl.sh [bench build dir | path/to/digest_bench]
#
# The benchmark program is built by `make bench` (build/bench/bench/).
set -eu

BENCH=${1:-build/bench}
[ -d "$BENCH" ] && BENCH=$BENCH/bench/digest_bench
if [ ! -x "$BENCH" ]; then
    echo "digest_vs_openssl: $BENCH is not built (run make bench)" >&2
    exit 1
fi
command -v openssl >/dev/null || { echo "digest_vs_openssl: no openssl" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Ours: bytes per second from the JSON report (repeated, median taken).
"$BENCH" --benchmark_filter='BM_(md5|sha1|sha256)$' --benchmark_min_time=1 \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$tmp/ours.json" 2>/dev/null

# Theirs: ~0x20000000 masks the SHA-extensions capability bit.
OPENSSL_ia32cap='~0x20000000' openssl speed -bytes 8192 -seconds 1 md5 sha1 sha256 \
    >"$tmp/openssl.txt" 2>/dev/null

/usr/bin/python3 - "$tmp/ours.json" "$tmp/openssl.txt" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"].replace("BM_", "")] = b["bytes_per_second"] / 1e6
theirs = {}
for line in open(sys.argv[2]):
    f = line.split()
    if len(f) == 2 and f[0] in ("md5", "sha1", "sha256") and f[1].endswith("k"):
        theirs[f[0]] = float(f[1][:-1]) * 1000 / 1e6
print(f"{'digest':8} {'ours MB/s':>10} {'openssl MB/s':>13} {'ratio':>6}")
for alg in ("md5", "sha1", "sha256"):
    if alg in ours and alg in theirs:
        print(f"{alg:8} {ours[alg]:10.1f} {theirs[alg]:13.1f} {ours[alg] / theirs[alg]:6.2f}")
PY
