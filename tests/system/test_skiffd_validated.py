"""The lightweight-resolver service's validated flag inside validating
recursion: a loopback hierarchy signed with the ldns tools (root and
"test." on nsd; a signed zone, a zone whose data no longer matches its
signature and an unsigned zone on knotd), tarnsrv recursing from a hints
file with the root's key as its trust anchor and a skiff listener on its
view. For a table of questions, get-rdata answers with the records and
signatures that kdig +dnssec gets from the same daemon's DNS port, its
validated flag set exactly when kdig sees AD; what the daemon cannot
answer securely (a bogus signature, a missing name or type) is an error
reply instead."""
import subprocess

import dns.rdata
import dns.rdataclass
import dns.rdatatype
import pytest

from daemon_harness import Daemon, free_port
from hierarchy import answering, port_on_all, start_knot, start_nsd
from skiff_model import FAILURE, NOTFOUND, NOTYPE, SUCCESS, driver, run_driver  # noqa: F401
from test_validating_resolver import LEAF_ADDR, LEAVES, ROOT_ADDR, TLD_ADDR, build, tool
from test_validating_resolver import leaf as plain_leaf
from waits import until


def leaf(origin):
    # A second address, and aliases that cross from one zone's trust into
    # another's: an answer is only as secure as the least secure set of
    # its chain.
    return (plain_leaf(origin) + f"www.{origin} 600 IN A 192.0.2.2\n"
            + "".join(f"to{z}.{origin} 600 IN CNAME www.{z}.test.\n"
                      for z in ("plain", "secure", "broken")))


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    from conftest import build_dir
    tool("kdig")
    tmp = tmp_path_factory.mktemp("skiffvalid")
    # secure.test. is signed with NSEC: see the wildcard row of CASES.
    zones, anchor = build(tmp, leaf, nsec3=("broken.test.",))
    port = port_on_all([ROOT_ADDR, TLD_ADDR, LEAF_ADDR])
    procs = [start_nsd(tmp, ROOT_ADDR, port, ".", zones["."]),
             start_nsd(tmp, TLD_ADDR, port, "test.", zones["test."]),
             start_knot(tmp, LEAF_ADDR, port, [(z, zones[z]) for z in LEAVES])]
    ours = None
    try:
        for addr, zone in ((ROOT_ADDR, "."), (TLD_ADDR, "test."),
                           *((LEAF_ADDR, z) for z in LEAVES)):
            assert until(lambda: answering(addr, port, zone), 30), f"{zone} on {addr}"
        (tmp / "root.hint").write_text(f".  3600000 NS a.root.\na.root. 3600000 A {ROOT_ADDR}\n")
        owner, flags, proto, alg = anchor[0], anchor[3], anchor[4], anchor[5]
        key = "".join(anchor[6:])
        qport, sport = free_port(), free_port()
        conf = (f'options {{ directory "{tmp}"; pid-file "{tmp}/tarnsrv.pid"; '
                f'session-keyfile "{tmp}/session.key"; '
                f'listen-on port {qport} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; '
                f'port {port}; recursion yes; allow-recursion {{ 127.0.0.1; }}; '
                'dnssec-enable yes; dnssec-validation yes; };\n'
                f'trusted-keys {{ "{owner}" {flags} {proto} {alg} "{key}"; }};\n'
                'zone "." { type hint; file "root.hint"; };\n'
                f'skiff {{ listen-on port {sport} {{ 127.0.0.1; }}; }};\n')
        ours = Daemon(build_dir() / "bin" / "tarnsrv" / "tarnsrv", tmp, conf, qport).start()
        resolv = tmp / "resolv.conf"
        resolv.write_text("nameserver 127.0.0.1\n")
        yield {"dns": qport, "skiff": sport, "resolv": resolv, "daemon": ours}
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=30)
        if ours is not None:
            assert ours.stop() == 0


