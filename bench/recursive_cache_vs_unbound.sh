#!/bin/sh
# Cached recursive answers per second over UDP on loopback: tarnsrv and
# unbound recursing through the same loopback hierarchy (the root and
# "test." on nsd, a leaf zone of a few thousand names on knotd), each warmed
# by asking every name once, then driven by the same closed-loop client
# (dnsload, recursion desired) over those names with the same workers. The
# authoritative servers are stopped before the runs: every answer counted
# comes from the resolver's cache.
#
#   sh bench/recursive_cache_vs_unbound.sh [bench build dir] [names] [seconds]
set -eu

DIR=${1:-build/bench}
NAMES=${2:-4000}
SECONDS_EACH=${3:-3}
for p in "$DIR/bin/tarnsrv/tarnsrv" "$DIR/bench/dnsload"; do
    if [ ! -x "$p" ]; then
        echo "recursive_cache_vs_unbound: $p is not built (run make bench)" >&2
        exit 1
    fi
done
for p in nsd knotd unbound; do
    if ! PATH=/usr/sbin:/usr/bin:$PATH command -v $p >/dev/null; then
        echo "recursive_cache_vs_unbound: $p is not installed: skipped" >&2
        exit 0
    fi
done

PYTHONPATH="$(dirname "$0")${PYTHONPATH:+:$PYTHONPATH}" \
exec /usr/bin/python3 - "$DIR" "$NAMES" "$SECONDS_EACH" <<'PY'
import random, subprocess, sys, time

import loopback_hierarchy as lh

bdir, names, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
tarnsrv = f"{bdir}/bin/tarnsrv/tarnsrv"
dnsload = f"{bdir}/bench/dnsload"
WORKERS = 4

leaf = [f"leaf.test. 86400 IN SOA ns.leaf.test. h.leaf.test. 1 1800 900 604800 300",
        "leaf.test. 86400 IN NS ns.leaf.test.", f"ns.leaf.test. 86400 IN A {lh.LEAF}"]
for i in range(names):
    leaf.append(f"h{i}.leaf.test. 86400 IN A 10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}")
h = lh.Hierarchy({"leaf.test.": "\n".join(leaf) + "\n"})
resolvers = []
try:
    h.wait_up(((lh.ROOT, "a.root."), (lh.TLD, "ns1.test."), (lh.LEAF, "h0.leaf.test.")))
    queries = f"{h.tmp}/queries"
    rng = random.Random(1)
    lh.write(queries, "".join(f"h{rng.randrange(names)}.leaf.test. A\n" for _ in range(200000)))
    starts = (("tarnsrv", lambda port: lh.start_tarnsrv(tarnsrv, h, port, WORKERS, "tarnsrv",
                                                         extra="dnssec-validation no;")),
              ("unbound", lambda port: lh.start_unbound(h, port, WORKERS, "unbound",
                                                        extra='    module-config: "iterator"\n')))
    for name, start in starts:
        port = lh.free_port()
        proc = start(port)
        resolvers.append((name, port, proc))
        deadline = time.monotonic() + 60
        while not lh.answers("127.0.0.1", port, "h0.leaf.test.", need_answer=True):
            if time.monotonic() > deadline:
                raise SystemExit(f"{name} did not come up")
            time.sleep(0.1)
        for i in range(names):  # warm: every name through the hierarchy
            if not lh.answers("127.0.0.1", port, f"h{i}.leaf.test.", need_answer=True):
                raise SystemExit(f"{name}: h{i}.leaf.test. did not resolve")
    for p in h.procs:  # from here on only the caches answer
        p.terminate()
        p.wait(timeout=30)
    h.procs = []
    print(f"{names} cached names, {WORKERS} workers each, {seconds:g} s a run")
    print(f"{'resolver':8} {'answers/s':>11} {'server cores':>12} {'client cores':>12} "
          f"{'unmatched':>9}")
    results = {}
    for name, port, proc in resolvers:
        c0, t0 = lh.tree_cpu(proc.pid), time.monotonic()
        out = subprocess.run([dnsload, f"--port={port}", f"--queries={queries}", "--rd",
                              f"--threads={WORKERS}", f"--seconds={seconds}"],
                             capture_output=True, text=True, check=True).stdout
        cores = (lh.tree_cpu(proc.pid) - c0) / (time.monotonic() - t0)
        fields = dict(kv.split("=") for kv in out.split())
        results[name] = float(fields["replies_per_s"])
        print(f"{name:8} {results[name]:11,.0f} {cores:12.2f} "
              f"{float(fields['client_cores']):12.2f} {int(fields['unmatched']):9}")
    print(f"tarnsrv/unbound {results['tarnsrv'] / results['unbound']:.2f}")
finally:
    for _, _, p in resolvers:
        p.terminate()
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    h.stop()
PY
