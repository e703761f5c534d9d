"""tarnsrv's recursion against an independent resolver: a hierarchy of
authoritative servers on port 53 of 127.0.0.x in a network namespace of
its own (the root and "test." on nsd, the leaf zones on knotd, and three
servers of ours: one lame, one silent, one that does not know EDNS), and
tarnsrv and unbound each recursing from a hints file that names only the
root. Both are asked the same corpus of questions; each answer of tarnsrv
has unbound's rcode and records, and no TTL above the zone's."""
import shutil
import socket
import subprocess

import dns.exception
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.zone
import pytest

from daemon_harness import Daemon
from hierarchy import Namespace, answering, root_zone, start_knot, start_nsd
from netns_responder import answer
from waits import until

ROOT_ADDR, TLD_ADDR, LEAF_ADDR = "127.0.0.41", "127.0.0.42", "127.0.0.43"
LAME_ADDR, SILENT_ADDR, NOEDNS_ADDR = "127.0.0.44", "127.0.0.45", "127.0.0.46"
OURS_ADDR, THEIRS_ADDR = "127.0.0.1", "127.0.0.2"

ROOT = root_zone(ROOT_ADDR, TLD_ADDR)

# The delegations are longer-lived than the children's own NS sets: an
# answer to an NS question must carry the child's TTL, not the referral's.
TLD = f"""$ORIGIN test.
$TTL 86400
@              IN SOA ns1.test. hostmaster.test. 1 1800 900 604800 300
@              IN NS  ns1.test.
ns1            IN A   {TLD_ADDR}
example        IN NS  ns1.example
ns1.example    IN A   {LEAF_ADDR}
example        IN DS  4711 8 2 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
other          IN NS  ns.other
ns.other       IN A   {LEAF_ADDR}
; a sibling's server, its address given as sibling glue
sibling        IN NS  ns.other
; no address anywhere in this zone: found by resolving it in other.test.
glueless       IN NS  ns2.other.test.
glueless       IN DS  4712 8 2 1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100
; one server answers with an upward referral, the other is the zone's
lame           IN NS  ns.lame
lame           IN NS  ns2.lame
ns.lame        IN A   {LAME_ADDR}
ns2.lame       IN A   {LEAF_ADDR}
; one server never answers, the other is the zone's
slow           IN NS  ns.slow
slow           IN NS  ns2.slow
ns.slow        IN A   {SILENT_ADDR}
ns2.slow       IN A   {LEAF_ADDR}
; no server of this zone answers for it
deadlame       IN NS  ns.deadlame
ns.deadlame    IN A   {LAME_ADDR}
; served by a server that does not know EDNS
noedns         IN NS  ns.noedns
ns.noedns      IN A   {NOEDNS_ADDR}
"""

EXAMPLE = f"""$ORIGIN example.test.
$TTL 600
@       IN SOA ns1.example.test. hostmaster.example.test. 1 1800 900 604800 120
@       IN NS  ns1
ns1     IN A   {LEAF_ADDR}
www     IN A   192.0.2.1
www     IN A   192.0.2.2
www     IN AAAA 2001:db8::1
@       IN MX  10 mail
@       IN MX  20 mail.other.test.
mail    IN A   192.0.2.25
txt     IN TXT "hello" "world"
alias   IN CNAME www
away    IN CNAME host.other.test.
chain   IN CNAME hop.other.test.
short   300 IN A 192.0.2.9
*.wild  IN A   192.0.2.77
a.b.ent IN A   192.0.2.78
gone    IN CNAME nothere.other.test.
big     IN TXT {" ".join('"' + "x" * 250 + '"' for _ in range(20))}
"""

OTHER = f"""$ORIGIN other.test.
$TTL 900
@       IN SOA ns.other.test. hostmaster.other.test. 1 1800 900 604800 120
@       IN NS  ns
ns      IN A   {LEAF_ADDR}
ns2     IN A   {LEAF_ADDR}
host    IN A   198.51.100.7
mail    IN A   198.51.100.25
hop     IN CNAME www.glueless.test.
old     IN DNAME example.test.
"""

SIBLING = f"""$ORIGIN sibling.test.
$TTL 700
@       IN SOA ns.other.test. hostmaster.sibling.test. 1 1800 900 604800 120
@       IN NS  ns.other.test.
www     IN A   198.51.100.8
"""

GLUELESS = f"""$ORIGIN glueless.test.
$TTL 800
@       IN SOA ns2.other.test. hostmaster.glueless.test. 1 1800 900 604800 120
@       IN NS  ns2.other.test.
www     IN A   203.0.113.5
www     IN TXT "far"
"""

