#!/bin/sh
# Cached recursive answers per second over UDP on loopback: tarnsrv and
# unbound recursing through the same loopback hierarchy (the root and
# "test." on nsd, a leaf zone of a few thousand names on knotd), each warmed
# by asking every name once, then driven by the same closed-loop client
# (dnsload, recursion desired) over those names with the same workers. The
# authoritative servers are stopped before the runs: every answer counted
# comes from the resolver's cache. tarnsrv runs twice: as configured by
# default (the delegation's NS set in the authority section and its
# addresses as additional data) and with "minimal-responses yes", which
# answers with what unbound sends (the answer section alone); "bytes" is the
# size of one answer. The resolvers take turns, ROUNDS times (3 unless set),
# and the ratios are of the medians, with the spread of single rounds.
#
#   sh bench/recursive_cache_vs_unbound.sh [bench build dir] [names] [seconds]
#
# "sleeps/answer" is the resolver's voluntary context switches (a worker
# blocking on a lock or an empty socket) per answer. With PERF_OUT=file set,
# tarnsrv's first run is recorded by `perf record -g` into that file (PERF_OPTS
# replaces "-g", e.g. "--call-graph dwarf,16384" for a build without frame
# pointers), PERF_OF=tarnsrv-min records that one instead. TARNSRV_BEFORE=binary
# adds a fourth resolver, "before": that tarnsrv binary with the default
# answers, taking its turns in the same rounds (a change against the tree
# before it, on the same machine at the same time).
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
import glob, os, random, socket, statistics, subprocess, sys, time

import loopback_hierarchy as lh

bdir, names, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
tarnsrv = f"{bdir}/bin/tarnsrv/tarnsrv"
dnsload = f"{bdir}/bench/dnsload"
WORKERS = 4
ROUNDS = int(os.environ.get("ROUNDS", "3"))
perf_out = os.environ.get("PERF_OUT")
perf_of = os.environ.get("PERF_OF", "tarnsrv")


def sleeps(pid):
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:  # a thread that ended between the listing and the read
            pass
    return total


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
              ("tarnsrv-min", lambda port: lh.start_tarnsrv(
                  tarnsrv, h, port, WORKERS, "tarnsrvmin",
                  extra="dnssec-validation no; minimal-responses yes;")),
              ("unbound", lambda port: lh.start_unbound(h, port, WORKERS, "unbound",
                                                        extra='    module-config: "iterator"\n')))
    before = os.environ.get("TARNSRV_BEFORE")
    if before:
        starts += (("before", lambda port: lh.start_tarnsrv(before, h, port, WORKERS, "before",
                                                             extra="dnssec-validation no;")),)
    for name, start in starts:
        port = lh.free_port()
        proc = start(port)
        resolvers.append((name, port, proc))
        lh.warm_cache(port, names, name, 60)
    for p in h.procs:  # from here on only the caches answer
        p.terminate()
        p.wait(timeout=30)
    h.procs = []
    print(f"{names} cached names, {WORKERS} workers each, {seconds:g} s a run, "
          f"{ROUNDS} rounds (each resolver once a round, the order turning)")
    print(f"{'resolver':11} {'answers/s':>11} {'server cores':>12} {'client cores':>12} "
          f"{'unmatched':>9} {'sleeps/answer':>13} {'CPU µs/answer':>13} {'bytes':>5}")
    rates = {name: [] for name, _, _ in resolvers}
    cpus = {name: [] for name, _, _ in resolvers}
    for rnd in range(ROUNDS):
        turn = rnd % len(resolvers)
        for name, port, proc in resolvers[turn:] + resolvers[:turn]:
            perf = None
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                sock.settimeout(2)
                q = lh.wire_query(4243, "h0.leaf.test.", 1)
                sock.sendto(q, ("127.0.0.1", port))
                size = len(sock.recv(65535))
            if perf_out and name == perf_of and rnd == 0:
                opts = os.environ.get("PERF_OPTS", "-g").split()
                perf = subprocess.Popen(["perf", "record", *opts, "-q", "-o", perf_out,
                                         "-p", str(proc.pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            s0, c0, t0 = sleeps(proc.pid), lh.tree_cpu(proc.pid), time.monotonic()
            out = subprocess.run([dnsload, f"--port={port}", f"--queries={queries}", "--rd",
                                  f"--threads={WORKERS}", f"--seconds={seconds}"],
                                 capture_output=True, text=True, check=True).stdout
            elapsed = time.monotonic() - t0
            cores = (lh.tree_cpu(proc.pid) - c0) / elapsed
            switches = sleeps(proc.pid) - s0
            if perf is not None:
                perf.send_signal(2)
                perf.wait(timeout=120)
            fields = dict(kv.split("=") for kv in out.split())
            rate = float(fields["replies_per_s"])
            rates[name].append(rate)
            cpus[name].append(cores * 1e6 / max(rate, 1))
            print(f"{name:11} {rate:11,.0f} {cores:12.2f} "
                  f"{float(fields['client_cores']):12.2f} {int(fields['unmatched']):9} "
                  f"{switches / max(rate * elapsed, 1):13.3f} {cpus[name][-1]:13.2f} "
                  f"{size:5}")
    med = {n: statistics.median(v) for n, v in rates.items()}
    cpu = {n: statistics.median(v) for n, v in cpus.items()}
    for n in ("tarnsrv", "tarnsrv-min") + (("before",) if before else ()):
        print(f"{n}/unbound: answers/s {med[n] / med['unbound']:.2f} (median of "
              f"{ROUNDS}; rounds {min(rates[n]) / max(rates['unbound']):.2f}-"
              f"{max(rates[n]) / min(rates['unbound']):.2f}), CPU per answer "
              f"{cpu[n]:.2f} µs against {cpu['unbound']:.2f}")
    if before:
        print(f"tarnsrv/before: answers/s {med['tarnsrv'] / med['before']:.2f}, CPU per answer "
              f"{cpu['tarnsrv']:.2f} µs against {cpu['before']:.2f}")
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
