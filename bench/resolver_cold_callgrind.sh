#!/bin/sh
# Instructions per cold-cache resolution, load-independent: tarnsrv with one
# worker under callgrind recurses through the loopback hierarchy of
# resolver_cold_vs_unbound.sh; counting is switched on once every zone's
# delegation has been walked, then a list of distinct names (each asked once,
# each costing one question to the leaf server) is driven through it. Prints
# the instructions of that window divided by the answers, then the functions
# with the most inclusive instructions per answer. Kernel work (the system
# calls and their wake-ups) is not counted: only our own code's.
#
#   sh bench/resolver_cold_callgrind.sh [bench build dir] [names] [window] [tarnsrv binary]
set -eu

DIR=${1:-build/bench}
NAMES=${2:-2000}
WINDOW=${3:-20}
BINARY=${4:-$DIR/bin/tarnsrv/tarnsrv}
if [ ! -x "$BINARY" ]; then
    echo "resolver_cold_callgrind: $BINARY is not built" >&2
    exit 1
fi
for p in nsd knotd knotc valgrind callgrind_control callgrind_annotate; do
    if ! PATH=/usr/sbin:/usr/bin:$PATH command -v $p >/dev/null; then
        echo "resolver_cold_callgrind: $p is not installed: skipped" >&2
        exit 0
    fi
done

PYTHONPATH="$(dirname "$0")${PYTHONPATH:+:$PYTHONPATH}" \
exec /usr/bin/python3 - "$NAMES" "$WINDOW" "$BINARY" ${CALLGRIND_KEEP:-} <<'PY'
import subprocess, sys, time

import callgrind_sum
import loopback_hierarchy as lh

count, window, binary = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ZONES = 4
leaves = lh.wildcard_leaves(ZONES)
names = lh.spread_names(count, ZONES)
h = lh.Hierarchy(leaves)
proc = None
try:
    h.wait_up([(lh.ROOT, "a.root."), (lh.TLD, "ns1.test."),
               *((lh.LEAF, f"ns.{z}") for z in leaves)])
    port = lh.free_port()
    out = f"{h.tmp}/callgrind.out"
    # The comparison's configuration, one worker, under callgrind.
    proc = lh.start_tarnsrv(binary, h, port, 1, "tarnsrv", "dnssec-validation no;",
                            wrap=("valgrind", "--tool=callgrind", "--instr-atstart=no",
                                  f"--callgrind-out-file={out}"))
    deadline = time.monotonic() + 300
    while not lh.answers("127.0.0.1", port, "test.", qtype=6):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("resolver_cold_callgrind: tarnsrv did not come up")
        time.sleep(0.2)
    # Every zone's delegation walked before counting starts.
    for z in leaves:
        lh.answers("127.0.0.1", port, f"warm.{z}", need_answer=True)
    subprocess.run(["callgrind_control", "-i", "on", str(proc.pid)], check=True,
                   stdout=subprocess.DEVNULL)
    secs, ok, _, failed, lost = lh.drive(port, names, window, timeout=10.0)
    subprocess.run(["callgrind_control", "-i", "off", str(proc.pid)], check=True,
                   stdout=subprocess.DEVNULL)
    proc.terminate()
    proc.wait(timeout=300)
    proc = None
    if len(sys.argv) > 4:
        subprocess.run(["cp", out, sys.argv[4]])
    total, ann = callgrind_sum.annotate(out)
    print(f"names {count}, window {window}: answered {ok}, failed {failed}, lost {lost}")
    print(f"instructions {total}, per answer {total / max(ok, 1):.0f}")
    callgrind_sum.print_top(ann, ok, 60)
finally:
    if proc is not None:
        proc.kill()
        proc.wait()
    h.stop()
PY
