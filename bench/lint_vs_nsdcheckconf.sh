#!/bin/sh
# Checking a configuration of 100,000 secondary zones in two views with
# 200 named ACLs that name each other: the parse and check phases of our
# checks (check_bench), the wall time of a whole tarnsrv-lint run, and the
# wall time of nsd-checkconf on an equivalent nsd.conf, in the same run.
#
#   sh bench/lint_vs_nsdcheckconf.sh [bench build dir]
set -eu

DIR=$(cd "${1:-build/bench}" && pwd)
BENCH=$DIR/bench/check_bench
LINT=$DIR/bin/check/tarnsrv-lint
for p in "$BENCH" "$LINT"; do
    [ -x "$p" ] || { echo "lint_vs_nsdcheckconf: $p is not built (run make bench)" >&2; exit 1; }
done
command -v nsd-checkconf >/dev/null || { echo "lint_vs_nsdcheckconf: no nsd-checkconf" >&2; exit 1; }

ZONES=${LINT_BENCH_ZONES:-100000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

LINT_BENCH_ZONES=$ZONES LINT_BENCH_CONF=$tmp/tarnsrv.conf "$BENCH" \
    --benchmark_format=json >"$tmp/ours.json" 2>/dev/null

# The same zones for nsd: file, two primaries, the transfer ACL and two
# notify targets per zone.
/usr/bin/python3 - "$ZONES" "$tmp/nsd.conf" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    f.write('server:\n\tzonesdir: "."\n\n'
            'key:\n\tname: "xfr"\n\talgorithm: hmac-sha256\n\tsecret: "c2VjcmV0c2VjcmV0"\n\n')
    for i in range(n):
        f.write('zone:\n\tname: "zone%06d.example"\n\tzonefile: "slave/db.zone%06d.example"\n'
                '\trequest-xfr: 192.0.2.1 NOKEY\n\trequest-xfr: 192.0.2.%d xfr\n'
                '\tprovide-xfr: 10.%d.0.0/16 xfr\n'
                '\tnotify: 203.0.113.%d NOKEY\n\tnotify: 203.0.113.%d@5300 NOKEY\n\n'
                % (i, i, 1 + i % 250, i % 200, i % 256, (i + 1) % 256))
PY

/usr/bin/python3 - "$tmp" "$LINT" "$ZONES" <<'PY'
import json, subprocess, sys, time
tmp, lint, zones = sys.argv[1], sys.argv[2], int(sys.argv[3])
b = json.load(open(tmp + "/ours.json"))["benchmarks"][0]

def wall(cmd):
    best = None
    for _ in range(3):
        start = time.monotonic()
        r = subprocess.run(cmd, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        t = time.monotonic() - start
        if r.returncode != 0:
            sys.exit("%s failed: %s" % (cmd[0], (r.stdout + r.stderr).decode()[:300]))
        best = t if best is None else min(best, t)
    return best

ours = wall([lint, "tarnsrv.conf"])
nsd = wall(["nsd-checkconf", "nsd.conf"])
print("zones                          %d" % zones)
print("parse (cfg_parse_file)         %.3f s" % b["parse_s"])
print("check (tarnlib_check_...)      %.3f s  (%.2f of the parse)" % (b["check_s"],
                                                                       b["check_over_parse"]))
print("tarnsrv-lint whole run         %.3f s" % ours)
print("nsd-checkconf whole run        %.3f s" % nsd)
print("tarnsrv-lint / nsd-checkconf   %.2f" % (ours / nsd))
PY
