"""Validation inside recursion, end to end: a loopback hierarchy signed
with the ldns tools (root and "test." on nsd; a zone signed with NSEC3,
NSEC3 with opt-out or NSEC, a zone whose data no longer matches its
signature and an unsigned zone on knotd), tarnsrv recursing from a hints
file with the root's key as its trust anchor, and unbound given the same
anchor as the independent validator. For every question both agree on
rcode, AD and the answer."""
import shutil
import subprocess

import dns.dnssec
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from daemon_harness import Daemon, free_port
from hierarchy import answering, port_on_all, start_knot, start_nsd
from waits import until

ROOT_ADDR, TLD_ADDR, LEAF_ADDR = "127.0.0.21", "127.0.0.22", "127.0.0.23"
LEAVES = ("secure.test.", "broken.test.", "plain.test.")

ROOT = f""". 86400 IN SOA a.root. hostmaster.root. 1 1800 900 604800 300
. 86400 IN NS a.root.
a.root. 86400 IN A {ROOT_ADDR}
test. 86400 IN NS ns1.test.
ns1.test. 86400 IN A {TLD_ADDR}
"""

TLD = f"""test. 3600 IN SOA ns1.test. hostmaster.test. 1 1800 900 604800 300
test. 3600 IN NS ns1.test.
ns1.test. 3600 IN A {TLD_ADDR}
""" + "".join(f"{z} 3600 IN NS ns.{z}\nns.{z} 3600 IN A {LEAF_ADDR}\n" for z in LEAVES)


def leaf(origin):
    return (f"{origin} 600 IN SOA ns.{origin} hostmaster.{origin} 1 1800 900 604800 300\n"
            f"{origin} 600 IN NS ns.{origin}\n"
            f"ns.{origin} 600 IN A {LEAF_ADDR}\n"
            f"www.{origin} 600 IN A 192.0.2.1\n"
            f"www.{origin} 600 IN TXT \"hello\"\n"
            f"*.wild.{origin} 600 IN A 192.0.2.7\n"
            f"alias.{origin} 600 IN CNAME www.{origin}\n"
            f"gone.{origin} 600 IN CNAME nothere.{origin}\n"
            f"out.{origin} 600 IN CNAME www.plain.test.\n"
            f"a.ent.{origin} 600 IN A 192.0.2.8\n")


def tool(name):
    path = shutil.which(name, path="/usr/sbin:/usr/bin")
    if path is None:
        pytest.skip(f"{name} is not installed")
    return path


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, check=True, capture_output=True,
                          text=True).stdout.strip()


def sign(d, origin, text, nsec3=False, optout=False):
    """Signs a zone with a fresh KSK and ZSK; returns the signed text, the
    DS lines of its KSK and its KSK's DNSKEY line."""
    unsigned = d / f"{origin}zone"
    unsigned.write_text(text)
    ksk = run([tool("ldns-keygen"), "-a", "RSASHA256", "-b", "1024", "-k", origin], d)
    zsk = run([tool("ldns-keygen"), "-a", "RSASHA256", "-b", "1024", origin], d)
    args = [tool("ldns-signzone")]
    if nsec3:
        args += ["-n", "-t", "2", "-s", "beef"] + (["-p"] if optout else [])
    run(args + ["-f", str(d / f"{origin}signed"), str(unsigned), ksk, zsk], d)
    ds = run([tool("ldns-key2ds"), "-n", "-2", f"{ksk}.key"], d)
    key = (d / f"{ksk}.key").read_text().split(";")[0]  # the comment after the key goes
    return (d / f"{origin}signed").read_text(), ds + "\n", key


def break_signature(signed, owner):
    """The A record of owner changed after signing: its RRSIG no longer
    matches (what an attacker rewriting the answer would serve)."""
    out = []
    for line in signed.splitlines():
        f = line.split()
        if len(f) >= 5 and f[0] == owner and f[3] == "A":
            line = line.replace("192.0.2.1", "192.0.2.66")
        out.append(line)
    return "\n".join(out) + "\n"


def build(tmp, text=leaf, nsec3=("secure.test.", "broken.test."), optout=False):
    """The zones of the hierarchy, each leaf's data from text(origin) and
    the signed ones of nsec3 with NSEC3, and the root's key."""
    d = tmp / "keys"
    d.mkdir()
    zones, ds = {}, ""
    for origin in LEAVES:
        if origin == "plain.test.":
            zones[origin] = text(origin)
            continue
        signed, dsline, _ = sign(d, origin, text(origin), nsec3=origin in nsec3, optout=optout)
        if origin == "broken.test.":
            signed = break_signature(signed, f"www.{origin}")
        zones[origin], ds = signed, ds + dsline
    zones["test."], dsline, _ = sign(d, "test.", TLD + ds)
    zones["."], _, anchor = sign(d, ".", ROOT + dsline)
    return zones, anchor.split()


