"""The lookup engine's reply paths against a scripted dnspython server:
TCP retry on TC, replies that do not belong to the query, next server on
SERVFAIL, time-outs and retries (counted at the server, never timed), bad
packets, TCP length prefixes of 0, transfers across messages with RFC 1982
serials, records without a text form, and a referral loop."""
import re

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import pytest

from lookup_peers import Scripted, free_port, run, tool


@pytest.fixture
def server():
    made = []

    def make(udp=None, tcp=None, addrs=("127.0.0.1",)):
        port = free_port(addrs)
        s = Scripted(addrs, port, udp=udp, tcp=tcp)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def answer(q, text="192.0.2.1", rcode=0, flags=0):
    r = dns.message.make_response(q)
    r.set_rcode(rcode)
    r.flags |= flags
    if rcode == 0 and text is not None:
        r.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", text))
    return r


def quarry(port, *args, servers=("127.0.0.1",)):
    return run([tool("quarry"), *[f"@{s}" for s in servers], "-p", str(port), *args])


def test_truncated_reply_is_retried_over_tcp(server):
    s = server(udp=lambda q, w, i: [answer(q, None, flags=dns.flags.TC)],
               tcp=lambda q, w, i: [answer(q, "192.0.2.7")])
    p = quarry(s.port, "t.example.")
    assert ";; Truncated, retrying in TCP mode." in p.stdout
    assert re.search(r"t\.example\.\s+300\s+IN\s+A\s+192\.0\.2\.7", p.stdout)
    assert [e[0] for e in s.log] == ["udp", "tcp"]
    assert p.returncode == 0


@pytest.mark.parametrize("bad,expect", [
    ("id", r";; Warning: ID mismatch: expected ID (\d+), got (\d+)"),
    ("source", r";; reply from unexpected source: 127\.0\.0\.1#\d+, expected 127\.0\.0\.1#\d+"),
    ("question", r";; Question section mismatch: got other\.example\.?/A/IN"),
    ("short", r";; Warning: short \(< header size\) message received"),
])
def test_foreign_replies_are_reported_and_the_real_one_taken(server, bad, expect):
    def udp(q, w, i):
        if bad == "id":
            wrong = answer(q, "192.0.2.66")
            wrong.id = (q.id + 1) & 0xFFFF
            first = wrong
        elif bad == "source":
            first = ("from-other", answer(q, "192.0.2.66"))
        elif bad == "question":
            first = answer(dns.message.make_query("other.example.", "A", id=q.id), "192.0.2.66")
        else:
            first = w[:5]
        return [first, answer(q, "192.0.2.9")]

    s = server(udp=udp)
    p = quarry(s.port, "q.example.")
    m = re.search(expect, p.stdout)
    assert m, p.stdout
    if bad == "id":
        assert int(m.group(2)) == (int(m.group(1)) + 1) & 0xFFFF
    assert "192.0.2.66" not in p.stdout
    assert re.search(r"q\.example\.\s+300\s+IN\s+A\s+192\.0\.2\.9", p.stdout)
    assert len(s.log) == 1 and p.returncode == 0


def test_servfail_moves_to_the_next_server(server):
    def udp(q, w, i):
        return [answer(q, rcode=dns.rcode.SERVFAIL)] if len(s.log) == 1 else [answer(q, "192.0.2.5")]

    s = server(udp=udp, addrs=("127.0.0.1", "127.0.0.2"))
    p = quarry(s.port, "sf.example.", "+nofail", servers=("127.0.0.1", "127.0.0.2"))
    assert ";; Got SERVFAIL reply from 127.0.0.1, trying next server" in p.stdout
    assert "status: NOERROR" in p.stdout and "192.0.2.5" in p.stdout
    assert [e[1] for e in s.log] == ["127.0.0.1", "127.0.0.2"]
    # Both fail: the last server's SERVFAIL is printed.
    s2 = server(udp=lambda q, w, i: [answer(q, rcode=dns.rcode.SERVFAIL)],
                addrs=("127.0.0.1", "127.0.0.2"))
    p = quarry(s2.port, "sf.example.", "+nofail", servers=("127.0.0.1", "127.0.0.2"))
    assert p.stdout.count("trying next server") == 1
    assert "status: SERVFAIL" in p.stdout
    # With the default +fail the first SERVFAIL is the answer.
    s3 = server(udp=lambda q, w, i: [answer(q, rcode=dns.rcode.SERVFAIL)],
                addrs=("127.0.0.1", "127.0.0.2"))
    p = quarry(s3.port, "sf.example.", servers=("127.0.0.1", "127.0.0.2"))
    assert "trying next server" not in p.stdout and "status: SERVFAIL" in p.stdout
    assert len(s3.log) == 1


