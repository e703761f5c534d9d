#!/bin/sh
# RRSIG signing with an RSASHA256-2048 key on one core: our signatures per
# second next to ldns-signzone's over the same record sets with the same
# key, and our verifications per second next to `openssl speed rsa2048`'s,
# on the same machine in the same run. Prints each figure and the ratio.
#
#   sh bench/dnssec_vs_ldns.sh [bench build dir | path/to/dnssec_bench] [names]
#
# The benchmark program is built by `make bench` (build/bench/bench/).
set -eu

BENCH=${1:-build/bench}
[ -d "$BENCH" ] && BENCH=$BENCH/bench/dnssec_bench
NAMES=${2:-3000}
if [ ! -x "$BENCH" ]; then
    echo "dnssec_vs_ldns: $BENCH is not built (run make bench)" >&2
    exit 1
fi
for t in ldns-keygen ldns-signzone openssl taskset; do
    command -v $t >/dev/null || { echo "dnssec_vs_ldns: no $t" >&2; exit 1; }
done
BENCH=$(cd "$(dirname "$BENCH")" && pwd)/$(basename "$BENCH")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# A zone of $NAMES names with an address set each, and its key.
/usr/bin/python3 - "$NAMES" >zone <<'PY'
import sys
n = int(sys.argv[1])
print("$ORIGIN example.\n$TTL 3600")
print("@ SOA ns1 hostmaster 1 3600 900 604800 300\n@ NS ns1\nns1 A 192.0.2.1")
for i in range(n):
    print(f"h{i} A 10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}")
PY
KEY=$(ldns-keygen -a RSASHA256 -b 2048 example)
CPU=${CPU:-$(($(nproc) - 1))}

# ldns-signzone: wall time of the whole signing run (read, NSEC, sign,
# write), divided into the number of signatures it wrote. Reading and
# writing are a small part next to 2048-bit private-key operations.
start=$(date +%s.%N)
taskset -c "$CPU" ldns-signzone -i 20040409183619 -e 20040509183619 -f signed zone "$KEY"
end=$(date +%s.%N)
sigs=$(awk '$4 == "RRSIG"' signed | wc -l)

TARN_DNSSEC_BENCH_ZONE=$tmp/zone TARN_DNSSEC_BENCH_ORIGIN=example. \
TARN_DNSSEC_BENCH_KEY=$tmp/$KEY \
    taskset -c "$CPU" "$BENCH" --benchmark_min_time=2 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >ours.json 2>/dev/null

taskset -c "$CPU" openssl speed -seconds 2 rsa2048 >openssl.txt 2>/dev/null

/usr/bin/python3 - ours.json openssl.txt "$start" "$end" "$sigs" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        ours[b["run_name"].replace("BM_rrsig_", "")] = b["items_per_second"]
ldns = int(sys.argv[5]) / (float(sys.argv[4]) - float(sys.argv[3]))
verify = None
for line in open(sys.argv[2]):
    f = line.split()
    # "rsa 2048 bits 0.000700s 0.000020s 1428.6 49999.9"
    if len(f) >= 7 and f[0] == "rsa" and f[1] == "2048":
        sslsign, verify = float(f[5]), float(f[6])
if verify is None or len(ours) < 2:
    sys.exit("dnssec_vs_ldns: could not read the figures")
s, v = ours["sign_rsasha256"], ours["verify_rsasha256"]
print(f"ldns-signzone RSASHA256-2048:   {ldns:10.0f} signatures/s ({sys.argv[5]} RRSIGs)")
print(f"ours dns_dnssec_sign:           {s:10.0f} signatures/s  ratio {s / ldns:.2f}")
print(f"openssl speed rsa2048 sign:     {sslsign:10.0f} ops/s  (ours {s / sslsign:.2f})")
print(f"openssl speed rsa2048 verify:   {verify:10.0f} ops/s")
print(f"ours dns_dnssec_verify2:        {v:10.0f} verifications/s  ratio {v / verify:.2f}")
PY
