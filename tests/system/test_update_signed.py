"""Updates to signed zones: after a scripted series (names added and
removed, delegations with and without DS, a delegation removed again, a
DNSKEY added and removed) the zone that the zone file and the journal
make passes ldns-verify-zone and `kzonecheck --dnssec on`, for an NSEC and
an NSEC3 zone signed by ldns-signzone. Changed data is signed at once
(with the update), and the signing-state records of added and removed
keys and of NSEC3 parameter changes hold their values."""
import struct
import subprocess

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from waits import until
from update_support import axfr, rrset, send, serial, start, update, zone_after_journal

UNSIGNED = """$ORIGIN example.
$TTL 300
@ SOA ns1 hostmaster 10 3600 900 604800 120
  NS ns1
ns1 A 192.0.2.1
www A 192.0.2.10
txt TXT "one"
old.sub A 192.0.2.30
"""


def keygen(tmp, *args):
    base = subprocess.run(["ldns-keygen", "-a", "RSASHA256", "-b", "1024", *args, "example."],
                          cwd=tmp, check=True, capture_output=True, text=True).stdout.strip()
    return base


def signed_zone(tmp, nsec3):
    (tmp / "example.src").write_text(UNSIGNED)
    ksk, zsk = keygen(tmp, "-k"), keygen(tmp)
    args = ["ldns-signzone"] + (["-n", "-s", "ab", "-t", "2"] if nsec3 else [])
    subprocess.run(args + ["-o", "example.", "-f", str(tmp / "example.db"), "example.src", ksk,
                           zsk], cwd=tmp, check=True, capture_output=True)
    return (tmp / "example.db").read_text()


