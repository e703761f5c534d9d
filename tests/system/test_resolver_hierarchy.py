"""Recursion end to end: a loopback hierarchy of a root and "test." on nsd
and leaf zones on knotd, all on 127.0.0.x and one port, and tarnsrv with
recursion and a hints file naming the loopback root. Answers through
tarnsrv agree with the authoritative servers asked directly, and a second
round is answered from the cache alone (the servers are gone by then)."""
import dns.flags
import dns.rcode
import dns.rdatatype

from daemon_harness import Daemon, free_port
from hierarchy import answering, ask, port_on_all, root_zone, start_knot, start_nsd
from waits import until

ROOT_ADDR, TLD_ADDR, LEAF_ADDR = "127.0.0.11", "127.0.0.12", "127.0.0.13"

ROOT = root_zone(ROOT_ADDR, TLD_ADDR)

TLD = f"""$ORIGIN test.
$TTL 3600
@            IN SOA ns1.test. hostmaster.test. 1 1800 900 604800 300
@            IN NS  ns1.test.
ns1          IN A   {TLD_ADDR}
example      IN NS  ns1.example
ns1.example  IN A   {LEAF_ADDR}
example      IN DS  4711 8 2 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
other        IN NS  ns.other
ns.other     IN A   {LEAF_ADDR}
"""

EXAMPLE = """$ORIGIN example.test.
$TTL 600
@       IN SOA ns1.example.test. hostmaster.example.test. 1 1800 900 604800 120
@       IN NS  ns1
ns1     IN A   127.0.0.13
www     IN A   192.0.2.1
www     IN AAAA 2001:db8::1
@       IN MX  10 mail
mail    IN A   192.0.2.25
txt     IN TXT "hello" "world"
alias   IN CNAME www
away    IN CNAME host.other.test.
"""

OTHER = """$ORIGIN other.test.
$TTL 600
@       IN SOA ns.other.test. hostmaster.other.test. 1 1800 900 604800 120
@       IN NS  ns
ns      IN A   127.0.0.13
host    IN A   198.51.100.7
old     IN DNAME example.test.
"""

# (name, type): the questions asked of tarnsrv and of the zone's server.
QUESTIONS = [
    ("www.example.test.", "A"), ("www.example.test.", "AAAA"),
    ("example.test.", "MX"), ("txt.example.test.", "TXT"),
    ("example.test.", "NS"), ("example.test.", "SOA"),
    ("alias.example.test.", "A"), ("away.example.test.", "A"),
    ("www.old.other.test.", "A"),
    ("nothere.example.test.", "A"), ("www.example.test.", "TXT"),
    ("example.test.", "DS"),
]


def content(r):
    """rcode and answer records (name, type, data) without TTLs."""
    return (dns.rcode.to_text(r.rcode()),
            sorted((rr.name.to_text().lower(), dns.rdatatype.to_text(rr.rdtype), item.to_text())
                   for rr in r.answer for item in rr))


def ttls(r):
    return {(rr.name.to_text().lower(), rr.rdtype): rr.ttl for rr in r.answer}


def direct(qname, qtype, port):
    """What the authoritative servers say, followed by hand: the server of
    the zone, and for an alias to another zone that zone's server too (a
    resolver joins the chain; the servers each give their part)."""
    server = TLD_ADDR if qtype == "DS" else LEAF_ADDR
    r = ask(server, port, qname, qtype, False)
    rcode, records = content(r)
    last = None
    for rr in r.answer:
        if rr.rdtype in (dns.rdatatype.CNAME,):
            last = rr[0].target.to_text()
    names = {rr.name.to_text().lower() for rr in r.answer}
    if last is not None and last.lower() not in names:
        r2 = ask(LEAF_ADDR, port, last, qtype, False)
        rcode2, records2 = content(r2)
        return rcode2, sorted(records + records2), r
    return rcode, records, r


def test_recursion_through_the_hierarchy(program, tmp_path):
    port = port_on_all([ROOT_ADDR, TLD_ADDR, LEAF_ADDR])
    procs = [start_nsd(tmp_path, ROOT_ADDR, port, ".", ROOT),
             start_nsd(tmp_path, TLD_ADDR, port, "test.", TLD),
             start_knot(tmp_path, LEAF_ADDR, port,
                        [("example.test.", EXAMPLE), ("other.test.", OTHER)])]
    ours = None
    try:
        for addr, zone in ((ROOT_ADDR, "."), (TLD_ADDR, "test."),
                           (LEAF_ADDR, "example.test."), (LEAF_ADDR, "other.test.")):
            assert until(lambda: answering(addr, port, zone), 30), f"{zone} on {addr}"
        (tmp_path / "root.hint").write_text(
            f".  3600000 NS a.root.\na.root. 3600000 A {ROOT_ADDR}\n")
        qport = free_port()
        conf = (f'options {{ directory "{tmp_path}"; pid-file "{tmp_path}/tarnsrv.pid"; '
                f'session-keyfile "{tmp_path}/session.key"; '
                f'listen-on port {qport} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; '
                f'port {port}; recursion yes; allow-recursion {{ any; }}; '
                f'dnssec-validation no; }};\n'
                'zone "." { type hint; file "root.hint"; };\n')
        ours = Daemon(program("tarnsrv"), tmp_path, conf, qport).start()

        first = {}
        mismatches = []
        for qname, qtype in QUESTIONS:
            r = ask("127.0.0.1", qport, qname, qtype, True)
            want_rcode, want_records, auth = direct(qname, qtype, port)
            got = content(r)
            first[(qname, qtype)] = got
            if got != (want_rcode, want_records):
                mismatches.append((qname, qtype, got, (want_rcode, want_records)))
                continue
            assert r.flags & dns.flags.RA, (qname, qtype)
            # TTLs never exceed the zone's.
            theirs = ttls(auth)
            for key, ttl in ttls(r).items():
                if key in theirs:
                    assert ttl <= theirs[key], (qname, qtype, key, ttl, theirs[key])
        assert not mismatches, "\n".join(map(str, mismatches))

        # The servers go away: the second round comes from the cache.
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait(timeout=30)
        procs = []
        for qname, qtype in QUESTIONS:
            r = ask("127.0.0.1", qport, qname, qtype, True)
            assert content(r) == first[(qname, qtype)], (qname, qtype)
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=30)
        if ours is not None:
            assert ours.stop() == 0