def test_silence_gives_rounds_in_order_then_exit_9(server):
    s = server(addrs=("127.0.0.1", "127.0.0.2"))
    p = quarry(s.port, "quiet.example.", "+timeout=1", "+tries=2",
               servers=("127.0.0.1", "127.0.0.2"))
    assert [e[1] for e in s.log] == ["127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2"]
    assert p.stdout.rstrip().endswith(";; connection timed out; no servers could be reached")
    assert p.returncode == 9
    # The defaults: three tries; each server but the last waits 1 s.
    s3 = server(addrs=("127.0.0.1", "127.0.0.2", "127.0.0.3"))
    p = quarry(s3.port, "quiet.example.", "+timeout=1",
               servers=("127.0.0.1", "127.0.0.2", "127.0.0.3"))
    assert [e[1] for e in s3.log] == ["127.0.0.1", "127.0.0.2", "127.0.0.3"] * 3
    assert p.returncode == 9
    # Over TCP the lookup is requeued for the second round: new connections.
    s2 = server(tcp=lambda q, w, i: [])
    p = quarry(s2.port, "quiet.example.", "+timeout=1", "+tries=2", "+tcp")
    assert [e[0] for e in s2.log] == ["tcp", "tcp"]
    assert p.returncode == 9


def test_bad_packet_is_dumped_and_exits_9(server):
    junk = bytes(range(0x20, 0x60))

    def udp(q, w, i):
        return [q.id.to_bytes(2, "big") + b"\x81\x80\x00\x05\x00\x07\x00\x00\x00\x00" + junk]

    s = server(udp=udp)
    p = quarry(s.port, "bad.example.")
    assert ";; Got bad packet: " in p.stdout
    assert f"{12 + len(junk)} bytes" in p.stdout
    # Hex pairs, nine blanks, then the printable column.
    assert re.search(r"^([0-9a-f]{2} ){16}         \S{16}$", p.stdout, re.M), p.stdout
    assert "ANSWER SECTION" not in p.stdout
    assert p.returncode == 9


def test_closed_connection_is_a_communications_error(server):
    s = server(tcp=lambda q, w, i: [("close",)])
    p = quarry(s.port, "c.example.", "+tcp")
    assert re.search(r"^;; communications error to 127\.0\.0\.1#\d+: end of file$", p.stdout, re.M), p.stdout
    assert "ANSWER SECTION" not in p.stdout
    assert p.returncode == 9
    assert len(s.log) == 1  # no other server, no retry


def test_tcp_length_prefix_zero_reads_the_next_length(server):
    s = server(tcp=lambda q, w, i: [("raw", b"\x00\x00"), answer(q, "192.0.2.44")])
    p = quarry(s.port, "z.example.", "+tcp")
    assert "192.0.2.44" in p.stdout and p.returncode == 0
    assert len(s.log) == 1  # nothing was sent again


def test_record_without_text_form_prints_generic(server):
    def udp(q, w, i):
        r = dns.message.make_response(q)
        rd = dns.rdata.GenericRdata(dns.rdataclass.IN, dns.rdatatype.APL, b"\x00\x03\x00\x00")
        rr = dns.rrset.RRset(q.question[0].name, dns.rdataclass.IN, dns.rdatatype.APL)
        rr.add(rd, 60)
        r.answer.append(rr)
        return [r]

    s = server(udp=udp)
    p = quarry(s.port, "apl.example.", "APL")
    assert p.returncode == 0, p.stderr
    assert re.search(r"apl\.example\.\s+60\s+IN\s+APL\s+\\# 4 00030000", p.stdout), p.stdout
    p = quarry(s.port, "apl.example.", "APL", "+short")
    assert p.stdout.strip() == "\\# 4 00030000"


