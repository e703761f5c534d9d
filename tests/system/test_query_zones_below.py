"""Additional data and chains when one served zone lies below another: the
names an answer adds (MX targets, the zone's name servers, CNAME targets)
come from the deepest zone of the view that holds them, before and after
a reload adds or removes the zone below. The answer's own zone serves
them without a search of the zone table only while no zone lies below it,
so a wrong record of that shows here as the parent's delegation (no
address, or the parent's glue) where the child's data belongs."""
import signal
import time

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype

import daemon_harness
from daemon_harness import Daemon, base_options, free_port
from waits import until

PARENT = """$ORIGIN example.
$TTL 300
@ SOA ns1 hostmaster 1 3600 900 604800 120
  NS ns1
ns1 A 192.0.2.1
mx MX 10 host.sub
mx2 MX 10 ns1
alias CNAME host.sub
sub NS ns.sub
ns.sub A 192.0.2.53
"""

CHILD = """$ORIGIN sub.example.
$TTL 300
@ SOA ns hostmaster 1 3600 900 604800 120
  NS ns
ns A 192.0.2.53
host A 192.0.2.77
"""

# A zone with nothing below it, beside the others.
LEAF = """$ORIGIN leaf.test.
$TTL 300
@ SOA ns hostmaster 1 3600 900 604800 120
  NS ns
ns A 192.0.2.90
mx MX 10 mail
mail A 192.0.2.91
"""


def config(tmp_path, port, child):
    zones = [("example.", "parent.db"), ("leaf.test.", "leaf.db")]
    if child:
        zones.append(("sub.example.", "child.db"))
    return f"options {{ {base_options(tmp_path, port)} }};\n" + "".join(
        f'zone "{o}" {{ type master; file "{f}"; }};\n' for o, f in zones)


def ask(port, qname, qtype):
    """The answer, asked again while none comes (a busy server may drop a
    datagram when its socket is full), for up to a minute."""
    q = dns.message.make_query(qname, qtype, use_edns=True, payload=1232)
    deadline = time.monotonic() + 60
    while True:
        try:
            return dns.query.udp(q, "127.0.0.1", port=port, timeout=2)
        except dns.exception.Timeout:
            if time.monotonic() > deadline:
                raise


def records(section):
    return {(rrset.name.to_text().lower(), dns.rdatatype.to_text(rrset.rdtype), rd.to_text())
            for rrset in section for rd in rrset}


# (question, type, additional with the child zone served, without it)
CASES = [
    ("mx.example.", "MX",
     {("host.sub.example.", "A", "192.0.2.77"), ("ns1.example.", "A", "192.0.2.1")},
     {("ns1.example.", "A", "192.0.2.1")}),
    ("mx2.example.", "MX",
     {("ns1.example.", "A", "192.0.2.1")},
     {("ns1.example.", "A", "192.0.2.1")}),
    ("mx.leaf.test.", "MX",
     {("mail.leaf.test.", "A", "192.0.2.91"), ("ns.leaf.test.", "A", "192.0.2.90")},
     {("mail.leaf.test.", "A", "192.0.2.91"), ("ns.leaf.test.", "A", "192.0.2.90")}),
]


def check(port, child):
    problems = []
    for qname, qtype, with_child, without in CASES:
        r = ask(port, qname, qtype)
        want = with_child if child else without
        got = {x for x in records(r.additional) if x[1] in ("A", "AAAA")}
        if r.rcode() != dns.rcode.NOERROR or got != want:
            problems.append(f"{qname} {qtype}: {dns.rcode.to_text(r.rcode())} {sorted(got)}")
    # A chain into the child zone ends at the child's address; without
    # the child the parent refers the rest to it.
    r = ask(port, "alias.example.", "A")
    answer = records(r.answer)
    if child and ("host.sub.example.", "A", "192.0.2.77") not in answer:
        problems.append(f"alias.example. A: {sorted(answer)}")
    if not child and any(x[1] == "A" for x in answer):
        problems.append(f"alias.example. A without the child: {sorted(answer)}")
    return problems


def test_names_below_come_from_the_deepest_zone(program, tmp_path):
    (tmp_path / "parent.db").write_text(PARENT)
    (tmp_path / "child.db").write_text(CHILD)
    (tmp_path / "leaf.db").write_text(LEAF)
    port = free_port()
    d = Daemon(program("tarnsrv"), tmp_path, config(tmp_path, port, True), port).start()
    try:
        assert check(port, True) == []
        # Reloads drop the zone below, then bring it back: the parent's
        # record of zones below it follows each new table.
        for child in (False, True, False):
            d.conf.write_text(config(tmp_path, port, child))
            d.proc.send_signal(signal.SIGHUP)
            assert until(lambda: check(port, child) == [], 60), (child, check(port, child), d.text())
    finally:
        assert d.stop() == 0


def busy(port, window=128):
    """Questions into each served zone kept `window` outstanding (a new one
    for each answer) while the block runs, so that the one worker does not
    run out of work and keeps the zones it found between requests."""
    wires = [dns.message.make_query(q, t).to_wire()
             for q, t in (("mx.leaf.test.", "MX"), ("mx.example.", "MX"),
                          ("host.sub.example.", "A"), ("ns.leaf.test.", "A"))]
    return daemon_harness.busy(port, wires, window)


def direct(port, child):
    """Questions whose own zone is the deepest one holding the name: the
    child's names from the child (or, without it, the parent's referral),
    the leaf's and the parent's from theirs, and a name in no zone."""
    problems = []
    for _ in range(20):
        r = ask(port, "host.sub.example.", "A")
        aa = bool(r.flags & dns.flags.AA)
        if child:
            ok = aa and records(r.answer) == {("host.sub.example.", "A", "192.0.2.77")}
        else:
            ok = not aa and not r.answer and ("sub.example.", "NS", "ns.sub.example.") in \
                records(r.authority)
        if not ok:
            problems.append(f"host.sub.example. A: {r}")
        for qname, want in (("ns.leaf.test.", ("ns.leaf.test.", "A", "192.0.2.90")),
                            ("ns1.example.", ("ns1.example.", "A", "192.0.2.1"))):
            r = ask(port, qname, "A")
            if not r.flags & dns.flags.AA or records(r.answer) != {want}:
                problems.append(f"{qname} A: {r}")
        r = ask(port, "elsewhere.invalid.", "A")
        if r.rcode() != dns.rcode.REFUSED:
            problems.append(f"elsewhere.invalid. A: {r}")
    return problems


def test_zones_kept_between_requests_are_the_deepest(program, tmp_path):
    """The same answers while one worker stays busy with questions into
    every zone (it keeps the zones it found from one request to the next),
    through reloads that drop the zone below and bring it back."""
    (tmp_path / "parent.db").write_text(PARENT)
    (tmp_path / "child.db").write_text(CHILD)
    (tmp_path / "leaf.db").write_text(LEAF)
    port = free_port()
    d = Daemon(program("tarnsrv"), tmp_path, config(tmp_path, port, True), port,
               args=("-g", "-n", "1")).start()
    try:
        with busy(port):
            assert check(port, True) == []
            assert direct(port, True) == []
            for child in (False, True):
                d.conf.write_text(config(tmp_path, port, child))
                d.proc.send_signal(signal.SIGHUP)
                assert until(lambda: check(port, child) == [], 60), (child, check(port, child))
                assert direct(port, child) == []
    finally:
        assert d.stop() == 0
