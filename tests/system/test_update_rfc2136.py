"""Dynamic update (RFC 2136) against tarnsrv with dnspython: one table of
outcomes (each prerequisite form passing and failing, the update-section
checks, the refusals), what each accepted update does to the zone and its
serial, and that a refused or failed update changes nothing: not the
serial, not the journal's bytes, not one answer."""
import subprocess

import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import pytest

from update_support import KEYS, raw_update, rrset, send, send_wire, serial, snapshot, start, update
from waits import until


def build(ops, zone="example.", key="alpha"):
    """ops: a list of (method, args) applied to an UpdateMessage."""
    m = update(zone, key)
    for method, *args in ops:
        getattr(m, method)(*args)
    return m


# (id, ops, rcode); every case that is not NOERROR must change nothing.
OUTCOMES = [
    ("prereq-ttl-not-zero", ("raw", [("www.example.", "A", "IN", 1, "192.0.2.10")], []),
     dns.rcode.FORMERR),
    ("prereq-ttl-before-zone", ("raw", [("www.other.", "A", "IN", 1, "192.0.2.10")], []),
     dns.rcode.FORMERR),
    ("prereq-bad-class", ("raw", [("www.example.", "A", "CH", 0, None)], []),
     dns.rcode.FORMERR),
    ("class-none-prereq-with-data", ("raw", [("www.example.", "A", "NONE", 0, "192.0.2.1")], []),
     dns.rcode.FORMERR),
    ("prereq-out-of-zone", [("present", "www.other.")], dns.rcode.NOTZONE),
    ("name-in-use-fails", [("present", "nothere"), ("add", "z", 60, "A", "192.0.2.99")],
     dns.rcode.NXDOMAIN),
    # An empty non-terminal is not a name in use.
    ("name-in-use-ent", [("present", "ent"), ("add", "z", 60, "A", "192.0.2.99")],
     dns.rcode.NXDOMAIN),
    ("name-not-in-use-fails", [("absent", "www"), ("add", "z", 60, "A", "192.0.2.99")],
     dns.rcode.YXDOMAIN),
    ("rrset-exists-fails", [("present", "www", "MX"), ("add", "z", 60, "A", "192.0.2.99")],
     dns.rcode.NXRRSET),
    ("rrset-absent-fails", [("absent", "www", "A"), ("add", "z", 60, "A", "192.0.2.99")],
     dns.rcode.YXRRSET),
    ("value-dependent-missing-one",
     [("present", "www", "A", "192.0.2.10"), ("add", "z", 60, "A", "192.0.2.99")],
     dns.rcode.NXRRSET),
    ("value-dependent-extra",
     [("present", "www", "A", "192.0.2.10", "192.0.2.11", "192.0.2.12"),
      ("add", "z", 60, "A", "192.0.2.99")], dns.rcode.NXRRSET),
    ("class-any-prereq-with-data", ("raw", [("www.example.", "A", "ANY", 0, "192.0.2.1")], []),
     dns.rcode.FORMERR),
    ("value-dependent-any", ("raw", [("www.example.", "ANY", "IN", 0, None)], []),
     dns.rcode.NXRRSET),
    ("update-out-of-zone", [("add", "www.other.", 60, "A", "192.0.2.1")], dns.rcode.NOTZONE),
    ("meta-type-add", ("raw", [], [("www.example.", "ANY", "IN", 60, None)]), dns.rcode.FORMERR),
    ("class-any-delete-ttl", ("raw", [], [("www.example.", "A", "ANY", 60, None)]),
     dns.rcode.FORMERR),
    ("class-any-delete-data", ("raw", [], [("www.example.", "A", "ANY", 0, "192.0.2.1")]),
     dns.rcode.FORMERR),
    ("class-none-meta", ("raw", [], [("www.example.", "ANY", "NONE", 0, None)]),
     dns.rcode.FORMERR),
    ("update-bad-class", ("raw", [], [("www.example.", "A", "CH", 0, None)]), dns.rcode.FORMERR),
    ("explicit-nsec", [("add", "www", 60, "NSEC", "example. A")], dns.rcode.REFUSED),
    ("explicit-rrsig-below-apex",
     [("add", "www", 60, "RRSIG", "A 8 2 300 20300101000000 20200101000000 1 example. AAAA")],
     dns.rcode.REFUSED),
    # Passing prerequisites of every form.
    ("all-prereqs-pass",
     [("present", "www"), ("absent", "nothere"), ("present", "www", "A"),
      ("absent", "www", "MX"), ("present", "www", "A", "192.0.2.11", "192.0.2.10"),
      ("add", "z", 60, "A", "192.0.2.99")], dns.rcode.NOERROR),
]


@pytest.fixture
def zone(program, tmp_path):
    d = start(program, tmp_path, 'allow-update { key alpha; 127.0.0.1; };')
    yield d, tmp_path
    d.stop()


