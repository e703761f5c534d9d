"""The built-in zones over the wire: the CHAOS answers of version.tarn,
hostname.tarn, authors.tarn and id.server as the options shape them, their
apex SOA and NS, and zones of the "_builtin" driver's empty kind."""
import socket

import dns.message
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import pytest

from daemon_harness import Daemon, base_options, free_port


def query(port, name, rdtype="TXT", rdclass="CH"):
    msg = dns.message.make_query(name, rdtype, rdclass)
    return dns.query.udp(msg, "127.0.0.1", port=port, timeout=5)


def texts(answer):
    out = []
    for rrset in answer.answer:
        for rd in rrset:
            out.append(b"".join(rd.strings).decode())
    return out


@pytest.fixture
def daemon(program, tmp_path):
    started = []

    def start(options="", zones=""):
        port = free_port()
        conf = f"options {{ {base_options(tmp_path, port)} {options} }};\n{zones}"
        d = Daemon(program("tarnsrv"), tmp_path, conf, port).start()
        started.append(d)
        return d

    yield start
    for d in started:
        assert d.stop() == 0


def test_defaults(daemon):
    d = daemon()
    r = query(d.port, "version.tarn")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA
    assert texts(r) == ["1.0.0"]
    assert r.answer[0].ttl == 0
    assert texts(query(d.port, "authors.tarn")) == ["The tarn developers"]
    assert texts(query(d.port, "hostname.tarn")) == [socket.gethostname()]
    # server-id none: the name exists with no data.
    r = query(d.port, "id.server")
    assert r.rcode() == dns.rcode.NOERROR and r.answer == []
    # Only the apex has data.
    assert query(d.port, "x.version.tarn").rcode() == dns.rcode.NXDOMAIN


def test_apex_soa_and_ns(daemon):
    d = daemon()
    soa = query(d.port, "version.tarn", "SOA").answer[0][0]
    assert (soa.mname.to_text(), soa.rname.to_text(), soa.serial) == \
        ("version.tarn.", "hostmaster.version.tarn.", 0)
    ns = query(d.port, "version.tarn", "NS").answer[0]
    assert [rd.target.to_text() for rd in ns] == ["version.tarn."]


@pytest.mark.parametrize("options,version,authors,hostname,ident", [
    ('version "hidden"; server-id hostname; hostname none;',
     ["hidden"], [], [], [socket.gethostname()]),
    ('version none; hostname "ns1.example"; server-id "unit-7";',
     [], [], ["ns1.example"], ["unit-7"]),
    (f'version "{"v" * 300}";', ["v" * 255], [], [socket.gethostname()], []),
])
def test_options_shape_the_answers(daemon, options, version, authors, hostname, ident):
    d = daemon(options)
    assert texts(query(d.port, "version.tarn")) == version
    assert texts(query(d.port, "authors.tarn")) == authors
    assert texts(query(d.port, "hostname.tarn")) == hostname
    assert texts(query(d.port, "id.server")) == ident


def test_empty_kind(daemon):
    zones = ('zone "empty.test" { type master; database "_builtin empty a.example. b.example."; };\n'
             'zone "short.test" { type master; database "_builtin empty a.example."; };\n'
             'zone "foo.test" { type master; database "_builtin foo"; };\n')
    d = daemon(zones=zones)
    r = query(d.port, "empty.test", "SOA", "IN")
    assert r.rcode() == dns.rcode.NOERROR
    soa = r.answer[0][0]
    assert (soa.mname.to_text(), soa.rname.to_text(), soa.serial) == ("a.example.", "b.example.", 0)
    assert [rd.target.to_text() for rd in query(d.port, "empty.test", "NS", "IN").answer[0]] == \
        ["a.example."]
    r = query(d.port, "www.empty.test", "A", "IN")
    assert r.rcode() == dns.rcode.NXDOMAIN and r.answer == []
    # Wrong argument count and unknown kind: those zones do not load.
    for name in ("short.test", "foo.test"):
        assert query(d.port, name, "SOA", "IN").rcode() == dns.rcode.SERVFAIL
    log = d.text()
    assert "zone short.test/IN: loading zone: creating database: syntax error" in log
    assert "zone foo.test/IN: loading zone: creating database: not implemented" in log
