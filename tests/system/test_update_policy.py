"""Update policies against tarnsrv: TSIG identities granted and denied by
name, subdomain, wildcard and type; unsigned updates over UDP refused
under a policy; "local" with the daemon's session key (knsupdate reads the
key file); and SIG(0) with an RSA/SHA-256 KEY record made by ldns-keygen, signed here
with python3-cryptography (RFC 2931 section 3), accepted with the right
key and refused with a wrong one. A refused update changes nothing."""
import base64
import re
import struct
import subprocess
import time

import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from update_support import ZONE, rrset, send, send_wire, snapshot, start, update

POLICY = """update-policy {
    deny alpha name locked.example. ANY;
    grant alpha subdomain example. A AAAA;
    grant beta name host.example. TXT;
    grant gamma wildcard *.w.example. ANY;
};"""

# (key, owner, type, granted)
RULES = [
    ("alpha", "new", "A", True),
    ("alpha", "deep.down", "AAAA", True),
    ("alpha", "new", "TXT", False),           # type not granted
    ("alpha", "locked", "A", False),          # denied before the grant
    ("beta", "host", "TXT", True),
    ("beta", "other", "TXT", False),          # another name
    ("beta", "host", "A", False),
    ("gamma", "x.w", "MX", True),
    ("gamma", "w", "TXT", False),             # the wildcard's parent is not matched
]

DATA = {"A": "192.0.2.55", "AAAA": "2001:db8::55", "TXT": '"t"', "MX": "10 ns1.example."}


@pytest.fixture
def policy_zone(program, tmp_path):
    d = start(program, tmp_path, POLICY)
    yield d, tmp_path
    d.stop()


@pytest.mark.parametrize("key,owner,rdtype,granted", RULES,
                         ids=[f"{k}-{o}-{t}" for k, o, t, _ in RULES])
def test_policy_rules(policy_zone, key, owner, rdtype, granted):
    d, tmp = policy_zone
    before = snapshot(d, tmp)
    m = update(key=key)
    m.add(owner, 60, rdtype, DATA[rdtype])
    r = send(d, m)
    if granted:
        assert r.rcode() == dns.rcode.NOERROR
        assert rrset(d, f"{owner}.example.", rdtype) == {(60, DATA[rdtype])}
    else:
        assert r.rcode() == dns.rcode.REFUSED
        assert snapshot(d, tmp) == before
        assert "rejected by secure update" in d.text()


def test_unsigned_udp_refused_under_policy(policy_zone):
    d, tmp = policy_zone
    before = snapshot(d, tmp)
    m = update()
    m.add("new", 60, "A", "192.0.2.1")
    assert send(d, m, tcp=False).rcode() == dns.rcode.REFUSED
    assert snapshot(d, tmp) == before


def test_local_policy_with_session_key(program, tmp_path):
    d = start(program, tmp_path, "update-policy local;")
    try:
        keyfile = tmp_path / "session.key"
        text = keyfile.read_text()
        name = re.search(r'key "([^"]+)"', text).group(1)
        secret = re.search(r'secret "([^"]+)"', text).group(1)
        script = (f"server 127.0.0.1 {d.port}\nzone example.\n"
                  f"update add local.example. 60 A 192.0.2.77\nsend\n")
        r = subprocess.run(["knsupdate", "-y", f"hmac-sha256:{name}:{secret}"], input=script,
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert rrset(d, "local.example.", "A") == {(60, "192.0.2.77")}
        # Any other key is refused.
        before = snapshot(d, tmp_path)
        m = update(key="alpha")
        m.add("local2", 60, "A", "192.0.2.78")
        assert send(d, m).rcode() == dns.rcode.REFUSED
        assert snapshot(d, tmp_path) == before
    finally:
        d.stop()


# ---- SIG(0) ----

def ldns_key(tmp, owner):
    """An RSA/SHA-256 key pair from ldns-keygen: the KEY record text, the
    private key and the public key's base64 text."""
    base = subprocess.run(["ldns-keygen", "-a", "RSASHA256", "-b", "1024", owner], cwd=tmp,
                          check=True, capture_output=True, text=True).stdout.strip()
    pub = (tmp / f"{base}.key").read_text().split(";")[0].split()
    i = pub.index("DNSKEY")
    proto, alg, key = pub[i + 2], pub[i + 3], "".join(pub[i + 4:])
    fields = dict(re.findall(r"^(\w+): (\S+)$", (tmp / f"{base}.private").read_text(), re.M))
    num = {k: int.from_bytes(base64.b64decode(fields[k]), "big")
           for k in ("Modulus", "PublicExponent", "PrivateExponent", "Prime1", "Prime2",
                     "Exponent1", "Exponent2", "Coefficient")}
    private = rsa.RSAPrivateNumbers(
        num["Prime1"], num["Prime2"], num["PrivateExponent"], num["Exponent1"], num["Exponent2"],
        num["Coefficient"], rsa.RSAPublicNumbers(num["PublicExponent"], num["Modulus"])) \
        .private_key()
    return f"{owner} 300 IN KEY 512 {proto} {alg} {key}", private, key


def keytag(rdata):
    acc = 0
    for i, b in enumerate(rdata):
        acc += b if i & 1 else b << 8
    return (acc + (acc >> 16)) & 0xFFFF


def sig0_sign(wire, signer, private, keyrdata):
    """Appends a SIG(0) record (RFC 2931 section 3) to an unsigned message."""
    now = int(time.time())
    sig_fixed = struct.pack("!HBBIIIH", 0, 8, 0, 0, now + 300, now - 300, keytag(keyrdata))
    sig_fixed += dns.name.from_text(signer).canonicalize().to_wire()
    sigdata = sig_fixed + private.sign(sig_fixed + wire, padding.PKCS1v15(), hashes.SHA256())
    ar = struct.unpack("!H", wire[10:12])[0]
    out = wire[:10] + struct.pack("!H", ar + 1) + wire[12:]
    return out + b"\x00" + struct.pack("!HHIH", 24, 255, 0, len(sigdata)) + sigdata


def test_sig0(program, tmp_path):
    keyrr, private, keyb64 = ldns_key(tmp_path, "signer.example.")
    _, wrong, _ = ldns_key(tmp_path, "other.example.")
    d = start(program, tmp_path,
              "update-policy { grant signer.example. subdomain example. ANY; };",
              zone_text=ZONE + keyrr + "\n")
    try:
        keyrdata = struct.pack("!HBB", 512, 3, 8) + base64.b64decode(keyb64)

        def signed(owner, key):
            m = update()
            m.add(owner, 60, "A", "192.0.2.66")
            return sig0_sign(m.to_wire(), "signer.example.", key, keyrdata)

        r = send_wire(d, signed("sig0.example.", private))
        assert r.rcode() == dns.rcode.NOERROR
        assert rrset(d, "sig0.example.", "A") == {(60, "192.0.2.66")}

        before = snapshot(d, tmp_path)
        r = send_wire(d, signed("sig0bad.example.", wrong))
        assert r.rcode() != dns.rcode.NOERROR
        # One changed byte of a properly signed message breaks it too.
        good = bytearray(signed("sig0bad.example.", private))
        good[good.index(bytes([192, 0, 2, 66])) + 3] ^= 0x01
        r = send_wire(d, bytes(good))
        assert r.rcode() != dns.rcode.NOERROR
        assert snapshot(d, tmp_path) == before
    finally:
        d.stop()