@pytest.mark.parametrize("ops,rcode", [c[1:] for c in OUTCOMES], ids=[c[0] for c in OUTCOMES])
def test_outcome(zone, ops, rcode):
    d, tmp = zone
    before = snapshot(d, tmp)
    if ops[0] == "raw":
        r = send_wire(d, raw_update("example.", *ops[1:]))
    else:
        r = send(d, build(ops))
    assert r.rcode() == rcode, r
    if rcode != dns.rcode.NOERROR:
        assert snapshot(d, tmp) == before
    else:
        assert serial(d) == before[0] + 1
        assert rrset(d, "z.example.", "A") == {(60, "192.0.2.99")}


def test_not_auth(zone):
    d, tmp = zone
    before = snapshot(d, tmp)
    for z in ("other.", "www.example."):  # unknown zone; a name inside the zone
        assert send(d, build([("add", "x." + z, 60, "A", "192.0.2.1")], zone=z)).rcode() == \
            dns.rcode.NOTAUTH
    assert snapshot(d, tmp) == before
    assert "not authoritative for update zone" in d.text()


def test_serial_rules(zone):
    d, _ = zone
    assert serial(d) == 10
    # A set serial that is greater is kept.
    soa = "ns1.example. hostmaster.example. 50 3600 900 604800 120"
    assert send(d, build([("replace", "@", 300, "SOA", soa)])).rcode() == dns.rcode.NOERROR
    assert serial(d) == 50
    # A lower one is ignored; the update still counts one up.
    soa = "ns1.example. hostmaster.example. 20 3600 900 604800 120"
    assert send(d, build([("add", "@", 300, "SOA", soa), ("add", "y", 60, "A", "192.0.2.7")])) \
        .rcode() == dns.rcode.NOERROR
    assert serial(d) == 51
    # A redundant request changes nothing and says so.
    jnl = (d.workdir / "example.db.jnl").read_bytes()
    assert send(d, build([("add", "y", 60, "A", "192.0.2.7"), ("delete", "gone", "A")])).rcode() \
        == dns.rcode.NOERROR
    assert serial(d) == 51
    assert (d.workdir / "example.db.jnl").read_bytes() == jnl


def test_rules_of_the_update_section(zone):
    d, _ = zone
    ops = [
        ("add", "alias", 60, "A", "192.0.2.5"),       # beside a CNAME: ignored
        ("add", "www", 60, "CNAME", "ns1"),           # CNAME beside data: ignored
        ("add", "other", 60, "SOA", "a. b. 1 2 3 4 5"),  # a second SOA: ignored
        ("delete", "@", "NS"),                        # all apex NS: ignored
        ("delete", "@", "NS", "ns2"),                 # one NS: applied
        ("delete", "@", "NS", "ns1"),                 # the last one: ignored
        ("add", "txt", 30, "TXT", "two"),             # the rrset takes the new TTL
        ("add", "@", 3600, "NSEC3PARAM", "1 0 5 aabb"),
    ]
    assert send(d, build(ops)).rcode() == dns.rcode.NOERROR
    assert rrset(d, "alias.example.", "CNAME") == {(300, "www.example.")}
    assert rrset(d, "www.example.", "A") == {(300, "192.0.2.10"), (300, "192.0.2.11")}
    assert rrset(d, "other.example.", "SOA") == set()
    assert rrset(d, "example.", "NS") == {(300, "ns1.example.")}
    assert rrset(d, "txt.example.", "TXT") == {(30, '"one"'), (30, '"two"')}
    assert "attempt to add CNAME alongside non-CNAME ignored" in d.text()
    assert "attempt to add non-CNAME alongside CNAME ignored" in d.text()
    assert "attempt to delete last NS ignored" in d.text()
    # Without DNSKEY records the zone keeps no NSEC3 chain: the parameters
    # never become an NSEC3PARAM, and the update turns their creation
    # request into a removal request (flags REMOVE|NONSEC), which the zone's
    # maintenance carries out after the update has been answered. Until then
    # that request may still be seen; a creation request never.
    assert rrset(d, "example.", "NSEC3PARAM") == set()
    removal = "000150000502aabb"
    assert {rd.split()[2] for _, rd in rrset(d, "example.", "TYPE65534")} <= {removal}
    assert until(lambda: rrset(d, "example.", "TYPE65534") == set(), 60)
    assert "zone_addnsec3chain(1,REMOVE|NONSEC,5,AABB)" in d.text()
    assert rrset(d, "example.", "NSEC3PARAM") == set()
    # Deleting a name's rrsets spares nothing below the apex but DNSSEC data.
    assert send(d, build([("delete", "www")])).rcode() == dns.rcode.NOERROR
    assert rrset(d, "www.example.", "A") == set()


def test_refusals_change_nothing(program, tmp_path):
    d = start(program, tmp_path, 'allow-update { key alpha; };')
    try:
        before = snapshot(d, tmp_path)
        ops = [("add", "z", 60, "A", "192.0.2.99")]
        assert send(d, build(ops, key="beta")).rcode() == dns.rcode.REFUSED
        assert send(d, build(ops, key=None)).rcode() == dns.rcode.REFUSED
        assert snapshot(d, tmp_path) == before
    finally:
        d.stop()