def ask(port, qname, qtype, cd=False):
    q = dns.message.make_query(qname, qtype, want_dnssec=True)
    q.flags |= dns.flags.AD
    if cd:
        q.flags |= dns.flags.CD
    return dns.query.udp(q, "127.0.0.1", port=port, timeout=15)


def verdict(r):
    """rcode, AD and the answer's records (signatures left out: which of
    them a resolver returns is not part of the verdict)."""
    return (dns.rcode.to_text(r.rcode()), bool(r.flags & dns.flags.AD),
            sorted((rr.name.to_text().lower(), dns.rdatatype.to_text(rr.rdtype), i.to_text())
                   for rr in r.answer if rr.rdtype != dns.rdatatype.RRSIG for i in rr))


# (name, type, checking disabled, what both must find: rcode and AD).
CASES = [
    ("www.secure.test.", "A", False, ("NOERROR", True)),
    ("www.secure.test.", "TXT", False, ("NOERROR", True)),
    ("alias.secure.test.", "A", False, ("NOERROR", True)),
    ("nothere.secure.test.", "A", False, ("NXDOMAIN", True)),
    ("www.secure.test.", "MX", False, ("NOERROR", True)),
    ("ent.secure.test.", "A", False, ("NOERROR", True)),     # an empty non-terminal
    ("gone.secure.test.", "A", False, ("NXDOMAIN", True)),   # alias to a missing name
    ("out.secure.test.", "A", False, ("NOERROR", False)),    # alias into an unsigned zone
    ("secure.test.", "DS", False, ("NOERROR", True)),
    ("plain.test.", "DS", False, ("NOERROR", True)),         # its absence proven by the parent
    ("www.broken.test.", "TXT", False, ("NOERROR", True)),   # the broken zone's sound data
    ("host.wild.secure.test.", "A", False, ("NOERROR", True)),
    ("www.plain.test.", "A", False, ("NOERROR", False)),
    ("nothere.plain.test.", "A", False, ("NXDOMAIN", False)),
    ("www.broken.test.", "A", False, ("SERVFAIL", False)),
    ("www.broken.test.", "A", True, ("NOERROR", False)),
]


def wildcard_names(signed, origin):
    """Names the wildcard "*.wild.<origin>" of a zone signed with NSEC3
    expands to, one and two labels below the wildcard's parent, whose next
    closer name's hash lies in a span other than that parent's own: their
    answers carry no NSEC3 of the closest encloser, only the cover."""
    links = [line.split() for line in signed.splitlines()]
    links = [f for f in links if len(f) >= 9 and f[3] == "NSEC3"]
    owners = sorted(f[0].split(".")[0].upper() for f in links)
    _alg, _flags, iterations, salt = links[0][4:8]
    salt = "" if salt == "-" else salt

    def hashed(name):
        return dns.dnssec.nsec3_hash(name, salt, int(iterations), 1)

    def span(h):
        return max((o for o in owners if o < h), default=owners[-1])

    parent = hashed(f"wild.{origin}")
    assert parent in owners
    for label in (chr(c) for c in range(ord("a"), ord("z") + 1)):
        h = hashed(f"{label}.wild.{origin}")
        if h not in owners and span(h) != parent:
            return [f"{label}.wild.{origin}", f"deeper.{label}.wild.{origin}"]
    pytest.fail("every name below the wildcard falls in its parent's span")


