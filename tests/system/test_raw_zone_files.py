"""A primary zone served from a raw zone file that is damaged or holds what
no zone may hold. The file is built here, set by set, so that each case
changes exactly one thing of a good file: a set outside the zone is
ignored with a warning (an NS set at the root would otherwise make every
name of the zone a referral), and a type only messages carry, a signature
covering another type or a file cut inside a set keeps the zone from
loading, with a log line naming the file."""
import struct

import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import pytest

from daemon_harness import Daemon, base_options, free_port

ORIGIN = dns.name.from_text("example.")


def rdata_wire(rdtype, text):
    rd = dns.rdata.from_text(dns.rdataclass.IN, rdtype, text, origin=ORIGIN)
    return rd.to_digestable(ORIGIN)


def raw_set(owner, rdtype, records, ttl=300, covers=0):
    """One record set of a raw file; `records` are wire rdata."""
    name = dns.name.from_text(owner).to_wire()
    body = struct.pack(">HHHII", 1, rdtype, covers, ttl, len(records))
    body += struct.pack(">H", len(name)) + name
    for r in records:
        body += struct.pack(">H", len(r)) + r
    return struct.pack(">I", len(body) + 4) + body


def good_sets():
    A = dns.rdatatype.A
    return [
        raw_set("example.", dns.rdatatype.SOA,
                [rdata_wire(dns.rdatatype.SOA, "ns1 hostmaster 1 3600 900 604800 120")]),
        raw_set("example.", dns.rdatatype.NS, [rdata_wire(dns.rdatatype.NS, "ns1")]),
        raw_set("ns1.example.", A, [rdata_wire(A, "192.0.2.1")]),
        raw_set("www.example.", A, [rdata_wire(A, "192.0.2.80")]),
    ]


def raw_file(sets):
    return struct.pack(">III", 2, 0, 0) + b"".join(sets)


SIG = ("A 8 2 300 20300101000000 20200101000000 12345 example. "
       "dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZQ==")

# (what, the file's bytes, whether the zone loads, a line the log must show)
CASES = [
    ("an NS set at the root",
     raw_file(good_sets() + [raw_set(".", dns.rdatatype.NS,
                                     [rdata_wire(dns.rdatatype.NS, "evil.")])]),
     True, "ignoring out-of-zone data (.)"),
    ("a set of type ANY",
     raw_file(good_sets() + [raw_set("x.example.", dns.rdatatype.ANY, [b"\x01x"])]),
     False, "refused: "),
    ("an RRSIG set covering another type than its records",
     raw_file(good_sets() + [raw_set("www.example.", dns.rdatatype.RRSIG,
                                     [rdata_wire(dns.rdatatype.RRSIG, SIG)],
                                     covers=dns.rdatatype.MX)]),
     False, "refused: "),
    ("a file cut inside its last set", raw_file(good_sets())[:-3], False, "refused: "),
]


@pytest.mark.parametrize("what,data,loads,logline", CASES, ids=[c[0] for c in CASES])
def test_raw_primary_zone(program, tmp_path, what, data, loads, logline):
    (tmp_path / "example.raw").write_bytes(data)
    port = free_port()
    conf = (f"options {{ {base_options(tmp_path, port)} }};\n"
            'zone "example." { type master; file "example.raw"; '
            "masterfile-format raw; };\n")
    d = Daemon(program("tarnsrv"), tmp_path, conf, port).start()
    try:
        q = dns.message.make_query("www.example.", "A")
        r = dns.query.udp(q, "127.0.0.1", port=port, timeout=5)
        if loads:
            assert r.rcode() == dns.rcode.NOERROR, r
            assert r.answer and r.answer[0].name == dns.name.from_text("www.example.")
            assert [rd.address for rd in r.answer[0]] == ["192.0.2.80"]
        else:
            assert not r.answer, r
            assert r.rcode() != dns.rcode.NOERROR, r
    finally:
        assert d.stop() == 0
    log = d.text()
    assert logline in log, log
    assert "example.raw" in log
    if not loads:
        assert any("example.raw" in line and logline in line for line in log.splitlines()), log
