#!/bin/sh
# Authoritative answers per second over UDP on loopback: tarnsrv, knotd,
# nsd and the raw responder, each with 1, 4 and 8 workers, serving the
# generated zone of about a million names (zonegen.h) to the same query mix
# in the same run. The mix is drawn once with a fixed seed, popular names far
# more often than others: addresses (A, AAAA), MX, names that do not exist,
# types a name lacks, and names below delegations (referrals). Only replies
# that answer a query sent are counted (dnsload.cc); server and client CPU
# are reported in cores.
#
#   sh bench/auth_vs_peers.sh [bench build dir] [records] [seconds]
#
# For quick comparisons AUTH_SERVERS picks the servers (for example
# "tarnsrv raw") and AUTH_WORKERS the worker counts (for example "1 4").
# AUTH_BASELINE names another tarnsrv binary (an older build) that runs as
# "baseline" beside the others, so that a change is measured in one run.
#
# A shared machine moves any one figure by a tenth or more from one run to
# the next. So for each worker count every server is started once and kept
# up, and the load runs AUTH_ROUNDS times (5 by default) over all of them in
# turn, the order rotated each round. Each run is printed; then each
# server's median, and the ratios as the median of each round's ratio (the
# servers of one round ran within seconds of each other).
#
# With the servers and the load on the same cores (as under one taskset),
# the scheduler's placement of both moves the figures from run to run.
# AUTH_SERVER_CPUS and AUTH_CLIENT_CPUS (taskset lists, for example "3-6" and
# "7-14") pin the servers and the load apart instead: then each server's
# own cost per answer sets its rate, as long as the client cores reported
# stay below the cores the load was given.
set -eu

DIR=${1:-build/bench}
RECORDS=${2:-1200000}
SECONDS_EACH=${3:-2}
TARNSRV=$DIR/bin/tarnsrv/tarnsrv
for p in "$TARNSRV" "$DIR/bench/dnsload" "$DIR/bench/zonegen"; do
    if [ ! -x "$p" ]; then
        echo "auth_vs_peers: $p is not built (run make bench)" >&2
        exit 1
    fi
done

PYTHONPATH="$(dirname "$0")${PYTHONPATH:+:$PYTHONPATH}" \
exec /usr/bin/python3 - "$DIR" "$RECORDS" "$SECONDS_EACH" <<'PY'
import os, shutil, socket, subprocess, sys, tempfile, time

import dns.message, dns.query, dns.rcode

import auth_mix

bdir, records, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
tarnsrv = f"{bdir}/bin/tarnsrv/tarnsrv"
dnsload = f"{bdir}/bench/dnsload"
tmp = tempfile.mkdtemp()

def pinned(variable):
    cpus = os.environ.get(variable)
    return ["taskset", "-c", cpus] if cpus else []

SERVER_PIN, CLIENT_PIN = pinned("AUTH_SERVER_CPUS"), pinned("AUTH_CLIENT_CPUS")
zone, queries, turns, nmix = auth_mix.make(bdir, records, tmp)

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.bind(("127.0.0.1", 0))
        return u.getsockname()[1]

def answers(port):
    q = dns.message.make_query(f"h{4 * (turns - 1)}.example.", "A")
    try:
        r = dns.query.udp(q, "127.0.0.1", port=port, timeout=0.5)
    except Exception:  # not up yet
        return False
    return r.rcode() == dns.rcode.NOERROR and bool(r.answer)

def tree_cpu(pid):
    # CPU seconds of the server's process group: each server is started in
    # a session of its own, and nsd forks its servers.
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pid:
            total += (int(fields[11]) + int(fields[12])) / tick
    return total