def start_unbound(tmp, port, upstream, anchor_file):
    d = tmp / "unbound"
    d.mkdir()
    # "test." is one of unbound's built-in local zones: turned off. And
    # unbound asks delegated servers on port 53 only: each zone of the
    # hierarchy is a stub pointing at its server's test port instead (the
    # root's stub stands for the hints file, which has no port), with the
    # same anchor, so validation walks the same chain.
    stubs = "".join(f'stub-zone:\n    name: "{z}"\n    stub-addr: {a}@{upstream}\n'
                    for z, a in ((".", ROOT_ADDR), ("test.", TLD_ADDR),
                                 *((z, LEAF_ADDR) for z in LEAVES)))
    conf = d / "unbound.conf"
    conf.write_text(f"""server:
    interface: 127.0.0.1
    port: {port}
    do-ip6: no
    do-not-query-localhost: no
    qname-minimisation: no
    username: ""
    chroot: ""
    directory: "{d}"
    pidfile: "{d}/unbound.pid"
    use-syslog: no
    logfile: "{d}/unbound.log"
    trust-anchor-file: "{anchor_file}"
    val-log-level: 2
    module-config: "validator iterator"
    local-zone: "test." nodefault
remote-control:
    control-enable: no
{stubs}""")
    return subprocess.Popen([tool("unbound"), "-d", "-c", str(conf)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# secure.test. signed with NSEC3 (as broken.test. always is), with NSEC3
# whose every span is opt-out, or with NSEC.
SIGNINGS = {"nsec3": (("secure.test.", "broken.test."), False),
            "nsec3-optout": (("secure.test.", "broken.test."), True),
            "nsec": (("broken.test.",), False)}
# Under opt-out, what secure.test. proves through a span that might hold an
# unsigned delegation (the missing name; the wildcard's next closer name)
# is insecure.
OPTOUT_INSECURE = {("nothere.secure.test.", "A"), ("host.wild.secure.test.", "A"),
                   ("gone.secure.test.", "A")}


@pytest.mark.parametrize("signing", SIGNINGS)
def test_verdicts_match_an_independent_validator(program, tmp_path, signing):
    nsec3, optout = SIGNINGS[signing]
    zones, anchor = build(tmp_path, nsec3=nsec3, optout=optout)
    port = port_on_all([ROOT_ADDR, TLD_ADDR, LEAF_ADDR])
    procs = [start_nsd(tmp_path, ROOT_ADDR, port, ".", zones["."]),
             start_nsd(tmp_path, TLD_ADDR, port, "test.", zones["test."]),
             start_knot(tmp_path, LEAF_ADDR, port, [(z, zones[z]) for z in LEAVES])]
    ours = None
    try:
        for addr, zone in ((ROOT_ADDR, "."), (TLD_ADDR, "test."),
                           *((LEAF_ADDR, z) for z in LEAVES)):
            assert until(lambda: answering(addr, port, zone), 30), f"{zone} on {addr}"
        hints = tmp_path / "root.hint"
        hints.write_text(f".  3600000 NS a.root.\na.root. 3600000 A {ROOT_ADDR}\n")
        anchor_file = tmp_path / "root.anchor"
        anchor_file.write_text(" ".join(anchor) + "\n")
        # The anchor as "name flags protocol algorithm key".
        owner, flags, proto, alg = anchor[0], anchor[3], anchor[4], anchor[5]
        key = "".join(anchor[6:])
        uport = free_port()
        procs.append(start_unbound(tmp_path, uport, port, anchor_file))
        qport = free_port()
        conf = (f'options {{ directory "{tmp_path}"; pid-file "{tmp_path}/tarnsrv.pid"; '
                f'session-keyfile "{tmp_path}/session.key"; '
                f'listen-on port {qport} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; '
                f'port {port}; recursion yes; allow-recursion {{ any; }}; '
                f'dnssec-enable yes; dnssec-validation yes; }};\n'
                f'trusted-keys {{ "{owner}" {flags} {proto} {alg} "{key}"; }};\n'
                'zone "." { type hint; file "root.hint"; };\n')
        ours = Daemon(program("tarnsrv"), tmp_path, conf, qport).start()
        assert until(lambda: answering_any(uport), 30), "unbound"

        # Answers from the wildcard one and two labels below its parent,
        # and its "no such type" answers (which with NSEC3 still need the
        # closest encloser's own record).
        if "secure.test." in nsec3:
            wild = wildcard_names(zones["secure.test."], "secure.test.")
        else:
            wild = ["a.wild.secure.test.", "deeper.a.wild.secure.test."]
        cases = [(q, t, cd, (rcode, ad and not (optout and (q, t) in OPTOUT_INSECURE)))
                 for q, t, cd, (rcode, ad) in CASES]
        cases += [(name, qtype, False, ("NOERROR", not optout))
                  for name in wild for qtype in ("A", "TXT")]
        mismatches = []
        for qname, qtype, cd, (rcode, ad) in cases:
            theirs = verdict(ask(uport, qname, qtype, cd))
            got = verdict(ask(qport, qname, qtype, cd))
            if theirs[:2] != (rcode, ad):
                mismatches.append(("unbound", qname, qtype, cd, theirs))
            if got != theirs:
                mismatches.append(("tarnsrv", qname, qtype, cd, got, theirs))
        assert not mismatches, "\n".join(map(str, mismatches)) + "\n" + ours.text()[-4000:]
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=30)
        if ours is not None:
            assert ours.stop() == 0


def answering_any(port):
    try:
        dns.query.udp(dns.message.make_query("a.root.", "A"), "127.0.0.1", port=port, timeout=2)
        return True
    except Exception:
        return False
