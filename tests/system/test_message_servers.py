"""Responses captured from independent authoritative servers (nsd and knot,
serving one test zone on 127.0.0.1) parse without error, and render back to
the same header, records and EDNS record, as dnspython reads them.

The C++ side is the MessageRoundTrip.Driver case of dns_message_test."""
import os
import shutil
import socket
import struct
import subprocess
import time

import dns.flags
import dns.message
import dns.rdatatype
import pytest

from test_message_dnspython import assert_same, run_driver
from daemon_harness import free_port

ZONE = """$ORIGIN example.test.
$TTL 3600
@       IN SOA  ns1.example.test. hostmaster.example.test. 2024010101 7200 3600 1209600 300
        IN NS   ns1.example.test.
        IN NS   ns2.example.test.
        IN MX   10 mail.example.test.
        IN MX   20 mail2.example.test.
        IN TXT  "v=spf1 -all"
ns1     IN A    192.0.2.53
ns2     IN A    192.0.2.54
        IN AAAA 2001:db8::54
www     IN A    192.0.2.1
        IN A    192.0.2.2
        IN A    192.0.2.3
        IN AAAA 2001:db8::1
alias   IN CNAME www
mail    IN A    192.0.2.25
mail2   IN CNAME mail
_sip._udp IN SRV 10 60 5060 www
*.wild  IN TXT  "wildcard"
sub     IN NS   ns.sub
        IN NS   ns.elsewhere.example.
ns.sub  IN A    198.51.100.1
        IN AAAA 2001:db8:1::1
"""
for i in range(120):
    ZONE += f"host{i:03d} IN A 10.0.{i // 250}.{i % 250}\n"

QUERIES = [
    ("example.test.", "SOA"), ("example.test.", "NS"), ("example.test.", "MX"),
    ("example.test.", "TXT"), ("www.example.test.", "A"), ("www.example.test.", "AAAA"),
    ("www.example.test.", "ANY"), ("alias.example.test.", "A"), ("mail2.example.test.", "MX"),
    ("_sip._udp.example.test.", "SRV"), ("x.wild.example.test.", "TXT"),
    ("deep.sub.example.test.", "A"), ("nope.example.test.", "A"), ("www.example.test.", "MX"),
    ("ns2.example.test.", "A"), ("outside.invalid.", "A"),
]


def udp_raw(port, wire, timeout=2.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(wire, ("127.0.0.1", port))
        data, _ = s.recvfrom(65535)
        return data


def tcp_raw(port, wire, timeout=5.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(struct.pack("!H", len(wire)) + wire)

        def recvn(n):
            out = b""
            while len(out) < n:
                chunk = s.recv(n - len(out))
                if not chunk:
                    raise EOFError("connection closed")
                out += chunk
            return out
        (length,) = struct.unpack("!H", recvn(2))
        return recvn(length)


def wait_until_serving(proc, port, logfile):
    """Polls with SOA queries (each with its own timeout) until the server
    answers from its zone, within a generous bound."""
    q = dns.message.make_query("example.test.", "SOA").to_wire()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            pytest.fail(f"server exited: {logfile.read_text() if logfile.exists() else ''}")
        try:
            r = dns.message.from_wire(udp_raw(port, q, timeout=0.5))
            if r.rcode() == 0 and r.answer:
                return
        except (OSError, dns.exception.DNSException):
            pass
    pytest.fail("server did not start serving")


def start_nsd(path, tmp_path, port):
    conf = tmp_path / "nsd.conf"
    conf.write_text(f"""server:
    ip-address: 127.0.0.1@{port}
    port: {port}
    username: ""
    chroot: ""
    zonesdir: "{tmp_path}"
    pidfile: "{tmp_path}/nsd.pid"
    database: ""
    xfrdfile: "{tmp_path}/xfrd.state"
    xfrdir: "{tmp_path}"
    zonelistfile: "{tmp_path}/zone.list"
    logfile: "{tmp_path}/nsd.log"
    server-count: 1
    verbosity: 1
remote-control:
    control-enable: no
zone:
    name: example.test
    zonefile: "{tmp_path}/example.test.zone"
    provide-xfr: 127.0.0.1 NOKEY
""")
    return subprocess.Popen([path, "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=open(tmp_path / "nsd.log", "a")), tmp_path / "nsd.log"


def start_knot(path, tmp_path, port):
    conf = tmp_path / "knot.conf"
    (tmp_path / "db").mkdir()
    conf.write_text(f"""server:
    rundir: "{tmp_path}"
    listen: 127.0.0.1@{port}
database:
    storage: "{tmp_path}/db"
log:
  - target: stderr
    any: info
acl:
  - id: transfer
    address: 127.0.0.1
    action: transfer
zone:
  - domain: example.test
    file: "{tmp_path}/example.test.zone"
    storage: "{tmp_path}"
    acl: transfer
""")
    return subprocess.Popen([path, "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=open(tmp_path / "knot.log", "a")), tmp_path / "knot.log"


SERVERS = {"nsd": ("nsd", start_nsd), "knot": ("knotd", start_knot)}


@pytest.mark.parametrize("server", sorted(SERVERS))
def test_captured_responses_round_trip(program, tmp_path, server):
    binary, start = SERVERS[server]
    path = shutil.which(binary, path=os.environ.get("PATH", "") + ":/usr/sbin")
    if path is None:
        pytest.skip(f"{binary} is not installed")
    (tmp_path / "example.test.zone").write_text(ZONE)
    port = free_port()
    proc, log = start(path, tmp_path, port)
    try:
        wait_until_serving(proc, port, log)
        wires = {}
        for i, (qname, qtype) in enumerate(QUERIES):
            plain = dns.message.make_query(qname, qtype)
            plain.flags &= ~dns.flags.RD
            wires[f"{i:02d}-udp"] = udp_raw(port, plain.to_wire())
            edns = dns.message.make_query(qname, qtype, use_edns=0, payload=1232, want_dnssec=True)
            wires[f"{i:02d}-edns"] = udp_raw(port, edns.to_wire())
            wires[f"{i:02d}-tcp"] = tcp_raw(port, edns.to_wire())
        # A zone transfer's first message holds many owners.
        wires["axfr"] = tcp_raw(port, dns.message.make_query("example.test.", "AXFR").to_wire())
        # A small UDP limit makes the server truncate.
        small = dns.message.make_query("example.test.", "ANY", use_edns=0, payload=512)
        wires["any-512"] = udp_raw(port, small.to_wire())
    finally:
        proc.terminate()
        proc.wait(timeout=30)

    driver = tmp_path / "driver"
    driver.mkdir()
    results = run_driver(program, driver, wires, options={"axfr": 1})  # keep wire order
    assert len(dns.message.from_wire(wires["axfr"]).answer) > 100
    for name, wire in wires.items():
        verdict, render = results[name]
        assert verdict == "ok", f"{server} {name}: {verdict}"
        original = dns.message.from_wire(wire)
        ours = dns.message.from_wire(render)
        assert_same(original, ours)
