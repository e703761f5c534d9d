"""Helpers of the lookup-tool tests: free ports, knotd and nsd on loopback,
a scripted dnspython server, and running our tools."""
import os
import shutil
import socket
import struct
import subprocess
import threading
import time

import dns.message
import dns.rcode
import dns.rdatatype
import pytest

from conftest import build_dir
from daemon_harness import claim_port


def free_port(hosts=("127.0.0.1",)):
    while True:
        socks = []
        try:
            t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            t.bind((hosts[0], 0))
            port = t.getsockname()[1]
            socks.append(t)
            for h in hosts:
                fam = socket.AF_INET6 if ":" in h else socket.AF_INET
                for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                    if h == hosts[0] and kind == socket.SOCK_STREAM:
                        continue
                    s = socket.socket(fam, kind)
                    socks.append(s)
                    s.bind((h, port))
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
        # Kept from every other test process's servers (see claim_port).
        if claim_port(port):
            return port


def tool(name):
    for sub in ("bin/quarry",):
        p = build_dir() / sub / name
        if p.is_file():
            return str(p)
    pytest.fail(f"{name} is not built in {build_dir()}")


def run(args, env=None, timeout=120, stdin=None):
    e = dict(os.environ, TZ="UTC")
    e.setdefault("HOME", "/nonexistent")
    if env:
        e.update(env)
    p = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=e,
                       input=stdin)
    for line in p.stderr.splitlines():
        assert "ERROR: AddressSanitizer" not in line and "runtime error" not in line, p.stderr
    return p


def wait_serving(proc, port, zone, log):
    q = dns.message.make_query(zone, "SOA").to_wire()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            pytest.fail(f"server exited: {log.read_text() if log.exists() else ''}")
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(0.5)
                s.sendto(q, ("127.0.0.1", port))
                r = dns.message.from_wire(s.recvfrom(65535)[0])
                if r.rcode() == 0 and r.answer:
                    return
        except (OSError, dns.exception.DNSException):
            pass
    pytest.fail("server did not start serving")


