"""RRSIG records against dnspython: dns.dnssec.validate accepts every
signature our record-set signer makes (RSA and DSA keys from ldns-keygen),
and our verifier accepts every signature dnspython (RSA) or a hand-built
signer over dnspython's signed data (DSA) makes; one changed record or
signature byte is refused on both sides.

The driver is the PeerDriver case of dns_dnssec_test, which verifies a
zone's RRSIGs and signs its sets when given the environment below."""
import os
import shutil
import subprocess

import pytest

dns = pytest.importorskip("dns")
import dns.dnssec  # noqa: E402
import dns.name  # noqa: E402
import dns.rdata  # noqa: E402
import dns.rdataclass  # noqa: E402
import dns.rdatatype  # noqa: E402
import dns.rrset  # noqa: E402
import dns.zone  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import dsa, rsa  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature  # noqa: E402

ORIGIN = "example."
INCEPTION = 1081535779  # 2004-04-09 18:36:19 UTC
EXPIRATION = 1084127779  # 2004-05-09 18:36:19 UTC
NOW = (INCEPTION + EXPIRATION) / 2

ZONE = """$ORIGIN example.
$TTL 3600
@ SOA ns1 bugs.x.w 1081539377 3600 300 3600000 3600
@ NS ns1
@ NS ns2
@ MX 1 xx
a NS ns1.a
a DS 57855 5 1 B6DCD485719ADCA18E5F3D48A2331627FDD3636B
ns1 A 192.0.2.1
ns2 A 192.0.2.2
ai A 192.0.2.9
ai HINFO "KLH-10" "ITS"
ai AAAA 2001:db8::f00:baa9
*.w MX 1 ai
x.w MX 1 xx
x.w TXT "Mixed CASE" "text"
MiXeD.Case.example. CNAME XX.example.
xx A 192.0.2.10
xx A 192.0.2.11
xx AAAA 2001:db8::f00:baaa
"""


def drive(program, tmp_path, zonefile, key=None):
    """Runs the driver; returns (verify lines, signed RRSIG text or None)."""
    out = tmp_path / "verify.out"
    signed = tmp_path / "signed.out"
    env = dict(
        os.environ,
        TARN_DNSSEC_ZONE=str(zonefile),
        TARN_DNSSEC_ORIGIN=ORIGIN,
        TARN_DNSSEC_OUT=str(out),
    )
    if key is not None:
        env.update(
            TARN_DNSSEC_KEY=str(key),
            TARN_DNSSEC_SIGNED=str(signed),
            TARN_DNSSEC_INCEPTION=str(INCEPTION),
            TARN_DNSSEC_EXPIRATION=str(EXPIRATION),
        )
    proc = subprocess.run(
        [str(program("dns_dnssec_test")), "--gtest_filter=Dnssec.PeerDriver"],
        env=env, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "SKIPPED" not in proc.stdout
    lines = [line.split(" ", 3) for line in out.read_text().splitlines()]
    return lines, (signed.read_text() if key is not None else None)


def ldnskey(tmp_path, alg, bits):
    if shutil.which("ldns-keygen") is None:
        pytest.skip("ldns-keygen absent")
    base = subprocess.run(
        ["ldns-keygen", "-a", alg, "-b", str(bits), "example"],
        cwd=tmp_path, capture_output=True, text=True, check=True,
    ).stdout.strip()
    return tmp_path / base


def sets_of(text):
    zone = dns.zone.from_text(text, origin=ORIGIN, relativize=False, check_origin=False)
    return zone


@pytest.mark.parametrize("alg,bits", [("RSASHA256", 2048), ("RSASHA512", 1024),
                                      ("RSASHA1", 1024), ("DSA", 1024)])
def test_dnspython_validates_our_signatures(program, tmp_path, alg, bits):
    key = ldnskey(tmp_path, alg, bits)
    dnskey_line = (tmp_path / (key.name + ".key")).read_text()
    zonefile = tmp_path / "in.zone"
    zonefile.write_text(ZONE + dnskey_line)
    _, signed = drive(program, tmp_path, zonefile, key)

    zone = sets_of(ZONE + dnskey_line + signed)
    apex = dns.name.from_text(ORIGIN)
    keys = {apex: zone.find_rdataset(apex, dns.rdatatype.DNSKEY)}
    checked = 0
    for name, node in zone.nodes.items():
        for rds in node.rdatasets:
            if rds.rdtype == dns.rdatatype.RRSIG:
                continue
            sigs = node.find_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, rds.rdtype)
            assert len(sigs) == 1
            dns.dnssec.validate((name, rds), (name, sigs), keys, now=NOW,
                                policy=dns.dnssec.allow_all_policy)
            checked += 1
            # A changed record is refused.
            first = next(iter(rds))
            wire = bytearray(first.to_digestable())
            wire[-1] ^= 1
            try:
                bad = dns.rdata.from_wire(rds.rdclass, rds.rdtype, bytes(wire), 0, len(wire))
            except Exception:
                continue
            if bad == first:
                continue
            changed = dns.rdataset.from_rdata_list(rds.ttl, [bad] + list(rds)[1:])
            with pytest.raises(dns.dnssec.ValidationFailure):
                dns.dnssec.validate((name, changed), (name, sigs), keys, now=NOW,
                                    policy=dns.dnssec.allow_all_policy)
    assert checked >= 15