def start_tarnsrv(port, n, binary=tarnsrv, name="tarnsrv"):
    d = f"{tmp}/{name}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/tarnsrv.conf", "w") as f:
        f.write(f'options {{ directory "{d}"; pid-file none; session-keyfile none;\n'
                f'\tlisten-on port {port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }};\n'
                '\trecursion no; notify no; };\n'
                f'zone "example" {{ type master; file "{zone}"; }};\n')
    return subprocess.Popen([*SERVER_PIN, binary, "-g", "-n", str(n), "-c", f"{d}/tarnsrv.conf"],
                            stdout=open(f"{d}/log", "w"), stderr=subprocess.STDOUT,
                            start_new_session=True)

def start_knotd(port, n):
    d = f"{tmp}/knot"
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(f"{d}/db")
    with open(f"{d}/knot.conf", "w") as f:
        f.write(f'server:\n    rundir: "{d}"\n    listen: 127.0.0.1@{port}\n'
                f'    udp-workers: {n}\n    tcp-workers: 1\n    background-workers: 1\n'
                f'database:\n    storage: "{d}/db"\n'
                f'zone:\n  - domain: example\n    file: "{zone}"\n    storage: "{d}"\n'
                '    journal-content: none\n    zonefile-sync: -1\n')
    knotd = shutil.which("knotd", path="/usr/sbin:/usr/bin")
    return subprocess.Popen([*SERVER_PIN, knotd, "-c", f"{d}/knot.conf"], stdout=subprocess.DEVNULL,
                            stderr=open(f"{d}/log", "w"), start_new_session=True)