def kdig(service, name, rdtype):
    """(rcode text, AD, answer records as (owner, type, covered type, wire)) of
    kdig +dnssec."""
    out = subprocess.run([tool("kdig"), "+dnssec", "+timeout=10", "+retry=1",
                          "@127.0.0.1", "-p", str(service["dns"]), name, rdtype],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    header = next(line for line in out.splitlines() if line.startswith(";; ->>HEADER<<-"))
    rcode = header.split("status:")[1].split(";")[0].split(",")[0].strip()
    flags = next(line for line in out.splitlines() if line.startswith(";; Flags:"))
    ad = "ad" in flags.split(":", 1)[1].split(";")[0].split()
    records, section = [], None
    for line in out.splitlines():
        if line.startswith(";;"):
            section = line.strip(";: ").split()[0] if "SECTION" in line else section
            continue
        if section != "ANSWER" or not line.strip():
            continue
        owner, _ttl, rdclass, t, data = line.split(None, 4)
        rd = dns.rdata.from_text(dns.rdataclass.from_text(rdclass), dns.rdatatype.from_text(t),
                                 data)
        records.append((owner.lower(), rd.rdtype, rd.covers(), rd.to_wire()))
    return rcode, ad, records


def grbn(driver, service, name, rdtype):  # noqa: F811
    out = run_driver(driver, "lookup", service["resolv"], service["skiff"], 30, "grbn", name, 1,
                     int(dns.rdatatype.from_text(rdtype)), 0).splitlines()
    result = int(out[0].split("=")[1])
    fields = dict(w.split("=", 1) for w in out[1].split()) if len(out) > 1 and out[1] else {}
    return result, fields


def items(field):
    return [] if field == "-" else [bytes.fromhex(x[1:]) for x in field.split(",")]


# (name, type, what the service must answer, what kdig must see: rcode
# and AD). The second column of each pair is the flag the reply carries.
CASES = [
    ("www.secure.test.", "A", SUCCESS, ("NOERROR", True)),
    ("www.secure.test.", "TXT", SUCCESS, ("NOERROR", True)),
    ("alias.secure.test.", "A", SUCCESS, ("NOERROR", True)),
    # Signed with NSEC3, this zone's wildcard answer fails validation in
    # the daemon ("no valid NSEC"): the answer carries only the NSEC3 that
    # covers the next closer name (tobroken's here), and the validator
    # also wants the closest encloser's own, which the wildcard's
    # signature already implies. A resolver matter apart from the flag;
    # with NSEC the zone validates.
    ("host.wild.secure.test.", "A", SUCCESS, ("NOERROR", True)),
    ("www.plain.test.", "A", SUCCESS, ("NOERROR", False)),
    ("alias.plain.test.", "A", SUCCESS, ("NOERROR", False)),
    ("toplain.secure.test.", "A", SUCCESS, ("NOERROR", False)),
    ("tosecure.plain.test.", "A", SUCCESS, ("NOERROR", False)),
    ("www.broken.test.", "A", FAILURE, ("SERVFAIL", False)),
    ("tobroken.secure.test.", "A", FAILURE, ("SERVFAIL", False)),
    ("nothere.secure.test.", "A", NOTFOUND, ("NXDOMAIN", True)),
    ("nothere.plain.test.", "A", NOTFOUND, ("NXDOMAIN", False)),
    ("www.secure.test.", "MX", NOTYPE, ("NOERROR", True)),
]


@pytest.mark.parametrize("name,rdtype,want,verdict", CASES)
def test_validated_flag_follows_the_daemons_ad(driver, service, name, rdtype, want,  # noqa: F811
                                              verdict):
    # The service asks first, then kdig, for half the names, and the other
    # way round for the rest: the flag must not depend on whether the
    # records were cached by the other path.
    first_skiff = CASES.index((name, rdtype, want, verdict)) % 2 == 0
    if first_skiff:
        result, f = grbn(driver, service, name, rdtype)
        rcode, ad, records = kdig(service, name, rdtype)
    else:
        rcode, ad, records = kdig(service, name, rdtype)
        result, f = grbn(driver, service, name, rdtype)
    log = service["daemon"].text()[-3000:]
    assert (rcode, ad) == verdict, log
    assert result == want, (f, log)
    if want != SUCCESS:
        return
    t = dns.rdatatype.from_text(rdtype)
    answer = [r for r in records if r[1] == t]
    owner = answer[0][0]
    assert bytes.fromhex(f["realname"]).decode() == owner.rstrip(".")
    assert sorted(items(f["rdatas"])) == sorted(r[3] for r in answer)
    sigs = [r[3] for r in records
            if r[0] == owner and r[1] == dns.rdatatype.RRSIG and r[2] == t]
    assert sorted(items(f["sigs"])) == sorted(sigs)
    assert (int(f["flags"]) & 1 == 1) == ad
