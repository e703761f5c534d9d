"""What the cold-cache resolver comparisons share: a loopback hierarchy
(the root and "test." on nsd, leaf zones on one knotd that counts the
queries it answers), tarnsrv and unbound recursing through it, each from
an empty cache, and a closed-loop client that asks a fixed list of names
once each with a bounded window of questions outstanding.

unbound asks delegated servers on port 53 only: it reaches each zone of
the hierarchy through a stub zone at the test port (the root's stands for
the hints file); tarnsrv through its hints file and `port`. Only the first
question of each zone walks the delegations: every other name costs each
resolver one question to the leaf server, which is what is measured.

The free ports and the nsd and knotd start-up are the system tests' own
(tests/system/hierarchy.py), with this script's ending for a missing
program or port in place of a skipped or failed test."""
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "system"))
import hierarchy  # noqa: E402 - found through the path set just above

ROOT, TLD, LEAF = "127.0.0.51", "127.0.0.52", "127.0.0.53"


def which(name):
    return shutil.which(name, path="/usr/sbin:/usr/bin")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def give_up(message):
    raise SystemExit(message)


def free_port(addrs=("127.0.0.1",)):
    return hierarchy.port_on_all(addrs, none_free=give_up)


def tree_cpu(pid):
    """CPU seconds of a process and its threads (and direct children)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(entry) == pid or int(fields[1]) == pid:
            total += (int(fields[11]) + int(fields[12])) / tick
    return total


def thread_switches(pid):
    """Context switches of a process's threads so far, voluntary (a thread
    that went to sleep: each is a wake-up later) and involuntary."""
    vol = invol = 0
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0, 0
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        vol += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        invol += int(line.split()[1])
        except OSError:
            continue
    return vol, invol


class FutexCount:
    """futex calls a process makes while it lives (all its threads), counted
    by `perf stat` on the syscall tracepoint: every call is a lock or a
    condition that had to wait or wake. None when perf or the tracepoint
    is not available (not root, no tracefs)."""

    def __init__(self, pid):
        self.proc = None
        perf = which("perf")
        if perf is None:
            return
        # FUTEX_RECORD=<prefix>: record each call with its call graph into
        # <prefix>.<pid> instead (`perf report -i` files them by caller);
        # the column then reads "-".
        self.record = os.environ.get("FUTEX_RECORD")
        if self.record:
            self.path = f"{self.record}.{pid}"
            cmd = [perf, "record", "-q", "-e", "syscalls:sys_enter_futex",
                   "--call-graph=dwarf,16384", "-p", str(pid), "-o", self.path]
        else:
            fd, self.path = tempfile.mkstemp(prefix="futex-", suffix=".csv")
            os.close(fd)
            cmd = [perf, "stat", "-x,", "-e", "syscalls:sys_enter_futex", "-p", str(pid), "-o",
                   self.path]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # perf attaches to every thread before the drive starts
        if self.proc.poll() is not None:
            self.proc = None

    def stop(self):
        if self.proc is None:
            return None
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        if self.record:
            return None
        try:
            with open(self.path) as f:
                for line in f:
                    fields = line.strip().split(",")
                    if len(fields) > 2 and fields[2] == "syscalls:sys_enter_futex":
                        return int(fields[0]) if fields[0].isdigit() else None
        finally:
            os.unlink(self.path)
        return None


def wire_query(qid, name, qtype=1, dnssec=False):
    """A query with recursion desired and EDNS (1232 bytes; DO when asked)."""
    out = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 1)
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    out += b"\0" + struct.pack("!HH", qtype, 1)
    return out + b"\0" + struct.pack("!HHIH", 41, 1232, 0x8000 if dnssec else 0, 0)


def wildcard_leaves(zones):
    """The cold-cache comparison's leaf zones w0.test. ... on the leaf
    server, each a wildcard: every distinct name below one is a new
    question to the leaf."""
    leaves = {}
    for z in range(zones):
        o = f"w{z}.test."
        leaves[o] = (f"{o} 86400 IN SOA ns.{o} h.{o} 1 1800 900 604800 300\n"
                     f"{o} 86400 IN NS ns.{o}\nns.{o} 86400 IN A {LEAF}\n"
                     f"*.{o} 86400 IN A 192.0.2.1\n")
    return leaves


def spread_names(count, zones):
    """`count` distinct names spread over the wildcard leaves in turn: every
    zone has questions out at once."""
    return [f"n{i}.w{i % zones}.test." for i in range(count)]


class Hierarchy:
    """The servers, started in a temporary directory; `leaves` maps each
    leaf origin to its zone text, `tld_extra` is added to "test." (the
    delegations are made here), `signer` (a Signer) signs the root and
    "test." zones when given, the DS of "test." put in the root."""

    def __init__(self, leaves, tld_extra="", root_extra="", signer=None, tmp=None):
        self.tmp = tmp or tempfile.mkdtemp()
        self.port = free_port((ROOT, TLD, LEAF))
        self.procs = []
        self.leaves = leaves
        tld = (f"test. 86400 IN SOA ns1.test. h.test. 1 1800 900 604800 300\n"
               f"test. 86400 IN NS ns1.test.\nns1.test. 86400 IN A {TLD}\n"
               + "".join(f"{z} 86400 IN NS ns.{z}\nns.{z} 86400 IN A {LEAF}\n" for z in leaves)
               + tld_extra)
        root = (f". 86400 IN SOA a.root. h.root. 1 1800 900 604800 300\n"
                f". 86400 IN NS a.root.\na.root. 86400 IN A {ROOT}\n"
                f"test. 86400 IN NS ns1.test.\nns1.test. 86400 IN A {TLD}\n" + root_extra)
        if signer is not None:
            tld = signer.sign("test.", tld)
            root = signer.sign(".", root + signer.ds["test."])
        self.knot_dir = f"{self.tmp}/knot"
        started = dict(missing=give_up, new_session=True)
        self.procs.append(hierarchy.start_nsd(self.tmp, ROOT, self.port, ".", root, verbosity=0,
                                              **started))
        self.procs.append(hierarchy.start_nsd(self.tmp, TLD, self.port, "test.", tld,
                                              verbosity=0, **started))
        # The leaf: one background worker, a control socket for knotc and
        # the statistics module whose counters leaf_queries() reads.
        self.knot = hierarchy.start_knot(
            self.tmp, LEAF, self.port, leaves.items(),
            server="    background-workers: 1\n",
            sections=f'control:\n    listen: "{self.knot_dir}/knot.sock"\n'
                     'mod-stats:\n  - id: counts\n',
            template="    global-module: mod-stats/counts\n", **started)
        self.procs.append(self.knot)

    def leaf_queries(self):
        """Queries the leaf server has answered so far (UDP and TCP)."""
        out = subprocess.run([which("knotc"), "-c", f"{self.knot_dir}/knot.conf", "stats"],
                             capture_output=True, text=True, check=True).stdout
        return sum(int(line.split("=")[1]) for line in out.splitlines()
                   if line.startswith("mod-stats.request-protocol["))

    def leaf_cpu(self):
        return tree_cpu(self.knot.pid)

    def wait_up(self, probes):
        """probes: (address, name) each server must answer."""
        for addr, name in probes:
            deadline = time.monotonic() + 60
            while not answers(addr, self.port, name, rd=False):
                if time.monotonic() > deadline:
                    raise SystemExit(f"{name} on {addr} did not come up")
                time.sleep(0.05)

    def stop(self):
        for p in self.procs:
            p.terminate()
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def stubs(self):
        return "".join(f'stub-zone:\n    name: "{z}"\n    stub-addr: {a}@{self.port}\n'
                       for z, a in ((".", ROOT), ("test.", TLD),
                                    *((z, LEAF) for z in self.leaves)))


class Signer:
    """Zones signed with the ldns tools (NSEC, RSASHA256 2048-bit KSK and
    ZSK of their own), in a directory of keys: `ds[origin]` holds each
    signed zone's DS lines, `anchor` the root's KSK as a DNSKEY line."""

    def __init__(self, tmp):
        self.dir = f"{tmp}/keys"
        os.makedirs(self.dir, exist_ok=True)
        self.ds, self.anchor, self.made = {}, None, {}

    def _run(self, *args):
        return subprocess.run(list(args), cwd=self.dir, check=True, capture_output=True,
                              text=True).stdout.strip()

    def keys(self, origin):
        ksk = self._run(which("ldns-keygen"), "-a", "RSASHA256", "-b", "2048", "-k", origin)
        zsk = self._run(which("ldns-keygen"), "-a", "RSASHA256", "-b", "2048", origin)
        self.ds[origin] = self._run(which("ldns-key2ds"), "-n", "-2", f"{ksk}.key") + "\n"
        self.made[origin] = (ksk, zsk)
        if origin == ".":
            with open(f"{self.dir}/{ksk}.key") as f:
                self.anchor = f.read().split(";")[0].strip()
        return ksk, zsk

    def keys_like(self, origin, model):
        """The keys of `model` (made by keys()) under another owner: many
        zones signed without a key generation each. Each zone still has
        keys of its own to a validator: a DS and DNSKEY set per owner."""
        made = []
        for key in (self.made[model]):
            name = key.replace(f"K{model}", f"K{origin}", 1)
            with open(f"{self.dir}/{key}.key") as f:
                text = f.read().replace(model, origin, 1)
            write(f"{self.dir}/{name}.key", text)
            shutil.copy(f"{self.dir}/{key}.private", f"{self.dir}/{name}.private")
            made.append(name)
        self.ds[origin] = self._run(which("ldns-key2ds"), "-n", "-2", f"{made[0]}.key") + "\n"
        return made

    def start(self, origin, text, model=None):
        """Starts signing a zone (with keys like model's when given);
        finish() returns the signed text."""
        ksk, zsk = self.keys_like(origin, model) if model else self.keys(origin)
        stem = f"{self.dir}/{origin}"
        write(f"{stem}zone", text)
        return subprocess.Popen([which("ldns-signzone"), "-f", f"{stem}signed", f"{stem}zone",
                                 ksk, zsk], cwd=self.dir)

    def finish(self, origin, proc):
        if proc.wait() != 0:
            raise SystemExit(f"signing {origin} failed")
        with open(f"{self.dir}/{origin}signed") as f:
            return f.read()

    def sign(self, origin, text):
        return self.finish(origin, self.start(origin, text))


def answers(addr, port, name, rd=True, qtype=1, need_answer=False):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        q = wire_query(4242, name, qtype)
        if not rd:
            q = q[:2] + b"\0\0" + q[4:]
        try:
            s.sendto(q, (addr, port))
            r = s.recv(65535)
        except OSError:
            return False
        return (len(r) >= 12 and r[:2] == q[:2] and (r[3] & 15) == 0
                and (not need_answer or r[6:8] != b"\0\0"))


def warm_cache(port, names, who, timeout, proc=None, pause=0.1):
    """Waits (up to `timeout` s) for the resolver at `port` to answer
    h0.leaf.test., then resolves h0 ... h<names-1> through the hierarchy so
    that the cache holds them all; `proc`, when given, must stay alive."""
    deadline = time.monotonic() + timeout
    while not answers("127.0.0.1", port, "h0.leaf.test.", need_answer=True):
        if (proc is not None and proc.poll() is not None) or time.monotonic() > deadline:
            raise SystemExit(f"{who}: did not come up")
        time.sleep(pause)
    for i in range(names):
        if not answers("127.0.0.1", port, f"h{i}.leaf.test.", need_answer=True):
            raise SystemExit(f"{who}: h{i}.leaf.test. did not resolve")


def start_tarnsrv(binary, h, port, workers, name, extra="", top="", wrap=()):
    d = tempfile.mkdtemp(prefix=f"{name}-", dir=h.tmp)
    write(f"{d}/root.hint", f".  3600000 NS a.root.\na.root. 3600000 A {ROOT}\n")
    write(f"{d}/tarnsrv.conf",
          f'options {{ directory "{d}"; pid-file none; session-keyfile none;\n'
          f'\tlisten-on port {port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }};\n'
          f'\tport {h.port}; recursion yes; allow-recursion {{ any; }};\n'
          f'\tnotify no; {extra} }};\n{top}'
          'zone "." { type hint; file "root.hint"; };\n')
    # wrap: a command the server runs under (a profiler), before its own.
    return subprocess.Popen([*wrap, binary, "-g", "-n", str(workers), "-c", f"{d}/tarnsrv.conf"],
                            stdout=open(f"{d}/log", "w"), stderr=subprocess.STDOUT,
                            start_new_session=True)


def start_unbound(h, port, workers, name, extra=""):
    d = tempfile.mkdtemp(prefix=f"{name}-", dir=h.tmp)
    write(f"{d}/unbound.conf",
          f'server:\n    interface: 127.0.0.1\n    port: {port}\n    do-ip6: no\n'
          f'    do-not-query-localhost: no\n    qname-minimisation: no\n'
          f'    username: ""\n    chroot: ""\n    directory: "{d}"\n'
          f'    pidfile: "{d}/unbound.pid"\n    use-syslog: no\n    logfile: "{d}/log"\n'
          f'    num-threads: {workers}\n    so-reuseport: yes\n    verbosity: 0\n'
          f'    local-zone: "test." nodefault\n'
          f'    msg-cache-size: 64m\n    rrset-cache-size: 64m\n{extra}'
          f'remote-control:\n    control-enable: no\n{h.stubs()}')
    return subprocess.Popen([which("unbound"), "-d", "-c", f"{d}/unbound.conf"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def drive(port, names, window, sockets=8, timeout=2.0, tries=3, dnssec=False):
    """Asks each name once (A), keeping `window` questions outstanding over
    `sockets` sockets; a question unanswered after `timeout` seconds is
    asked again, up to `tries` times. Returns (seconds from the first send
    to the last reply, answered with records, with AD, SERVFAIL or other
    failures, given up)."""
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(sockets)]
    for s in socks:
        s.setblocking(False)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        s.connect(("127.0.0.1", port))
    poller = select.epoll()
    by_fd = {s.fileno(): i for i, s in enumerate(socks)}
    for s in socks:
        poller.register(s.fileno(), select.EPOLLIN)
    outstanding = [dict() for _ in socks]  # id -> (name index, sent at, tries)
    next_id = [1] * sockets
    pending = list(range(len(names) - 1, -1, -1))
    answered = ad = failed = lost = 0
    busy = 0
    t0 = time.monotonic()
    last = t0
    turn = 0
    while pending or busy:
        while pending and busy < window:
            i = pending.pop()
            k = turn % sockets
            turn += 1
            qid = next_id[k]
            next_id[k] = qid % 65535 + 1
            outstanding[k][qid] = (i, time.monotonic(), 1)
            socks[k].send(wire_query(qid, names[i], dnssec=dnssec))
            busy += 1
        for fd, _ in poller.poll(0.05):
            k = by_fd[fd]
            while True:
                try:
                    r = socks[k].recv(65535)
                except BlockingIOError:
                    break
                except ConnectionRefusedError:
                    continue
                if len(r) < 12:
                    continue
                qid = struct.unpack("!H", r[:2])[0]
                if qid not in outstanding[k]:
                    continue
                del outstanding[k][qid]
                busy -= 1
                last = time.monotonic()
                rcode, ancount = r[3] & 15, struct.unpack("!H", r[6:8])[0]
                if rcode == 0 and ancount > 0:
                    answered += 1
                    ad += (r[3] >> 5) & 1
                else:
                    failed += 1
        now = time.monotonic()
        for k, out in enumerate(outstanding):
            for qid, (i, sent, n) in list(out.items()):
                if now - sent < timeout:
                    continue
                del out[qid]
                if n < tries:
                    nid = next_id[k]
                    next_id[k] = nid % 65535 + 1
                    out[nid] = (i, now, n + 1)
                    socks[k].send(wire_query(nid, names[i], dnssec=dnssec))
                else:
                    busy -= 1
                    lost += 1
    for s in socks:
        s.close()
    return last - t0, answered, ad, failed, lost


def run_comparison(h, resolvers, names, window, dnssec=False, rounds=1):
    """Starts each resolver in turn with an empty cache, drives it over the
    names and stops it; prints a line each and the ratio."""
    print(f"{len(names)} distinct names, window {window}, {rounds} round(s)")
    print(f"{'resolver':8} {'answers/s':>10} {'AD':>7} {'failed':>6} {'lost':>5} "
          f"{'cores':>6} {'leaf q/answer':>13} {'leaf cores':>10} {'CPU/answer':>10} "
          f"{'sleeps/answer':>13} {'futex/answer':>12}")
    rates = {}
    for rnd in range(rounds):
        for name, start in resolvers:
            port = free_port()
            proc = start(port, f"{name}-{rnd}")
            try:
                deadline = time.monotonic() + 60
                # Up: a question of another zone than the measured names'.
                while not answers("127.0.0.1", port, "test.", qtype=6):
                    if proc.poll() is not None or time.monotonic() > deadline:
                        raise SystemExit(f"{name} did not come up")
                    time.sleep(0.05)
                q0, l0, c0 = h.leaf_queries(), h.leaf_cpu(), tree_cpu(proc.pid)
                v0, _ = thread_switches(proc.pid)
                futexes = FutexCount(proc.pid)
                secs, ok, ad, failed, lost = drive(port, names, window, dnssec=dnssec)
                cores = (tree_cpu(proc.pid) - c0) / secs
                sleeps = (thread_switches(proc.pid)[0] - v0) / max(ok, 1)
                futex_n = futexes.stop()
                futex = "-" if futex_n is None else f"{futex_n / max(ok, 1):.2f}"
                leaf_q = (h.leaf_queries() - q0) / max(ok, 1)
                leaf_cores = (h.leaf_cpu() - l0) / secs
                rate = ok / secs
                rates.setdefault(name, []).append(rate)
                cpu_us = cores * 1e6 / max(rate, 1)
                print(f"{name:8} {rate:10,.0f} {ad:7} {failed:6} {lost:5} {cores:6.2f} "
                      f"{leaf_q:13.2f} {leaf_cores:10.2f} {cpu_us:8.0f}us {sleeps:13.2f} {futex:>12}",
                      flush=True)
            finally:
                proc.terminate()
                try:
                    proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    names_ = list(rates)
    ratios = [a / b for a, b in zip(rates[names_[0]], rates[names_[1]])]
    print(f"{names_[0]}/{names_[1]} " + " ".join(f"{r:.2f}" for r in ratios))
    return ratios