def start_knot(tmp, port, zones, keys="", extra_zone="", addr="127.0.0.1", keyname=None):
    binary = shutil.which("knotd", path=os.environ.get("PATH", "") + ":/usr/sbin")
    if binary is None:
        pytest.skip("knotd is not installed")
    (tmp / "db").mkdir(exist_ok=True)
    zconf = ""
    for name, text in zones.items():
        (tmp / f"{name}.zone").write_text(text)
        zconf += f"""  - domain: {name}
    file: "{tmp}/{name}.zone"
    storage: "{tmp}"
    acl: [all{", signed" if keyname else ""}]
{extra_zone}"""
    signed_acl = ""
    if keyname:
        signed_acl = f"""  - id: signed
    address: [127.0.0.0/8, ::1]
    key: {keyname}
    action: [query, transfer]"""
    conf = tmp / "knot.conf"
    conf.write_text(f"""server:
    rundir: "{tmp}"
    listen: {addr}@{port}
    nsid: knot-nsid-test
database:
    storage: "{tmp}/db"
log:
  - target: stderr
    any: info
{keys}
acl:
  - id: all
    address: [127.0.0.0/8, ::1]
    action: [query, transfer]
{signed_acl}
zone:
{zconf}""")
    log = tmp / "knot.log"
    proc = subprocess.Popen([binary, "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=open(log, "a"))
    return proc, log


def start_nsd(tmp, port, zones, addr="127.0.0.1"):
    binary = shutil.which("nsd", path=os.environ.get("PATH", "") + ":/usr/sbin")
    if binary is None:
        pytest.skip("nsd is not installed")
    zconf = ""
    for name, text in zones.items():
        fname = "root" if name == "." else name
        (tmp / f"{fname}.zone").write_text(text)
        zconf += f"""zone:
    name: "{name}"
    zonefile: "{tmp}/{fname}.zone"
    provide-xfr: 127.0.0.0/8 NOKEY
"""
    conf = tmp / "nsd.conf"
    conf.write_text(f"""server:
    ip-address: {addr}@{port}
    port: {port}
    username: ""
    chroot: ""
    zonesdir: "{tmp}"
    pidfile: "{tmp}/nsd.pid"
    database: ""
    xfrdfile: "{tmp}/xfrd.state"
    xfrdir: "{tmp}"
    zonelistfile: "{tmp}/zone.list"
    logfile: "{tmp}/nsd.log"
    server-count: 1
    identity: "nsd-identity-test"
    nsid: "ascii_nsd-nsid-test"
    verbosity: 1
remote-control:
    control-enable: no
{zconf}""")
    log = tmp / "nsd.log"
    proc = subprocess.Popen([binary, "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=open(log, "a"))
    return proc, log


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Scripted:
    """A dnspython server on UDP and TCP of one address and port. `udp` and
    `tcp` are functions (query message, wire, index) -> list of replies:
    bytes to send as they are, or a message. Every query is recorded in
    `log` as (transport, local address, qname, qtype) in arrival order."""

    def __init__(self, addrs, port, udp=None, tcp=None):
        self.port = port
        self.udp = udp
        self.tcp = tcp
        self.log = []
        self.lock = threading.Lock()
        self.stopping = False
        self.socks = []
        self.threads = []
        for a in addrs:
            fam = socket.AF_INET6 if ":" in a else socket.AF_INET
            u = socket.socket(fam, socket.SOCK_DGRAM)
            u.bind((a, port))
            u.settimeout(0.2)
            t = socket.socket(fam, socket.SOCK_STREAM)
            t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            t.bind((a, port))
            t.listen(8)
            t.settimeout(0.2)
            self.socks += [u, t]
            self.threads.append(threading.Thread(target=self._udp, args=(u, a), daemon=True))
            self.threads.append(threading.Thread(target=self._tcp, args=(t, a), daemon=True))
        for th in self.threads:
            th.start()

    def _note(self, transport, addr, wire):
        try:
            q = dns.message.from_wire(wire)
            qn, qt = q.question[0].name.to_text(), dns.rdatatype.to_text(q.question[0].rdtype)
        except Exception:  # noqa: BLE001 - recorded as unparsable
            q, qn, qt = None, "?", "?"
        with self.lock:
            self.log.append((transport, addr, qn, qt))
            index = len(self.log) - 1
        return q, index

    def _udp(self, sock, addr):
        while not self.stopping:
            try:
                wire, peer = sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            q, index = self._note("udp", addr, wire)
            if self.udp is None or q is None:
                continue
            for r in self.udp(q, wire, index):
                if isinstance(r, tuple) and r[0] == "from-other":
                    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
                    with socket.socket(fam, socket.SOCK_DGRAM) as o:
                        o.bind((addr, 0))
                        o.sendto(self._wire(r[1]), peer)
                else:
                    sock.sendto(self._wire(r), peer)

    def _tcp(self, sock, addr):
        while not self.stopping:
            try:
                conn, _ = sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._conn, args=(conn, addr), daemon=True).start()

    def _conn(self, conn, addr):
        with conn:
            conn.settimeout(10)
            try:
                while True:
                    head = self._readn(conn, 2)
                    if head is None:
                        return
                    wire = self._readn(conn, struct.unpack("!H", head)[0])
                    if wire is None:
                        return
                    q, index = self._note("tcp", addr, wire)
                    if self.tcp is None or q is None:
                        continue
                    for r in self.tcp(q, wire, index):
                        if isinstance(r, tuple) and r[0] == "close":
                            return
                        if isinstance(r, tuple) and r[0] == "raw":
                            conn.sendall(r[1])
                        else:
                            w = self._wire(r)
                            conn.sendall(struct.pack("!H", len(w)) + w)
            except OSError:
                return

    @staticmethod
    def _readn(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    @staticmethod
    def _wire(r):
        return r if isinstance(r, (bytes, bytearray)) else r.to_wire(max_size=65535)

    def close(self):
        self.stopping = True
        for s in self.socks:
            s.close()
        for th in self.threads:
            th.join(timeout=5)