def test_no_update_permission(program, tmp_path):
    d = start(program, tmp_path, '')
    try:
        before = snapshot(d, tmp_path)
        assert send(d, build([("add", "z", 60, "A", "192.0.2.99")])).rcode() == dns.rcode.REFUSED
        assert snapshot(d, tmp_path) == before
        assert "update 'example/IN' denied" in d.text()
    finally:
        d.stop()


def test_query_acl_limits_update(program, tmp_path):
    d = start(program, tmp_path, 'allow-update { key alpha; }; allow-query { key beta; };')
    try:
        r = send(d, build([("add", "z", 60, "A", "192.0.2.99")]))
        assert r.rcode() == dns.rcode.REFUSED
        assert "denied due to allow-query" in d.text()
    finally:
        d.stop()


# The same outcomes through knsupdate: (commands, the rcode knsupdate
# reports, or None for success).
KNSUPDATE = [
    (["prereq nxdomain www.example.", "update add k1.example. 60 A 192.0.2.1"], "YXDOMAIN"),
    (["prereq yxdomain nothere.example.", "update add k2.example. 60 A 192.0.2.1"], "NXDOMAIN"),
    (["prereq nxrrset www.example. A", "update add k3.example. 60 A 192.0.2.1"], "YXRRSET"),
    (["prereq yxrrset www.example. MX", "update add k4.example. 60 A 192.0.2.1"], "NXRRSET"),
    (["prereq yxrrset www.example. A 192.0.2.10", "update add k5.example. 60 A 192.0.2.1"],
     "NXRRSET"),
    (["prereq yxrrset www.example. A 192.0.2.10", "prereq yxrrset www.example. A 192.0.2.11",
      "update add k6.example. 60 A 192.0.2.1"], None),
    (["update delete www.example. A 192.0.2.10", "update add k7.example. 60 TXT k"], None),
]


@pytest.mark.parametrize("commands,rcode", KNSUPDATE, ids=[f"knsupdate-{i}" for i in
                                                          range(len(KNSUPDATE))])
def test_knsupdate_outcomes(zone, commands, rcode):
    d, tmp = zone
    before = snapshot(d, tmp)
    script = "\n".join([f"server 127.0.0.1 {d.port}", "zone example."] + commands + ["send", ""])
    r = subprocess.run(["knsupdate", "-y", f"hmac-sha256:alpha:{KEYS['alpha']}"], input=script,
                       capture_output=True, text=True, timeout=60)
    if rcode is None:
        assert r.returncode == 0, r.stderr
        assert serial(d) == before[0] + 1
    else:
        assert r.returncode != 0 and rcode in r.stderr, r.stderr
        assert snapshot(d, tmp) == before


def test_change_shows_in_ixfr(zone):
    d, _ = zone
    m = build([("add", "z", 60, "A", "192.0.2.99"), ("delete", "www", "A", "192.0.2.10")])
    assert send(d, m).rcode() == dns.rcode.NOERROR
    r = subprocess.run(["kdig", "+tcp", "+noall", "+answer", "-p", str(d.port), "@127.0.0.1",
                        "IXFR=10", "example."], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = [line.split() for line in r.stdout.splitlines() if line and not line.startswith(";")]
    # new SOA, old SOA, deletions, new SOA, additions, new SOA (RFC 1995)
    soas = [int(f[6]) for f in lines if f[3] == "SOA"]
    assert soas == [11, 10, 11, 11], r.stdout
    deleted = lines[lines.index(next(f for f in lines if f[3] == "SOA" and f[6] == "10")) + 1:]
    assert ["www.example.", "300", "IN", "A", "192.0.2.10"] in deleted[:deleted.index(
        next(f for f in deleted if f[3] == "SOA"))]
    assert ["z.example.", "60", "IN", "A", "192.0.2.99"] in lines


# (zone options, MX target, rcode, log text)
MX_CHECKS = [
    ("check-mx fail;", "192.0.2.1.", dns.rcode.REFUSED, "MX is an address"),
    ("check-mx warn;", "192.0.2.1.", dns.rcode.NOERROR, "/MX: warning: '192.0.2.1': MX is an address"),
    ("check-integrity yes;", "noaddr.example.", dns.rcode.REFUSED,
     "has no address records (A or AAAA)"),
    ("check-integrity yes;", "alias.example.", dns.rcode.REFUSED, "is a CNAME (illegal)"),
    ("check-integrity yes;", "ns1.example.", dns.rcode.NOERROR, None),
]


@pytest.mark.parametrize("options,target,rcode,text", MX_CHECKS,
                         ids=[f"{o.split()[0]}-{t}" for o, t, _, _ in MX_CHECKS])
def test_mx_checks(program, tmp_path, options, target, rcode, text):
    d = start(program, tmp_path, f"allow-update {{ key alpha; }}; {options}")
    try:
        before = snapshot(d, tmp_path)
        assert send(d, build([("add", "mail", 60, "MX", f"10 {target}")])).rcode() == rcode
        if rcode == dns.rcode.NOERROR:
            assert rrset(d, "mail.example.", "MX") == {(60, f"10 {target}")}
        else:
            assert snapshot(d, tmp_path) == before
        if text is not None:
            assert text in d.text()
    finally:
        d.stop()