LAME = f"""$ORIGIN lame.test.
$TTL 500
@       IN SOA ns2.lame.test. hostmaster.lame.test. 1 1800 900 604800 120
@       IN NS  ns
@       IN NS  ns2
ns      IN A   {LAME_ADDR}
ns2     IN A   {LEAF_ADDR}
www     IN A   203.0.113.6
"""

SLOW = f"""$ORIGIN slow.test.
$TTL 400
@       IN SOA ns2.slow.test. hostmaster.slow.test. 1 1800 900 604800 120
@       IN NS  ns
@       IN NS  ns2
ns      IN A   {SILENT_ADDR}
ns2     IN A   {LEAF_ADDR}
www     IN A   203.0.113.7
"""

NOEDNS = f"""$ORIGIN noedns.test.
$TTL 300
@       IN SOA ns.noedns.test. hostmaster.noedns.test. 1 1800 900 604800 120
@       IN NS  ns
ns      IN A   {NOEDNS_ADDR}
www     IN A   203.0.113.8
"""

LEAVES = [("example.test.", EXAMPLE), ("other.test.", OTHER), ("sibling.test.", SIBLING),
          ("glueless.test.", GLUELESS), ("lame.test.", LAME), ("slow.test.", SLOW)]

# (name, type, rcode both must give): in this order, so that some
# questions meet a cache the earlier ones filled (a DS question after its
# child's data is cached must still go to the parent).
CORPUS = [
    ("www.example.test.", "A", "NOERROR"),
    ("www.example.test.", "AAAA", "NOERROR"),
    ("example.test.", "MX", "NOERROR"),
    ("txt.example.test.", "TXT", "NOERROR"),
    ("example.test.", "SOA", "NOERROR"),
    ("example.test.", "NS", "NOERROR"),
    ("short.example.test.", "A", "NOERROR"),
    ("alias.example.test.", "A", "NOERROR"),          # alias inside a zone
    ("away.example.test.", "A", "NOERROR"),           # alias to a sibling zone
    ("chain.example.test.", "A", "NOERROR"),          # two hops, three zones, glueless last
    ("www.old.other.test.", "A", "NOERROR"),          # DNAME to another zone
    ("nothere.old.other.test.", "A", "NXDOMAIN"),     # DNAME to a name that is not there
    ("nothere.example.test.", "A", "NXDOMAIN"),
    ("deep.nothere.example.test.", "TXT", "NXDOMAIN"),
    ("www.example.test.", "TXT", "NOERROR"),          # NODATA
    ("x.wild.example.test.", "A", "NOERROR"),         # from a wildcard
    ("x.wild.example.test.", "TXT", "NOERROR"),       # a wildcard's NODATA
    ("b.ent.example.test.", "A", "NOERROR"),          # an empty non-terminal
    ("gone.example.test.", "A", "NXDOMAIN"),          # alias to a missing name in another zone
    ("alias.example.test.", "TXT", "NOERROR"),        # alias to NODATA
    ("big.example.test.", "TXT", "NOERROR"),          # over 4096 bytes: TC on UDP, then TCP
    ("www.sibling.test.", "A", "NOERROR"),            # sibling glue
    ("www.glueless.test.", "A", "NOERROR"),           # server address resolved first
    ("www.glueless.test.", "TXT", "NOERROR"),
    ("glueless.test.", "NS", "NOERROR"),
    ("www.lame.test.", "A", "NOERROR"),               # past a lame server
    ("www.slow.test.", "A", "NOERROR"),               # past a server that never answers
    ("www.deadlame.test.", "A", "SERVFAIL"),          # only a lame server
    ("www.noedns.test.", "A", "NOERROR"),             # FORMERR to EDNS: asked again without
    ("nothere.noedns.test.", "A", "NXDOMAIN"),
    ("example.test.", "DS", "NOERROR"),               # asked at the parent, child cached
    ("glueless.test.", "DS", "NOERROR"),              # asked at the parent, child unvisited
    ("www.example.test.", "DS", "NOERROR"),           # no zone cut there: NODATA from the child
    ("sibling.test.", "DS", "NOERROR"),               # unsigned delegation: NODATA at the parent
    ("nothere.test.", "A", "NXDOMAIN"),
    ("test.", "SOA", "NOERROR"),
    ("mail.other.test.", "A", "NOERROR"),
]