def soa(serial):
    return dns.rrset.from_text("zone.example.", 300, "IN", "SOA",
                               f"ns.zone.example. h.zone.example. {serial} 1 1 1 1")


def a(name, addr):
    return dns.rrset.from_text(f"{name}.zone.example.", 300, "IN", "A", addr)


def stream(q, groups):
    out = []
    for g in groups:
        r = dns.message.make_response(q)
        r.flags |= dns.flags.AA
        for rr in g:
            r.answer.append(rr)
        out.append(r)
    return out


def test_axfr_serial_zero_across_messages(server):
    s = server(tcp=lambda q, w, i: stream(q, [[soa(0), a("a", "192.0.2.1")],
                                              [a("b", "192.0.2.2")], [soa(0)]]))
    p = quarry(s.port, "zone.example.", "AXFR")
    lines = [ln for ln in p.stdout.splitlines() if ln and not ln.startswith(";")]
    assert len(lines) == 4 and "\tSOA\t" in lines[-1], p.stdout
    assert ";; XFR size: 4 records (messages 3, bytes " in p.stdout


INCREMENTAL = [[soa(3), soa(1), a("old", "192.0.2.1")], [soa(2), a("new", "192.0.2.2"), soa(2)],
               [soa(3), a("newer", "192.0.2.3")], [soa(3)]]


@pytest.mark.parametrize("serial,records,messages", [
    (1, 9, 4),           # incremental: ends at the second repeat of the newest serial
    (3, 1, 1),           # up to date: the first SOA ends it
    (5, 1, 1),           # ahead of the server (RFC 1982): up to date as well
    (4294967295, 9, 4),  # RFC 1982: before 3, so not up to date
])
def test_ixfr_end_detection(server, serial, records, messages):
    s = server(tcp=lambda q, w, i: stream(q, INCREMENTAL))
    p = quarry(s.port, "zone.example.", f"ixfr={serial}")
    assert f";; XFR size: {records} records (messages {messages}, bytes " in p.stdout, p.stdout
    assert s.log[0][3] == "IXFR"
    assert p.returncode == 0


def test_ixfr_answered_with_a_full_zone(server):
    s = server(tcp=lambda q, w, i: stream(q, [[soa(7), a("a", "192.0.2.1")], [soa(7)], [soa(7)]]))
    p = quarry(s.port, "zone.example.", "ixfr=1")
    lines = [ln for ln in p.stdout.splitlines() if ln and not ln.startswith(";")]
    assert len(lines) == 3, p.stdout  # ended at the SOA after the records


def test_transfer_not_starting_with_soa(server):
    s = server(tcp=lambda q, w, i: stream(q, [[a("a", "192.0.2.1"), soa(1)]]))
    p = quarry(s.port, "zone.example.", "AXFR")
    assert "; Transfer failed.  Didn't start with SOA answer." in p.stdout


def test_referral_loop_stops_with_too_many_lookups(server):
    def udp(q, w, i):
        r = dns.message.make_response(q)
        ns = dns.rrset.from_text(".", 300, "IN", "NS", "localhost.")
        if q.question[0].rdtype == dns.rdatatype.NS and q.question[0].name == dns.name.root:
            r.answer.append(ns)
        else:
            r.authority.append(ns)
        return [r]

    s = server(udp=udp)
    p = run([tool("quarry"), "@127.0.0.1", "-p", str(s.port), "loop.example.", "+trace"])
    assert "too many lookups" in p.stderr
    assert ";; BAD (HORIZONTAL) REFERRAL" in p.stdout
    assert p.returncode >= 10
    assert 30 <= len(s.log) <= 34