def start_nsd(port, n):
    d = f"{tmp}/nsd"
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    with open(f"{d}/nsd.conf", "w") as f:
        f.write(f'server:\n    ip-address: 127.0.0.1@{port}\n    port: {port}\n'
                f'    username: ""\n    chroot: ""\n    zonesdir: "{d}"\n'
                f'    pidfile: "{d}/nsd.pid"\n    database: ""\n'
                f'    xfrdfile: "{d}/xfrd.state"\n    zonelistfile: "{d}/zone.list"\n'
                f'    logfile: "{d}/nsd.log"\n    server-count: {n}\n    reuseport: yes\n'
                # Its response rate limit is on by default: off, to compare.
                '    rrl-ratelimit: 0\n    rrl-whitelist-ratelimit: 0\n'
                '    verbosity: 0\nremote-control:\n    control-enable: no\n'
                f'zone:\n    name: example\n    zonefile: "{zone}"\n')
    nsd = shutil.which("nsd", path="/usr/sbin:/usr/bin")
    return subprocess.Popen([*SERVER_PIN, nsd, "-d", "-c", f"{d}/nsd.conf"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)

def start_raw(port, n):
    return subprocess.Popen([*SERVER_PIN, dnsload, "--serve-raw", f"--port={port}", f"--threads={n}"],
                            start_new_session=True)

SERVERS = [("tarnsrv", start_tarnsrv), ("knotd", start_knotd), ("nsd", start_nsd),
           ("raw", start_raw)]
baseline = os.environ.get("AUTH_BASELINE")
if baseline:
    SERVERS.insert(1, ("baseline", lambda port, n: start_tarnsrv(port, n, baseline, "baseline")))

def answered(port, name):
    if name != "raw":
        return answers(port)
    # The raw responder sends back whatever it reads, as a response.
    try:
        dns.query.udp(dns.message.make_query("example.", "SOA"), "127.0.0.1", port=port,
                      timeout=0.5)
    except Exception:
        return False
    return True

def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

def start_all(n):
    """The wanted servers with n workers each, every one answering, on
    ports of their own: {name: (proc, port)}."""
    up, ports = {}, set()
    for name, start in available:
        for attempt in range(3):
            port = free_port()
            while port in ports:
                port = free_port()
            proc = start(port, n)
            deadline = time.monotonic() + 600
            while not answered(port, name):
                if proc.poll() is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            else:
                up[name] = (proc, port)
                ports.add(port)
                break
            # Lost a race for its port (free ports are only probed over
            # UDP), or never came up: once more on another port.
            stop(proc)
    return up

def load(proc, port, n):
    clients = min(2 * n, 6)
    c0, t0 = tree_cpu(proc.pid), time.monotonic()
    out = subprocess.run([*CLIENT_PIN, dnsload, f"--port={port}", f"--queries={queries}",
                          f"--threads={clients}", f"--seconds={seconds}"],
                         capture_output=True, text=True, check=True).stdout
    cores = (tree_cpu(proc.pid) - c0) / (time.monotonic() - t0)
    fields = dict(kv.split("=") for kv in out.split())
    return float(fields["replies_per_s"]), cores, float(fields["client_cores"]), \
        int(fields["unmatched"])

def median(xs):
    xs = sorted(xs)
    m = len(xs) // 2
    return xs[m] if len(xs) % 2 else (xs[m - 1] + xs[m]) / 2

wanted = os.environ.get("AUTH_SERVERS", "tarnsrv baseline knotd nsd raw").split()
workers = [int(w) for w in os.environ.get("AUTH_WORKERS", "1 4 8").split()]
rounds = max(1, int(os.environ.get("AUTH_ROUNDS", "5")))
available = [(n, s) for n, s in SERVERS if n in wanted and
             (n in ("tarnsrv", "baseline", "raw") or
              shutil.which(n, path="/usr/sbin:/usr/bin"))]
print(f"zone {records} records, {nmix} queries in the mix, {seconds:g} s a run, "
      f"{rounds} rounds")
print(f"{'server':8} {'workers':>7} {'round':>5} {'answers/s':>11} {'server cores':>12} "
      f"{'client cores':>12} {'unmatched':>9} {'server us/answer':>16}")
results = {}  # (name, workers) -> [(answers/s, server us/answer) of each round]
for n in workers:
    up = start_all(n)
    try:
        for name, _ in available:
            if name not in up:
                print(f"{name:8} {n:7} did not come up")
        names = [name for name, _ in available if name in up]
        for r in range(rounds):
            k = r % len(names) if names else 0
            for name in names[k:] + names[:k]:
                proc, port = up[name]
                rps, cores, ccores, bad = load(proc, port, n)
                us = cores / rps * 1e6 if rps else 0
                results.setdefault((name, n), [None] * rounds)[r] = (rps, us)
                # CPU per answer moves less than the rate on a busy machine.
                print(f"{name:8} {n:7} {r + 1:5} {rps:11,.0f} {cores:12.2f} {ccores:12.2f} "
                      f"{bad:9} {us:16.2f}", flush=True)
    finally:
        for proc, _ in up.values():
            stop(proc)
print(f"medians of {rounds} rounds:")
print(f"{'server':8} {'workers':>7} {'answers/s':>11} {'server us/answer':>16}")
for (name, n), runs in results.items():
    print(f"{name:8} {n:7} {median([a for a, _ in runs]):11,.0f} "
          f"{median([u for _, u in runs]):16.2f}")

def ratio(a, b, n):
    """The median of a's answers/s over b's, round by round, and the
    rounds' own ratios."""
    pairs = [x[0] / y[0] for x, y in zip(results[(a, n)], results[(b, n)]) if y[0]]
    return f"{median(pairs):.2f} ({' '.join(f'{p:.2f}' for p in pairs)})"

for n in workers:
    if ("tarnsrv", n) not in results or ("raw", n) not in results:
        continue
    line = f"{n} workers: tarnsrv/raw {ratio('tarnsrv', 'raw', n)}"
    peers = [p for p in ("knotd", "nsd") if (p, n) in results]
    if peers:
        best = max(peers, key=lambda p: median([a for a, _ in results[(p, n)]]))
        line += f", tarnsrv/best peer ({best}) {ratio('tarnsrv', best, n)}"
    if ("baseline", n) in results:
        line += f", tarnsrv/baseline {ratio('tarnsrv', 'baseline', n)}"
    print(line)
shutil.rmtree(tmp)
PY