# ANY: what a resolver returns for it is not fixed (a cache may answer it
# with what it holds; RFC 8482 lets servers answer with less): asked after
# the name's A, AAAA and TXT are known, both answers are non-empty and
# hold only the zone's own records.
ANY_NAMES = ["www.example.test."]


def zone_data():
    """Over every zone served: (owner, type) -> the authoritative TTL, and
    every (owner, type, rdata) held, for the ANY check."""
    ttls, records = {}, set()
    for origin, text in [(".", ROOT), ("test.", TLD), ("noedns.test.", NOEDNS)] + LEAVES:
        z = dns.zone.from_text(text, origin=origin, relativize=False, check_origin=False)
        for name, node in z.nodes.items():
            owner = name.to_text().lower()
            for rds in node.rdatasets:
                ttls.setdefault((owner, rds.rdtype), rds.ttl)
                records.update((owner, dns.rdatatype.to_text(rds.rdtype), rd.to_text())
                               for rd in rds)
    return ttls, records


def content(r):
    """rcode and answer records (owner, type, data) without TTLs."""
    return (dns.rcode.to_text(r.rcode()),
            sorted((rr.name.to_text().lower(), dns.rdatatype.to_text(rr.rdtype), item.to_text())
                   for rr in r.answer for item in rr))


def ttl_bound(ttls, rr):
    """The TTL no resolver may exceed for an answer RRset: the zone's, the
    wildcard's it was made from, or for a CNAME made from a DNAME, the
    DNAME's."""
    key = (rr.name.to_text().lower(), rr.rdtype)
    if key in ttls:
        return ttls[key]
    for i in range(1, len(rr.name.labels)):
        wild = ("*." + dns.name.Name(rr.name.labels[i:]).to_text().lower(), rr.rdtype)
        if wild in ttls:
            return ttls[wild]
    if rr.rdtype == dns.rdatatype.CNAME:
        for i in range(1, len(rr.name.labels)):
            parent = (dns.name.Name(rr.name.labels[i:]).to_text().lower(), dns.rdatatype.DNAME)
            if parent in ttls:
                return ttls[parent]
    return None


def serve_lame(sock):
    """An upward referral to the root for every question: the server is
    listed for the zone but does not serve it."""
    while True:
        try:
            data, peer = sock.recvfrom(65535)
            q = dns.message.from_wire(data)
        except OSError:
            return
        except Exception:
            continue
        r = dns.message.make_response(q)
        r.flags &= ~dns.flags.AA
        r.authority.append(dns.rrset.from_text(".", 86400, "IN", "NS", "a.root."))
        r.additional.append(dns.rrset.from_text("a.root.", 86400, "IN", "A", ROOT_ADDR))
        sock.sendto(r.to_wire(), peer)


def serve_noedns(sock):
    """A server from before EDNS: FORMERR, without OPT, to every query
    that carries one; the rest answered from its zone."""
    zones = {dns.name.from_text("noedns.test."):
             dns.zone.from_text(NOEDNS, "noedns.test.", relativize=False)}
    while True:
        try:
            data, peer = sock.recvfrom(65535)
            q = dns.message.from_wire(data)
        except OSError:
            return
        except Exception:
            continue
        if q.edns >= 0:
            r = dns.message.make_response(q)
            r.use_edns(False)
            r.set_rcode(dns.rcode.FORMERR)
        else:
            r = answer(zones, [], q)
        sock.sendto(r.to_wire(), peer)


def open_udp(addr):
    """A UDP socket on port 53 of addr. The silent server is one of these
    that nobody reads: questions to it go unanswered (a server behind a
    firewall that drops them); its TCP port is closed, so a resolver that
    tries TCP after the silence is refused at once."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    return s


def ask(addr, qname, qtype, timeout=10):
    """One question with recursion desired, again over TCP when truncated."""
    q = dns.message.make_query(qname, qtype, use_edns=0, payload=1232)
    r, _ = dns.query.udp_with_fallback(q, addr, port=53, timeout=timeout)
    return r


def recursing(addr):
    try:
        return ask(addr, "test.", "SOA", timeout=1).rcode() == dns.rcode.NOERROR
    except Exception:
        return False


def start_unbound(ns, tmp, hints):
    path = shutil.which("unbound", path="/usr/sbin:/usr/bin")
    if path is None:
        pytest.skip("unbound is not installed")
    d = tmp / "unbound"
    d.mkdir()
    # "test." is one of unbound's built-in local zones: turned off. And
    # unbound drops an answer that took longer than its discard-timeout
    # (1.9 s, when a stub would have asked again): a question that first
    # meets the silent server may take longer, and the test asks once.
    (d / "unbound.conf").write_text(f"""server:
    interface: {THEIRS_ADDR}
    port: 53
    do-ip6: no
    do-not-query-localhost: no
    qname-minimisation: no
    username: ""
    chroot: ""
    directory: "{d}"
    pidfile: "{d}/unbound.pid"
    use-syslog: no
    logfile: "{d}/unbound.log"
    root-hints: "{hints}"
    module-config: "iterator"
    discard-timeout: 0
    local-zone: "test." nodefault
