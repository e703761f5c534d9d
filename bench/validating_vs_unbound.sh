#!/bin/sh
# Validated recursive answers per second over UDP on loopback: tarnsrv and
# unbound, each started with an empty cache and the same root trust anchor,
# recurse through the same signed loopback hierarchy (the root and "test."
# on nsd, several signed leaf zones of distinct names on knotd, all signed
# with the ldns tools: RSASHA256, 2048-bit keys, NSEC) for a list of
# distinct names, each asked once with DO set. The key chain of each zone
# is validated on its first answer; every later answer costs a question to
# the leaf server and one signature verification ("warm chains"). Then
# cold chains: one name in each of many small signed zones, so every
# answer also costs the zone's DS and DNSKEY set and two more
# verifications: a question more for the key set, and one for the DS set
# unless the resolver takes it from the parent's referral (tarnsrv does,
# unbound asks "test." for it). One closed-loop client drives both with the same
# window; prints answers per second, how many carried AD, the CPU each
# resolver used, the leaf server's questions per answer and its CPU, and
# the ratio; after each case, each resolver's run-queue wait per round
# (seconds its threads were ready but had no core, per second: a round
# the machine starved shows there, not in the CPU per answer).
#
#   sh bench/validating_vs_unbound.sh [bench build dir] [names] [window] [rounds] [cold zones]
#
# With VALBENCH_PERF=<dir>, tarnsrv runs under `perf record` (call graphs
# from DWARF, as the release build keeps no frame pointers), one profile
# per case and round in <dir>: warm-0.data, cold-0.data, ...
# VALBENCH_PERFOPTS replaces perf's sampling and call-graph options
# (default "-F 499 --call-graph dwarf,32768"), e.g. "-e sched:sched_wakeup
# -e sched:sched_switch --call-graph dwarf,4096" to see which steps wake a
# thread and where threads sleep.
# With VALBENCH_NOVALIDATION=1, a third row per round: tarnsrv with
# validation off ("noval") over the same names, so that what validation
# costs inside the daemon shows beside the comparison.
set -eu

DIR=${1:-build/bench}
NAMES=${2:-20000}
WINDOW=${3:-200}
ROUNDS=${4:-1}
COLD=${5:-1000}
if [ ! -x "$DIR/bin/tarnsrv/tarnsrv" ]; then
    echo "validating_vs_unbound: $DIR/bin/tarnsrv/tarnsrv is not built (run make bench)" >&2
    exit 1
fi
for p in nsd knotd knotc unbound ldns-keygen ldns-signzone ldns-key2ds; do
    if ! PATH=/usr/sbin:/usr/bin:$PATH command -v $p >/dev/null; then
        echo "validating_vs_unbound: $p is not installed: skipped" >&2
        exit 0
    fi
done

PYTHONPATH="$(dirname "$0")${PYTHONPATH:+:$PYTHONPATH}" \
exec /usr/bin/python3 - "$DIR" "$NAMES" "$WINDOW" "$ROUNDS" "$COLD" <<'PY'
import os
import sys
import tempfile

import loopback_hierarchy as lh

bdir, count, window, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
cold = int(sys.argv[5])
WORKERS, ZONES = 4, 4
tmp = tempfile.mkdtemp()
signer = lh.Signer(tmp)
jobs = {}
for z in range(ZONES):
    o = f"s{z}.test."
    text = (f"{o} 86400 IN SOA ns.{o} h.{o} 1 1800 900 604800 300\n"
            f"{o} 86400 IN NS ns.{o}\nns.{o} 86400 IN A {lh.LEAF}\n"
            + "".join(f"n{i}.{o} 86400 IN A 192.0.2.{i % 250 + 1}\n"
                      for i in range(z, count, ZONES)))
    jobs[o] = signer.start(o, text)
leaves = {o: signer.finish(o, p) for o, p in jobs.items()}


def small(o):
    return (f"{o} 86400 IN SOA ns.{o} h.{o} 1 1800 900 604800 300\n"
            f"{o} 86400 IN NS ns.{o}\nns.{o} 86400 IN A {lh.LEAF}\n"
            f"n.{o} 86400 IN A 192.0.2.1\n")


