#!/bin/sh
# Reading a configuration of 100,000 secondary zones (file, primaries,
# transfer ACL, notify targets): our parser's and our lexer's token rates
# and the parsed tree's resident memory per zone, next to the wall time
# and peak resident memory of nsd-checkconf on an equivalent nsd.conf, in
# the same run.
#
#   sh bench/cfg_vs_nsdcheckconf.sh [bench build dir | path/to/cfg_bench]
set -eu

BENCH=${1:-build/bench}
[ -d "$BENCH" ] && BENCH=$BENCH/bench/cfg_bench
if [ ! -x "$BENCH" ]; then
    echo "cfg_vs_nsdcheckconf: $BENCH is not built (run make bench)" >&2
    exit 1
fi
command -v nsd-checkconf >/dev/null || { echo "cfg_vs_nsdcheckconf: no nsd-checkconf" >&2; exit 1; }

ZONES=${CFG_BENCH_ZONES:-100000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

CFG_BENCH_ZONES=$ZONES CFG_BENCH_CONF=$tmp/tarnsrv.conf "$BENCH" \
    --benchmark_filter=BM_ParseVsLexer --benchmark_format=json >"$tmp/ours.json" 2>/dev/null

# The same zones for nsd: each zone's file, two primaries (one on another
# port), the transfer ACL and two notify targets.
/usr/bin/python3 - "$ZONES" "$tmp/nsd.conf" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    f.write('server:\n\tzonesdir: "/var/tarn"\n\n'
            'key:\n\tname: "xfr"\n\talgorithm: hmac-sha256\n\tsecret: "c2VjcmV0c2VjcmV0"\n\n')
    for i in range(n):
        f.write('zone:\n\tname: "zone%06d.example"\n\tzonefile: "slave/db.zone%06d.example"\n'
                '\trequest-xfr: 192.0.2.%d NOKEY\n\trequest-xfr: 198.51.100.%d@5353 NOKEY\n'
                '\tallow-notify: 192.0.2.%d NOKEY\n'
                '\tprovide-xfr: 192.0.2.0/24 xfr\n'
                '\tnotify: 203.0.113.%d NOKEY\n\tnotify: 203.0.113.%d@5300 NOKEY\n\n'
                % (i, i, 1 + i % 250, 1 + (i // 250) % 250, 1 + i % 250, i % 256, (i + 1) % 256))
PY

/usr/bin/python3 - "$tmp/ours.json" "$tmp/nsd.conf" "$ZONES" <<'PY'
import json, resource, subprocess, sys, time
b = json.load(open(sys.argv[1]))["benchmarks"][0]
zones = int(sys.argv[3])
start = time.monotonic()
r = subprocess.run(["nsd-checkconf", sys.argv[2]], stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)
wall = time.monotonic() - start
peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
lexer, parser = b["lexer_tokens_per_s"], b["parser_tokens_per_s"]
print("zones                          %d" % zones)
print("lexer alone (tokens/s)         %.3g" % lexer)
print("cfg_parse_file (tokens/s)      %.3g  (%.2f of the lexer)" % (parser, parser / lexer))
print("cfg_parse_file RSS per zone    %.0f bytes" % b["rss_bytes_per_zone"])
print("cfg_parse_file per file        %.3f s (lexer alone %.3f s)" % (
    b["tokens"] / parser, b["tokens"] / lexer))
print("nsd-checkconf wall time        %.3f s (exit %d%s)" % (
    wall, r.returncode, "" if r.returncode == 0 else ": " + r.stderr.decode()[:200]))
print("nsd-checkconf peak RSS per zone %.0f bytes" % (peak_kib * 1024 / zones))
PY
