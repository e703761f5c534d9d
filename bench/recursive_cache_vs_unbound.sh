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

exec /usr/bin/python3 - "$DIR" "$NAMES" "$SECONDS_EACH" <<'PY'
import os, random, shutil, socket, subprocess, sys, tempfile, time

import dns.message, dns.query, dns.rcode

bdir, names, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
tarnsrv = f"{bdir}/bin/tarnsrv/tarnsrv"
dnsload = f"{bdir}/bench/dnsload"
which = lambda n: shutil.which(n, path="/usr/sbin:/usr/bin")
ROOT, TLD, LEAF = "127.0.0.31", "127.0.0.32", "127.0.0.33"
tmp = tempfile.mkdtemp()

def free_port(addrs=("127.0.0.1",)):
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.bind((addrs[0], 0))
            port = u.getsockname()[1]
        socks = []
        try:
            for a in addrs:
                for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                    s = socket.socket(socket.AF_INET, kind)
                    socks.append(s)
                    s.bind((a, port))
            return port
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise SystemExit("no free port")

def write(path, text):
    with open(path, "w") as f:
        f.write(text)

upstream = free_port((ROOT, TLD, LEAF))
procs = []

def nsd(addr, origin, text):
    d = f"{tmp}/nsd-{addr}"
    os.makedirs(d)
    write(f"{d}/zone", text)
    write(f"{d}/nsd.conf",
          f'server:\n    ip-address: {addr}@{upstream}\n    port: {upstream}\n'
          f'    username: ""\n    chroot: ""\n    zonesdir: "{d}"\n    pidfile: "{d}/nsd.pid"\n'
          f'    database: ""\n    xfrdfile: "{d}/xfrd.state"\n    zonelistfile: "{d}/zone.list"\n'
          f'    logfile: "{d}/nsd.log"\n    server-count: 1\n    verbosity: 0\n'
          f'remote-control:\n    control-enable: no\n'
          f'zone:\n    name: "{origin}"\n    zonefile: "{d}/zone"\n')
    procs.append(subprocess.Popen([which("nsd"), "-d", "-c", f"{d}/nsd.conf"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True))

nsd(ROOT, ".", f". 86400 IN SOA a.root. h.root. 1 1800 900 604800 300\n"
               f". 86400 IN NS a.root.\na.root. 86400 IN A {ROOT}\n"
               f"test. 86400 IN NS ns1.test.\nns1.test. 86400 IN A {TLD}\n")
nsd(TLD, "test.", f"test. 86400 IN SOA ns1.test. h.test. 1 1800 900 604800 300\n"
                  f"test. 86400 IN NS ns1.test.\nns1.test. 86400 IN A {TLD}\n"
                  f"leaf.test. 86400 IN NS ns.leaf.test.\nns.leaf.test. 86400 IN A {LEAF}\n")
kd = f"{tmp}/knot"
os.makedirs(kd)
leaf = ["leaf.test. 86400 IN SOA ns.leaf.test. h.leaf.test. 1 1800 900 604800 300",
        "leaf.test. 86400 IN NS ns.leaf.test.", f"ns.leaf.test. 86400 IN A {LEAF}"]
for i in range(names):
    leaf.append(f"h{i}.leaf.test. 86400 IN A 10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}")
write(f"{kd}/leaf.zone", "\n".join(leaf) + "\n")
write(f"{kd}/knot.conf",
      f'server:\n    rundir: "{kd}"\n    listen: {LEAF}@{upstream}\n'
      f'database:\n    storage: "{kd}"\n'
      f'zone:\n  - domain: leaf.test.\n    file: "{kd}/leaf.zone"\n    storage: "{kd}"\n')
procs.append(subprocess.Popen([which("knotd"), "-c", f"{kd}/knot.conf"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True))

def ask(port, qname, addr="127.0.0.1", rd=True):
    q = dns.message.make_query(qname, "A")
    if not rd:
        q.flags &= ~dns.flags.RD
    try:
        return dns.query.udp(q, addr, port=port, timeout=2)
    except Exception:
        return None

def wait_up(test, what):
    deadline = time.monotonic() + 60
    while not test():
        if time.monotonic() > deadline:
            raise SystemExit(f"{what} did not come up")
        time.sleep(0.1)

import dns.flags
for addr, name in ((ROOT, "a.root."), (TLD, "ns1.test."), (LEAF, "h0.leaf.test.")):
    wait_up(lambda: ask(upstream, name, addr, rd=False) is not None, name)

WORKERS = 4
def start_tarnsrv(port):
    d = f"{tmp}/tarnsrv"
    os.makedirs(d)
    write(f"{d}/root.hint", f".  3600000 NS a.root.\na.root. 3600000 A {ROOT}\n")
    write(f"{d}/tarnsrv.conf",
          f'options {{ directory "{d}"; pid-file none; session-keyfile none;\n'
          f'\tlisten-on port {port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }};\n'
          f'\tport {upstream}; recursion yes; allow-recursion {{ any; }};\n'
          '\tdnssec-validation no; notify no; };\n'
          'zone "." { type hint; file "root.hint"; };\n')
    return subprocess.Popen([tarnsrv, "-g", "-n", str(WORKERS), "-c", f"{d}/tarnsrv.conf"],
                            stdout=open(f"{d}/log", "w"), stderr=subprocess.STDOUT,
                            start_new_session=True)

def start_unbound(port):
    d = f"{tmp}/unbound"
    os.makedirs(d)
    # unbound asks delegated servers on port 53 only: each zone is a stub
    # at the test port instead (the root's stands for the hints).
    stubs = "".join(f'stub-zone:\n    name: "{z}"\n    stub-addr: {a}@{upstream}\n'
                    for z, a in ((".", ROOT), ("test.", TLD), ("leaf.test.", LEAF)))
    write(f"{d}/unbound.conf",
          f'server:\n    interface: 127.0.0.1\n    port: {port}\n    do-ip6: no\n'
          f'    do-not-query-localhost: no\n    qname-minimisation: no\n'
          f'    username: ""\n    chroot: ""\n    directory: "{d}"\n'
          f'    pidfile: "{d}/unbound.pid"\n    use-syslog: no\n    logfile: "{d}/log"\n'
          f'    num-threads: {WORKERS}\n    so-reuseport: yes\n    verbosity: 0\n'
          f'    module-config: "iterator"\n    local-zone: "test." nodefault\n'
          f'    msg-cache-size: 64m\n    rrset-cache-size: 64m\n'
          f'remote-control:\n    control-enable: no\n{stubs}')
    return subprocess.Popen([which("unbound"), "-d", "-c", f"{d}/unbound.conf"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)

queries = f"{tmp}/queries"
rng = random.Random(1)
write(queries, "".join(f"h{rng.randrange(names)}.leaf.test. A\n" for _ in range(200000)))

def tree_cpu(pid):
    total, tick = 0.0, os.sysconf("SC_CLK_TCK")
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

resolvers = []
try:
    for name, start in (("tarnsrv", start_tarnsrv), ("unbound", start_unbound)):
        port = free_port()
        proc = start(port)
        resolvers.append((name, port, proc))
        wait_up(lambda: (r := ask(port, "h0.leaf.test.")) is not None
                and r.rcode() == dns.rcode.NOERROR and bool(r.answer), name)
        for i in range(names):  # warm: every name through the hierarchy
            r = ask(port, f"h{i}.leaf.test.")
            if r is None or not r.answer:
                raise SystemExit(f"{name}: h{i}.leaf.test. did not resolve")
    for p in procs:  # from here on only the caches answer
        p.terminate()
        p.wait(timeout=30)
    procs = []
    print(f"{names} cached names, {WORKERS} workers each, {seconds:g} s a run")
    print(f"{'resolver':8} {'answers/s':>11} {'server cores':>12} {'client cores':>12} "
          f"{'unmatched':>9}")
    results = {}
    for name, port, proc in resolvers:
        c0, t0 = tree_cpu(proc.pid), time.monotonic()
        out = subprocess.run([dnsload, f"--port={port}", f"--queries={queries}", "--rd",
                              f"--threads={WORKERS}", f"--seconds={seconds}"],
                             capture_output=True, text=True, check=True).stdout
        cores = (tree_cpu(proc.pid) - c0) / (time.monotonic() - t0)
        fields = dict(kv.split("=") for kv in out.split())
        results[name] = float(fields["replies_per_s"])
        print(f"{name:8} {results[name]:11,.0f} {cores:12.2f} "
              f"{float(fields['client_cores']):12.2f} {int(fields['unmatched']):9}")
    print(f"tarnsrv/unbound {results['tarnsrv'] / results['unbound']:.2f}")
finally:
    for p in procs + [r[2] for r in resolvers]:
        p.terminate()
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    shutil.rmtree(tmp)
PY
