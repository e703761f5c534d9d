"""Additional addresses and the origin's sets follow every new version of
the zone at once.

A worker keeps, between the requests of a busy period, the nodes that the
names of the additional section (the zone's name servers, mail exchangers)
led to in the version it read last with their address sets, and that
version's SOA and NS sets,
and lets go of them only when it runs out of work. A stream of queries
keeps the one worker busy through each update, so that what it kept from
before is at hand; the answers to queries sent after the update must show
the new version: a changed address, an address of another type in place of
one, a name that a new delegation hides (its address is no longer the
zone's to give, though the node is the same), another name server, and each
new serial in the SOA of negative answers."""
import socket
import time

import dns.message
import dns.rcode
import dns.rdatatype

import daemon_harness
import update_support as us

ZONE = """$ORIGIN example.
$TTL 300
@ SOA ns1 hostmaster 10 3600 900 604800 120
  NS ns1
  NS ns2
ns1 A 192.0.2.1
ns2 A 192.0.2.2
www A 192.0.2.10
mx MX 10 mail.sub
mail.sub A 192.0.2.30
"""


def busy(port, window=256):
    """Queries kept `window` outstanding while the block runs: the server's
    worker does not run out of work meanwhile, and its socket is not so full
    that other queries are dropped."""
    wires = [dns.message.make_query(q, t, use_edns=True).to_wire()
             for q, t in (("mx.example.", "MX"), ("www.example.", "A"))]
    return daemon_harness.busy(port, wires, window)


def answers(port, qname, qtype, digest, count=40, want_dnssec=False):
    """`digest` of each of `count` answers to one question, asked again
    until each is answered, as the set of distinct digests."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.5)
    try:
        pending = {}
        for i in range(count):
            q = dns.message.make_query(qname, qtype, use_edns=True, payload=1232,
                                       want_dnssec=want_dnssec)
            q.id = i
            pending[i] = q.to_wire()
        seen = set()
        deadline = time.monotonic() + 60
        while pending and time.monotonic() < deadline:
            for wire in list(pending.values()):
                s.sendto(wire, ("127.0.0.1", port))
            try:
                while pending:
                    r = dns.message.from_wire(s.recv(65535))
                    if pending.pop(r.id, None) is None:
                        continue
                    seen.add(digest(r))
            except socket.timeout:
                pass
        assert not pending, f"{len(pending)} of {count} queries unanswered"
        return seen
    finally:
        s.close()


def addresses(r):
    """The additional A and AAAA records of an answer."""
    return ((rs, rd) for rs in r.additional
            if rs.rdtype in (dns.rdatatype.A, dns.rdatatype.AAAA) for rd in rs)


def burst(port, qname, qtype, count=40, section="additional"):
    """The additional addresses (or the authority records) of `count`
    answers to one question, as a set of frozensets (one per distinct
    answer)."""
    def digest(r):
        if section == "authority":
            return frozenset((rs.name.to_text(), dns.rdatatype.to_text(rs.rdtype), rd.to_text())
                             for rs in r.authority for rd in rs)
        assert r.rcode() == dns.rcode.NOERROR, r
        return frozenset((rs.name.to_text(), dns.rdatatype.to_text(rs.rdtype), rd.to_text())
                         for rs, rd in addresses(r))
    return answers(port, qname, qtype, digest, count)


def additional_records(port, qname, qtype, count=40, want_dnssec=False):
    """The additional address records of `count` answers to one question,
    each answer's as a sorted tuple of (name, type, TTL, address), so that a
    record given twice, or one given with another's TTL, tells; returned as
    the set of distinct answers."""
    def digest(r):
        assert r.rcode() == dns.rcode.NOERROR, r
        return tuple(sorted((rs.name.to_text(), dns.rdatatype.to_text(rs.rdtype), rs.ttl,
                             rd.to_text()) for rs, rd in addresses(r)))
    return answers(port, qname, qtype, digest, count, want_dnssec)


def apply(d, *changes):
    u = us.update(key="alpha")
    for op, *args in changes:
        getattr(u, op)(*args)
    r = us.send(d, u)
    assert r.rcode() == dns.rcode.NOERROR, r


def test_additional_addresses_follow_each_version(program, tmp_path):
    d = us.start(program, tmp_path, "allow-update { key alpha; };", zone_text=ZONE,
                 args=("-g", "-n", "1"))
    ns1 = ("ns1.example.", "A", "192.0.2.1")
    ns2 = ("ns2.example.", "A", "192.0.2.2")
    mail = ("mail.sub.example.", "A", "192.0.2.30")
    try:
        with busy(d.port):
            assert burst(d.port, "www.example.", "A") == {frozenset({ns1, ns2})}
            assert burst(d.port, "mx.example.", "MX") == {frozenset({ns1, ns2, mail})}

            # A changed address, and one of another type in place of the other.
            apply(d, ("replace", "ns1", 300, "A", "192.0.2.101"), ("delete", "ns2", "A"),
                  ("add", "ns2", 300, "AAAA", "2001:db8::2"))
            ns1 = ("ns1.example.", "A", "192.0.2.101")
            ns2 = ("ns2.example.", "AAAA", "2001:db8::2")
            assert burst(d.port, "www.example.", "A") == {frozenset({ns1, ns2})}
            assert burst(d.port, "mx.example.", "MX") == {frozenset({ns1, ns2, mail})}

            # A delegation above the mail exchanger: the same node, now below
            # a cut, gives no address of this zone.
            apply(d, ("add", "sub", 300, "NS", "ns.elsewhere.test."))
            assert burst(d.port, "mx.example.", "MX") == {frozenset({ns1, ns2})}

            # And back.
            apply(d, ("delete", "sub", "NS"))
            assert burst(d.port, "mx.example.", "MX") == {frozenset({ns1, ns2, mail})}

            # The origin's sets in the authority section: another name
            # server, and the SOA of each new serial in negative answers.
            apply(d, ("add", "@", 300, "NS", "ns3"), ("add", "ns3", 300, "A", "192.0.2.3"))
            ns3 = ("ns3.example.", "A", "192.0.2.3")
            assert burst(d.port, "www.example.", "A") == {frozenset({ns1, ns2, ns3})}
            assert burst(d.port, "www.example.", "A", section="authority") == {frozenset(
                ("example.", "NS", f"ns{i}.example.") for i in (1, 2, 3))}
            for i in range(3):
                want = us.serial(d)
                got = burst(d.port, "nothing.example.", "A", section="authority")
                assert {r[2].split()[2] for a in got for r in a} == {str(want)}, got
                apply(d, ("replace", "www", 300, "A", f"192.0.2.{20 + i}"))
    finally:
        assert d.stop() == 0


ADDRESS_ZONE = """$ORIGIN example.
$TTL 300
@ SOA ns1 hostmaster 10 3600 900 604800 120
  NS ns1
  NS ns2
  NS ns3
