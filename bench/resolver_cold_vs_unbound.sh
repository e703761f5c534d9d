#!/bin/sh
# Cold-cache recursive resolutions per second over UDP on loopback: tarnsrv
# and unbound, each started with an empty cache, recurse through the same
# loopback hierarchy (the root and "test." on nsd, several wildcard leaf
# zones on knotd) for a list of distinct names, each asked once, so that
# every answer costs the resolver a question to the leaf server. One
# closed-loop client drives both with the same window of questions
# outstanding. Prints resolutions per second, the CPU each resolver used,
# the leaf server's questions per resolution and its CPU, and the ratio.
#
#   sh bench/resolver_cold_vs_unbound.sh [bench build dir] [names] [window] [rounds]
set -eu

DIR=${1:-build/bench}
NAMES=${2:-20000}
WINDOW=${3:-200}
ROUNDS=${4:-1}
if [ ! -x "$DIR/bin/tarnsrv/tarnsrv" ]; then
    echo "resolver_cold_vs_unbound: $DIR/bin/tarnsrv/tarnsrv is not built (run make bench)" >&2
    exit 1
fi
for p in nsd knotd knotc unbound; do
    if ! PATH=/usr/sbin:/usr/bin:$PATH command -v $p >/dev/null; then
        echo "resolver_cold_vs_unbound: $p is not installed: skipped" >&2
        exit 0
    fi
done

PYTHONPATH="$(dirname "$0")${PYTHONPATH:+:$PYTHONPATH}" \
exec /usr/bin/python3 - "$DIR" "$NAMES" "$WINDOW" "$ROUNDS" <<'PY'
import sys

import loopback_hierarchy as lh

bdir, count, window, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
WORKERS, ZONES = 4, 4
leaves = lh.wildcard_leaves(ZONES)
names = lh.spread_names(count, ZONES)
h = lh.Hierarchy(leaves)
try:
    h.wait_up([(lh.ROOT, "a.root."), (lh.TLD, "ns1.test."),
               *((lh.LEAF, f"ns.{z}") for z in leaves)])
    print(f"{WORKERS} workers each, {ZONES} wildcard leaf zones on knotd, validation off")
    lh.run_comparison(h, [
        ("tarnsrv", lambda port, name: lh.start_tarnsrv(
            f"{bdir}/bin/tarnsrv/tarnsrv", h, port, WORKERS, name, "dnssec-validation no;")),
        ("unbound", lambda port, name: lh.start_unbound(
            h, port, WORKERS, name, '    module-config: "iterator"\n')),
    ], names, window, rounds=rounds)
finally:
    h.stop()
PY
