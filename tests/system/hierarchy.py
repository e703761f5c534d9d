"""A loopback namespace hierarchy for the recursion tests: a port free on
several 127.0.0.x addresses, nsd and knotd serving zones there, and plain
questions to them. A private network namespace, when a resolver must find
every server on port 53 (as one that follows referrals does), with a
thread of ours inside it for the test's own sockets.

The benchmarks' hierarchy (bench/loopback_hierarchy.py) starts its
servers through the same functions: outside a test they are given their
own handlers for a missing program or a missing port instead of pytest's
skip and fail."""
import concurrent.futures
import ctypes
import os
import pathlib
import shutil
import socket
import subprocess
import threading
import uuid

import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

from daemon_harness import free_port
from peers import nsd_server


def peer_program(name, missing=pytest.skip):
    """The path of a peer's program; missing(message) when it is not
    installed."""
    path = shutil.which(name, path="/usr/sbin:/usr/bin")
    if path is None:
        missing(f"{name} is not installed")
    return path


def port_on_all(addrs, none_free=pytest.fail):
    """A port free for UDP and TCP on every address; none_free(message)
    when a hundred tries found none."""
    for _ in range(100):
        port = free_port()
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
    none_free("no port free on all loopback addresses")


class Namespace:
    """A network namespace of its own (`ip netns`, as root) with its
    loopback up. `prefix` runs a program inside it; `call` runs a function
    on a thread that has entered it, so the sockets that function opens
    live there (a namespace belongs to a thread, not to the process)."""

    CLONE_NEWNET = 0x40000000

    def __init__(self):
        if os.geteuid() != 0 or shutil.which("ip", path="/usr/sbin:/usr/bin:/sbin:/bin") is None:
            pytest.skip("a network namespace needs root and ip")
        self.name = f"tarn-{uuid.uuid4().hex[:10]}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.prefix = ("ip", "netns", "exec", self.name)
        subprocess.run([*self.prefix, "ip", "link", "set", "lo", "up"], check=True)
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=1,
                                                          initializer=self._enter)
        self.call(lambda: None)

    def _enter(self):
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if libc.setns(fd, self.CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def call(self, fn, *args):
        return self.pool.submit(fn, *args).result()

    def thread(self, fn, *args):
        """fn on a daemon thread of its own inside the namespace."""
        def run():
            self._enter()
            fn(*args)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def close(self):
        self.pool.shutdown()
        subprocess.run(["ip", "netns", "delete", self.name], check=False)


def root_zone(root_addr, tld_addr):
    """The loopback root of the recursion tests: its own server a.root. and
    a delegation of "test." to ns1.test. at `tld_addr`."""
    return (f"$TTL 86400\n"
            f".            IN SOA a.root. hostmaster.root. 1 1800 900 604800 300\n"
            f".            IN NS  a.root.\n"
            f"a.root.      IN A   {root_addr}\n"
            f"test.        IN NS  ns1.test.\n"
            f"ns1.test.    IN A   {tld_addr}\n")


def start_nsd(tmp, addr, port, origin, text, prefix=(), verbosity=1, missing=pytest.skip,
              new_session=False):
    """nsd serving the one zone origin (its text given) on addr@port, in
    tmp/nsd-ADDR; `prefix` runs it elsewhere (a namespace), `new_session`
    keeps a terminal's signals away from it."""
    path = peer_program("nsd", missing)
    d = pathlib.Path(tmp) / f"nsd-{addr}"
    d.mkdir()
    (d / "zone").write_text(text)
    conf = d / "nsd.conf"
    conf.write_text(nsd_server(d, port, addr, verbosity) +
                    f'zone:\n    name: "{origin}"\n    zonefile: "{d}/zone"\n')
    proc = subprocess.Popen([*prefix, path, "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=new_session)
    return proc


def start_knot(tmp, addr, port, zones, prefix=(), server="", sections="", template="",
               missing=pytest.skip, new_session=False):
    """knotd serving each (origin, text) of zones on addr@port, in
    tmp/knot, logging to knot.log there; `server`, `sections` and
    `template` are added to its server section, before its template and
    to its default template."""
    path = peer_program("knotd", missing)
    d = pathlib.Path(tmp) / "knot"
    d.mkdir()
    text = (f'server:\n    rundir: "{d}"\n    listen: {addr}@{port}\n{server}'
            f'database:\n    storage: "{d}"\nlog:\n  - target: stderr\n    any: info\n'
            f'{sections}template:\n  - id: default\n    storage: "{d}"\n{template}zone:\n')
    for origin, body in zones:
        (d / f"{origin}zone").write_text(body)
        text += f'  - domain: {origin}\n    file: "{d}/{origin}zone"\n'
    (d / "knot.conf").write_text(text)
    log = d / "knot.log"
    proc = subprocess.Popen([*prefix, path, "-c", str(d / "knot.conf")], stdout=subprocess.DEVNULL,
                            stderr=open(log, "a"), start_new_session=new_session)
    return proc


def ask(addr, port, qname, qtype, rd):
    q = dns.message.make_query(qname, qtype, want_dnssec=False)
    if not rd:
        q.flags &= ~dns.flags.RD
    return dns.query.udp(q, addr, port=port, timeout=10)


def answering(addr, port, qname):
    try:
        return ask(addr, port, qname, "SOA", False).rcode() == dns.rcode.NOERROR
    except Exception:
        return False