ns1 A 192.0.2.1
ns1 600 AAAA 2001:db8::1
ns2 AAAA 2001:db8::2
ns3 A 192.0.2.3
ns3 A 192.0.2.4
www A 192.0.2.10
mx MX 10 ns1
"""


def test_name_servers_addresses_of_each_type_once(program, tmp_path):
    """The A and the AAAA sets of each name server's node, as the worker
    keeps them between the answers of a busy period (a name with both, one
    with only an AAAA, one whose A set has two records), each given once
    with its own TTL, to clients that want signatures and to those that do
    not, and as each new version has them."""
    d = us.start(program, tmp_path, "allow-update { key alpha; };", zone_text=ADDRESS_ZONE,
                 args=("-g", "-n", "1"))

    def expected(ns1_aaaa_ttl):
        return {tuple(sorted([
            ("ns1.example.", "A", 300, "192.0.2.1"),
            ("ns1.example.", "AAAA", ns1_aaaa_ttl, "2001:db8::1"),
            ("ns2.example.", "AAAA", 300, "2001:db8::2"),
            ("ns3.example.", "A", 300, "192.0.2.3"),
            ("ns3.example.", "A", 300, "192.0.2.4"),
        ]))}

    try:
        with busy(d.port):
            for want_dnssec in (False, True, False):
                assert additional_records(d.port, "www.example.", "A",
                                          want_dnssec=want_dnssec) == expected(600)
            apply(d, ("replace", "ns1", 900, "AAAA", "2001:db8::1"))
            for want_dnssec in (True, False):
                assert additional_records(d.port, "www.example.", "A",
                                          want_dnssec=want_dnssec) == expected(900)
    finally:
        assert d.stop() == 0