remote-control:
    control-enable: no
""")
    return subprocess.Popen([*ns.prefix, path, "-d", "-c", str(d / "unbound.conf")])


def test_answers_match_an_independent_resolver(program, tmp_path):
    ns = Namespace()
    procs, ours, sockets = [], None, []
    try:
        procs += [start_nsd(tmp_path, ROOT_ADDR, 53, ".", ROOT, ns.prefix),
                  start_nsd(tmp_path, TLD_ADDR, 53, "test.", TLD, ns.prefix),
                  start_knot(tmp_path, LEAF_ADDR, 53, LEAVES, ns.prefix)]
        lame, noedns, silent = (ns.call(open_udp, a) for a in (LAME_ADDR, NOEDNS_ADDR,
                                                                SILENT_ADDR))
        sockets += [lame, noedns, silent]
        ns.thread(serve_lame, lame)
        ns.thread(serve_noedns, noedns)
        for addr, zone in [(ROOT_ADDR, "."), (TLD_ADDR, "test.")] + \
                [(LEAF_ADDR, z) for z, _ in LEAVES]:
            assert until(lambda: ns.call(answering, addr, 53, zone), 30), f"{zone} on {addr}"

        hints = tmp_path / "root.hint"
        hints.write_text(f".  3600000 NS a.root.\na.root. 3600000 A {ROOT_ADDR}\n")
        procs.append(start_unbound(ns, tmp_path, hints))
        conf = (f'options {{ directory "{tmp_path}"; pid-file "{tmp_path}/tarnsrv.pid"; '
                f'session-keyfile "{tmp_path}/session.key"; '
                f'listen-on port 53 {{ {OURS_ADDR}; }}; listen-on-v6 {{ none; }}; '
                'recursion yes; allow-recursion { any; }; dnssec-validation no; };\n'
                'zone "." { type hint; file "root.hint"; };\n')
        ours = Daemon("ip", tmp_path, conf, 53,
                      args=("netns", "exec", ns.name, str(program("tarnsrv")), "-g")).start()
        assert until(lambda: ns.call(recursing, THEIRS_ADDR), 30), "unbound"

        ttls, held = zone_data()
        mismatches = []
        for qname, qtype, rcode in CORPUS:
            try:
                theirs = ns.call(ask, THEIRS_ADDR, qname, qtype)
            except dns.exception.Timeout:
                mismatches.append(("unbound", qname, qtype, "no answer"))
                continue
            try:
                got = ns.call(ask, OURS_ADDR, qname, qtype)
            except dns.exception.Timeout:
                mismatches.append(("tarnsrv", qname, qtype, "no answer", content(theirs)))
                continue
            if content(theirs)[0] != rcode:
                mismatches.append(("unbound", qname, qtype, content(theirs)))
            if content(got) != content(theirs):
                mismatches.append(("tarnsrv", qname, qtype, content(got), content(theirs)))
                continue
            if rcode != "SERVFAIL":
                assert got.flags & dns.flags.RA, (qname, qtype)
            for who, r in (("tarnsrv", got), ("unbound", theirs)):
                for rr in r.answer:
                    bound = ttl_bound(ttls, rr)
                    assert bound is not None, (who, qname, qtype, rr.to_text())
                    assert rr.ttl <= bound, (who, qname, qtype, rr.to_text(), bound)
        assert not mismatches, "\n".join(map(str, mismatches)) + "\n" + ours.text()[-3000:]

        for qname in ANY_NAMES:
            for who, addr in (("tarnsrv", OURS_ADDR), ("unbound", THEIRS_ADDR)):
                rcode, records = content(ns.call(ask, addr, qname, "ANY"))
                assert rcode == "NOERROR" and records, (who, qname, rcode, records)
                assert set(records) <= held, (who, qname, set(records) - held)
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=30)
        if ours is not None:
            assert ours.stop() == 0
        for s in sockets:
            s.close()
        ns.close()