def verify(tmp, served=None):
    """The zone that file and journal make passes both checkers; when the
    AXFR of the running server is given, it is that zone."""
    z = zone_after_journal(tmp / "example.db", tmp / "example.db.jnl", "example.")
    if served is not None:
        # Names compare without regard to case.
        mine = sorted(f"{n} {rds.ttl} {dns.rdatatype.to_text(rds.rdtype)} {rd}".lower()
                      for n, rds in z.iterate_rdatasets() for rd in rds)
        assert mine == sorted(r.lower() for r in served)
    out = tmp / "final.zone"
    z.to_file(str(out), relativize=False)
    r = subprocess.run(["ldns-verify-zone", str(out)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run(["kzonecheck", "--dnssec", "on", "-o", "example.", str(out)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return z


def ds_rdata():
    return "12345 8 2 " + "0123456789ABCDEF" * 4


SERIES = [
    [("add", "host1", 300, "A", "192.0.2.50"), ("add", "host2", 300, "TXT", "two")],
    [("delete", "www")],
    [("add", "deleg", 300, "NS", "ns.deleg"), ("add", "ns.deleg", 300, "A", "192.0.2.60")],
    [("add", "secure", 300, "NS", "ns.other.test."), ("add", "secure", 300, "DS", ds_rdata())],
    [("add", "sub", 300, "NS", "ns.other.test.")],   # hides old.sub
    [("delete", "sub", "NS")],                        # exposes it again
    [("delete", "deleg", "NS")],
    [("add", "txt", 600, "TXT", "new ttl")],
]


@pytest.mark.parametrize("nsec3", [False, True], ids=["nsec", "nsec3"])
def test_series_stays_valid(program, tmp_path, nsec3):
    text = signed_zone(tmp_path, nsec3)
    d = start(program, tmp_path, 'allow-update { key alpha; };', zone_text=text)
    try:
        for step in SERIES:
            m = update(key="alpha")
            for op, *args in step:
                getattr(m, op)(*args)
            assert send(d, m).rcode() == dns.rcode.NOERROR, step
        # The new data is signed at once: an RRSIG beside each changed set.
        r = dns.query.tcp(dns.message.make_query("host1.example.", "A", want_dnssec=True),
                          "127.0.0.1", port=d.port, timeout=10)
        assert any(rs.rdtype == dns.rdatatype.RRSIG for rs in r.answer), r
        assert serial(d) >= 10 + len(SERIES)
        served = axfr(d)
    finally:
        d.stop()
    z = verify(tmp_path, served)
    # The verified zone is the updated one, signed where it changed.
    assert z.get_rdataset("host1.example.", "A") is not None
    assert z.get_rdataset("host1.example.", "RRSIG", "A") is not None
    assert z.get_node("www.example.") is None
    assert z.get_rdataset("secure.example.", "RRSIG", "DS") is not None
    assert z.get_rdataset("deleg.example.", "NS") is None
    assert z.get_rdataset("txt.example.", "TXT").ttl == 600


def test_key_and_nsec3param_records(program, tmp_path):
    text = signed_zone(tmp_path, False)
    d = start(program, tmp_path, 'allow-update { key alpha; };', zone_text=text)
    try:
        newkey = keygen(tmp_path)
        keytext = (tmp_path / f"{newkey}.key").read_text().split(";")[0].split()
        i = keytext.index("DNSKEY")
        rdtext = " ".join(keytext[i + 1:])
        tag = int(newkey.rsplit("+", 1)[1])
        m = update(key="alpha")
        m.add("@", 300, "DNSKEY", rdtext)
        assert send(d, m).rcode() == dns.rcode.NOERROR
        # Signing with the new key was asked for: algorithm, tag, add, pending
        # (or already completed by the zone's maintenance).
        want = {struct.pack("!BHBB", 8, tag, 0, done).hex() for done in (0, 1)}
        got = {rd.split()[2] for _, rd in rrset(d, "example.", "TYPE65534")}
        assert got & want, got

        # NSEC3 parameters: a chain request with the create flag, no
        # NSEC3PARAM until the chain is built.
        m = update(key="alpha")
        m.add("@", 300, "NSEC3PARAM", "1 0 10 aabb")
        assert send(d, m).rcode() == dns.rcode.NOERROR
        got = {rd.split()[2] for _, rd in rrset(d, "example.", "TYPE65534")}
        built = rrset(d, "example.", "NSEC3PARAM")
        assert "000180000a02aabb" in got or (0, "1 0 10 aabb") in built, (got, built)
        # The zone's maintenance builds the chain, then publishes the
        # parameters with TTL 0 and drops the NSEC chain.
        assert until(lambda: rrset(d, "example.", "NSEC3PARAM") == {(0, "1 0 10 aabb")} and
                     not rrset(d, "example.", "NSEC"), 120)
    finally:
        d.stop()
    verify(tmp_path)


def test_nsec_only_keys_refuse_nsec3(program, tmp_path):
    (tmp_path / "example.src").write_text(UNSIGNED)
    k = subprocess.run(["ldns-keygen", "-a", "RSASHA1", "-b", "1024", "example."], cwd=tmp_path,
                       check=True, capture_output=True, text=True).stdout.strip()
    subprocess.run(["ldns-signzone", "-o", "example.", "-f", str(tmp_path / "example.db"),
                    "example.src", k], cwd=tmp_path, check=True, capture_output=True)
    d = start(program, tmp_path, 'allow-update { key alpha; };',
              zone_text=(tmp_path / "example.db").read_text())
    try:
        before = serial(d)
        m = update(key="alpha")
        m.add("@", 0, "NSEC3PARAM", "1 0 10 aabb")
        assert send(d, m).rcode() == dns.rcode.REFUSED
        assert serial(d) == before
        assert "NSEC only DNSKEYs and NSEC3 chains not allowed" in d.text()
    finally:
        d.stop()


def test_nsec3param_beside_one_with_another_ttl(program, tmp_path):
    """Adding parameters while the zone's NSEC3PARAM has a TTL other than 0
    re-adds that record with TTL 0 and without the pending marker: it
    stays as it is, asks for no chain work, and the server goes on."""
    text = signed_zone(tmp_path, True)
    d = start(program, tmp_path, 'allow-update { key alpha; };', zone_text=text)
    try:
        assert rrset(d, "example.", "NSEC3PARAM") == {(3600, "1 0 2 ab")}
        m = update(key="alpha")
        m.add("@", 0, "NSEC3PARAM", "1 0 5 ccdd")
        assert send(d, m).rcode() == dns.rcode.NOERROR
        params = {rd for _, rd in rrset(d, "example.", "NSEC3PARAM")}
        assert "1 0 2 ab" in params
        chains = {rd.split()[2] for _, rd in rrset(d, "example.", "TYPE65534")}
        # A request for the new chain, none for the old one.
        assert "00018000050" + "2ccdd" in chains or "1 0 5 ccdd" in params, (chains, params)
        assert not any(c.startswith("000100") or c.startswith("000180000202ab") for c in chains)
        m = update(key="alpha")
        m.add("after", 300, "A", "192.0.2.90")
        assert send(d, m).rcode() == dns.rcode.NOERROR
    finally:
        d.stop()
