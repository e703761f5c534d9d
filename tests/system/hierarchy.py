"""A loopback namespace hierarchy for the recursion tests: a port free on
several 127.0.0.x addresses, nsd and knotd serving zones there, and plain
questions to them."""
import shutil
import socket
import subprocess

import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

from daemon_harness import free_port
from peers import nsd_server


def port_on_all(addrs):
    """A port free for UDP and TCP on every address."""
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
    pytest.fail("no port free on all loopback addresses")


def start_nsd(tmp, addr, port, origin, text):
    path = shutil.which("nsd", path="/usr/sbin:/usr/bin")
    if path is None:
        pytest.skip("nsd is not installed")
    d = tmp / f"nsd-{addr}"
    d.mkdir()
    (d / "zone").write_text(text)
    conf = d / "nsd.conf"
    conf.write_text(nsd_server(d, port, addr) +
                    f'zone:\n    name: "{origin}"\n    zonefile: "{d}/zone"\n')
    proc = subprocess.Popen([path, "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    return proc


def start_knot(tmp, addr, port, zones):
    path = shutil.which("knotd", path="/usr/sbin:/usr/bin")
    if path is None:
        pytest.skip("knotd is not installed")
    d = tmp / "knot"
    d.mkdir()
    text = (f'server:\n    rundir: "{d}"\n    listen: {addr}@{port}\n'
            f'database:\n    storage: "{d}"\nlog:\n  - target: stderr\n    any: info\n'
            f'template:\n  - id: default\n    storage: "{d}"\nzone:\n')
    for origin, body in zones:
        (d / f"{origin}zone").write_text(body)
        text += f'  - domain: {origin}\n    file: "{d}/{origin}zone"\n'
    (d / "knot.conf").write_text(text)
    log = d / "knot.log"
    proc = subprocess.Popen([path, "-c", str(d / "knot.conf")], stdout=subprocess.DEVNULL,
                            stderr=open(log, "a"))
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