def dsa_sign(rrset_name, rds, private_key, dnskey, origin):
    """An RRSIG over the set by a DSA key: dnspython builds the signed
    data, the signature is RFC 2536's T, R, S."""
    rrsig = dns.rdtypes.ANY.RRSIG.RRSIG(
        dns.rdataclass.IN, dns.rdatatype.RRSIG, rds.rdtype, dnskey.algorithm,
        len(rrset_name) - 1 - (1 if rrset_name.is_wild() else 0), rds.ttl,
        EXPIRATION, INCEPTION, dns.dnssec.key_id(dnskey), origin, b"")
    data = dns.dnssec._make_rrsig_signature_data((rrset_name, rds), rrsig)
    der = private_key.sign(data, hashes.SHA1())
    r, s = decode_dss_signature(der)
    t = (private_key.key_size // 8 - 64) // 8
    sig = bytes([t]) + r.to_bytes(20, "big") + s.to_bytes(20, "big")
    return rrsig.replace(signature=sig)


@pytest.mark.parametrize("alg", ["RSASHA256", "RSASHA512", "RSASHA1", "DSA"])
def test_we_verify_dnspython_signatures(program, tmp_path, alg):
    import dns.rdtypes.ANY.RRSIG  # noqa: F401
    origin = dns.name.from_text(ORIGIN)
    if alg == "DSA":
        private = dsa.generate_private_key(key_size=1024)
    else:
        private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    algnum = dns.dnssec.Algorithm.from_text(alg)
    zone = sets_of(ZONE)
    if alg == "DSA":
        # dnspython does not make DSA DNSKEYs: the RFC 2536 form by hand.
        pub = private.public_key().public_numbers()
        t = (private.key_size // 8 - 64) // 8
        octets = 64 + t * 8
        keydata = (bytes([t]) + pub.parameter_numbers.q.to_bytes(20, "big")
                   + pub.parameter_numbers.p.to_bytes(octets, "big")
                   + pub.parameter_numbers.g.to_bytes(octets, "big")
                   + pub.y.to_bytes(octets, "big"))
        dnskey = dns.rdtypes.ANY.DNSKEY.DNSKEY(dns.rdataclass.IN, dns.rdatatype.DNSKEY,
                                               256, 3, algnum, keydata)
    else:
        dnskey = dns.dnssec.make_dnskey(private.public_key(), algnum)
    lines = [f"{ORIGIN} 3600 IN DNSKEY {dnskey.to_text()}"]
    damaged = []
    labels = {}
    for name, node in zone.nodes.items():
        for rds in list(node.rdatasets):
            if rds.rdtype == dns.rdatatype.NS and name != origin:
                continue  # a delegation: the child signs it, not this zone
            if alg == "DSA":
                rrsig = dsa_sign(name, rds, private, dnskey, origin)
            else:
                rrsig = dns.dnssec.sign((name, rds), private, origin, dnskey,
                                        inception=INCEPTION, expiration=EXPIRATION,
                                        policy=dns.dnssec.allow_all_policy)
            lines.append(f"{name} {rds.ttl} IN RRSIG {rrsig.to_text()}")
            labels[(name.to_text(omit_final_dot=True), int(rds.rdtype))] = rrsig.labels
            # The same signature with its last byte changed, over a copy of
            # the set under another owner the zone does not otherwise have.
            if rds.rdtype in (dns.rdatatype.A, dns.rdatatype.TXT, dns.rdatatype.MX):
                bad = bytearray(rrsig.signature)
                bad[-1] ^= 1
                damaged.append((name, rrsig.replace(signature=bytes(bad))))
    text = ZONE + "\n".join(lines) + "\n"
    zonefile = tmp_path / "signed.zone"
    zonefile.write_text(text)
    results, _ = drive(program, tmp_path, zonefile)
    assert len(results) == len(lines) - 1
    for owner, covers, tag, result in results:
        # dnspython's signer counts a leading "*" in the labels field, so its
        # wildcard signatures cover the literal owner; ours (and RFC 4034's)
        # do not, and are then reported as from a wildcard.
        wild = owner.startswith("*.") and labels[(owner, int(covers))] < owner.count(".") + 1
        assert result == ("from wildcard" if wild else "success"), (owner, covers, result)
        assert int(tag) == dns.dnssec.key_id(dnskey)

    # Damaged signatures: each alone in a zone of its own.
    for name, rrsig in damaged:
        node = zone.nodes[name]
        rds = node.find_rdataset(dns.rdataclass.IN, rrsig.type_covered)
        body = "\n".join(f"{name} {rds.ttl} IN {dns.rdatatype.to_text(rds.rdtype)} {r.to_text()}"
                         for r in rds)
        zf = tmp_path / "bad.zone"
        zf.write_text(f"{ORIGIN} 3600 IN SOA ns1 bugs 1 2 3 4 5\n{lines[0]}\n{body}\n"
                      f"{name} {rds.ttl} IN RRSIG {rrsig.to_text()}\n")
        results, _ = drive(program, tmp_path, zf)
        assert len(results) == 1
        assert results[0][3] == "RRSIG failed to verify", (name, results)