# The small zones share one key pair under their own owners (a key
# generation each would take minutes); a few signers run at once.
leaves["c0.test."] = signer.sign("c0.test.", small("c0.test."))
rest = [f"c{k}.test." for k in range(1, cold)]
for at in range(0, len(rest), 8):
    batch = [(o, signer.start(o, small(o), model="c0.test.")) for o in rest[at:at + 8]]
    leaves.update((o, signer.finish(o, p)) for o, p in batch)
names = [f"n{i}.s{i % ZONES}.test." for i in range(count)]

# Each resolver's run-queue wait: the seconds its threads were runnable but
# waiting for a core, per second of the round, read around each round the
# way the comparison reads its context switches, and printed after it.
waits = []
_switches, _drive = lh.thread_switches, lh.drive


def runq_seconds(pid):
    total = 0
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            continue
    return total / 1e9


def switches(pid):
    waits.append(runq_seconds(pid))
    return _switches(pid)


def drive(*args, **kwargs):
    out = _drive(*args, **kwargs)
    waits.append(("secs", out[0]))
    return out


lh.thread_switches, lh.drive = switches, drive


def print_waits(labels):
    # Per round and resolver: before, ("secs", s), after.
    rows = [waits[i:i + 3] for i in range(0, len(waits), 3)]
    print("run-queue wait (thread-seconds per second): " +
          ", ".join(f"{labels[k % len(labels)]} {(r[2] - r[0]) / r[1][1]:.2f}"
                    for k, r in enumerate(rows)))
    waits.clear()


h = lh.Hierarchy(leaves, tld_extra="".join(signer.ds[o] for o in leaves), signer=signer,
                 tmp=tmp)
try:
    h.wait_up([(lh.ROOT, "a.root."), (lh.TLD, "ns1.test."),
               *((lh.LEAF, f"ns.{z}") for z in leaves)])
    anchor = signer.anchor.split()
    owner, flags, proto, alg, key = anchor[0], anchor[3], anchor[4], anchor[5], "".join(anchor[6:])
    anchor_file = f"{tmp}/root.anchor"
    lh.write(anchor_file, signer.anchor + "\n")
    print(f"{WORKERS} workers each, {ZONES} signed leaf zones on knotd, root key as trust anchor")
    perfdir = os.environ.get("VALBENCH_PERF")
    perfopts = os.environ.get("VALBENCH_PERFOPTS", "-F 499 --call-graph dwarf,32768")
    binary = os.path.abspath(f"{bdir}/bin/tarnsrv/tarnsrv")
    case = ["warm"]

    def tarnsrv_binary(name):
        if not perfdir:
            return binary
        # A wrapper per round: perf's process stands for tarnsrv, whose CPU
        # the client counts as its child's.
        os.makedirs(perfdir, exist_ok=True)
        out = os.path.abspath(f"{perfdir}/{case[0]}-{name.rsplit('-', 1)[1]}.data")
        wrapper = f"{tmp}/perf-{case[0]}-{name}.sh"
        lh.write(wrapper, f"#!/bin/sh\nexec perf record -q {perfopts} "
                          f"-o {out} -- {binary} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        return wrapper

    resolvers = [
        ("tarnsrv", lambda port, name: lh.start_tarnsrv(
            tarnsrv_binary(name), h, port, WORKERS, name,
            "dnssec-enable yes; dnssec-validation yes;",
            f'trusted-keys {{ "{owner}" {flags} {proto} {alg} "{key}"; }};\n')),
        ("unbound", lambda port, name: lh.start_unbound(
            h, port, WORKERS, name,
            f'    module-config: "validator iterator"\n    trust-anchor-file: "{anchor_file}"\n')),
    ]
    if os.environ.get("VALBENCH_NOVALIDATION"):
        resolvers.append(("noval", lambda port, name: lh.start_tarnsrv(
            binary, h, port, WORKERS, name, "dnssec-enable yes; dnssec-validation no;")))
    print("warm chains:")
    lh.run_comparison(h, resolvers, names, window, dnssec=True, rounds=rounds)
    print_waits([r[0] for r in resolvers])
    print("cold chains:")
    case[0] = "cold"
    lh.run_comparison(h, resolvers, [f"n.c{k}.test." for k in range(cold)], window,
                      dnssec=True, rounds=rounds)
    print_waits([r[0] for r in resolvers])
finally:
    h.stop()
PY
