#!/bin/sh
# Instructions per cached recursive answer, load-independent: tarnsrv with
# one worker under callgrind, recursing through the loopback hierarchy of
# recursive_cache_vs_unbound.sh (the root and "test." on nsd, a leaf of
# NAMES names on knotd), warmed by asking every name once; the
# authoritative servers are then stopped, counting is switched on, and one
# dnsload thread (recursion desired) asks the cached names. Prints the
# instructions of the window divided by the requests handled in it, then the
# functions with the most inclusive instructions per request. MINIMAL=1 runs
# the server with "minimal-responses yes"; CALLGRIND_OUT=file keeps the
# profile for callgrind_annotate; CG_EXTRA=option hands callgrind one more
# option (--dump-instr=yes for per-instruction counts).
#
#   sh bench/recursive_cache_callgrind.sh [bench build dir] [names] [seconds] [tarnsrv binary]
set -eu

DIR=${1:-build/bench}
NAMES=${2:-1000}
SECONDS_EACH=${3:-5}
BINARY=${4:-$DIR/bin/tarnsrv/tarnsrv}
for p in "$BINARY" "$DIR/bench/dnsload"; do
    if [ ! -x "$p" ]; then
        echo "recursive_cache_callgrind: $p is not built" >&2
        exit 1
    fi
done
for p in nsd knotd valgrind callgrind_annotate; do
    if ! PATH=/usr/sbin:/usr/bin:$PATH command -v $p >/dev/null; then
        echo "recursive_cache_callgrind: $p is not installed: skipped" >&2
        exit 0
    fi
done

PYTHONPATH="$(dirname "$0")${PYTHONPATH:+:$PYTHONPATH}" \
exec /usr/bin/python3 - "$DIR" "$NAMES" "$SECONDS_EACH" "$BINARY" <<'PY'
import os, random, shutil, subprocess, sys

import callgrind_sum
import loopback_hierarchy as lh

bdir, names, seconds, binary = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
extra = "dnssec-validation no;" + (" minimal-responses yes;" if os.environ.get("MINIMAL") else "")

leaf = ["leaf.test. 86400 IN SOA ns.leaf.test. h.leaf.test. 1 1800 900 604800 300",
        "leaf.test. 86400 IN NS ns.leaf.test.", f"ns.leaf.test. 86400 IN A {lh.LEAF}"]
for i in range(names):
    leaf.append(f"h{i}.leaf.test. 86400 IN A 10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}")
h = lh.Hierarchy({"leaf.test.": "\n".join(leaf) + "\n"})
proc = None
try:
    h.wait_up(((lh.ROOT, "a.root."), (lh.TLD, "ns1.test."), (lh.LEAF, "h0.leaf.test.")))
    queries = f"{h.tmp}/queries"
    rng = random.Random(1)
    lh.write(queries, "".join(f"h{rng.randrange(names)}.leaf.test. A\n" for _ in range(200000)))
    out = f"{h.tmp}/callgrind.out"
    port = lh.free_port()
    proc = lh.start_tarnsrv(binary, h, port, 1, "tarnsrv", extra=extra,
                            wrap=("valgrind", "--tool=callgrind", "--instr-atstart=no",
                                  f"--callgrind-out-file={out}")
                                 + ((os.environ["CG_EXTRA"],) if os.environ.get("CG_EXTRA") else ()))
    lh.warm_cache(port, names, "recursive_cache_callgrind", 300, proc=proc, pause=0.5)
    for p in h.procs:  # from here on only the cache answers
        p.terminate()
        p.wait(timeout=30)
    h.procs = []
    subprocess.run(["callgrind_control", "-i", "on", str(proc.pid)], check=True,
                   stdout=subprocess.DEVNULL)
    load = subprocess.run([f"{bdir}/bench/dnsload", f"--port={port}", f"--queries={queries}",
                           "--rd", "--threads=1", f"--seconds={seconds}"],
                          capture_output=True, text=True, check=True).stdout
    subprocess.run(["callgrind_control", "-i", "off", str(proc.pid)], check=True,
                   stdout=subprocess.DEVNULL)
    proc.terminate()
    proc.wait(timeout=120)
    proc = None
    if os.environ.get("CALLGRIND_OUT"):
        shutil.copy(out, os.environ["CALLGRIND_OUT"])

    total, ann = callgrind_sum.annotate(out)
    # Requests: the calls of the request handler recorded in the profile.
    calls = callgrind_sum.calls_of(out, "ns__client_request")
    print(f"load: {load.strip()}")
    print(f"requests {calls}, instructions {total}, per request {total / max(calls, 1):.0f}")
    callgrind_sum.print_top(ann, calls, int(os.environ.get("TOP", "45")))
finally:
    if proc is not None:
        proc.terminate()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    h.stop()
PY
