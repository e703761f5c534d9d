"""Diffie-Hellman key negotiation against an independent client: Python
builds the TKEY query (its own key pair on the 1536-bit MODP group, whose
prime comes from openssl), signs it with dnspython's TSIG, and derives the
keying material of RFC 2930 section 4.1 with its own arithmetic from our
server's answer. Both ends must hold the same secret, and the answer's
TSIG must verify for dnspython."""
import base64
import hashlib
import os
import secrets
import struct
import subprocess

import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.tsig
import dns.tsigkeyring
import pytest

SIGNER = "python.example."


def modp1536():
    """The prime of the RFC 3526 1536-bit group, read from openssl's DER."""
    pem = subprocess.run(
        ["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:modp_1536"],
        check=True, capture_output=True, text=True).stdout
    der = base64.b64decode("".join(l for l in pem.splitlines() if not l.startswith("-----")))

    def read(buf, pos):
        tag, length = buf[pos], buf[pos + 1]
        pos += 2
        if length & 0x80:
            n = length & 0x7F
            length = int.from_bytes(buf[pos:pos + n], "big")
            pos += n
        return tag, buf[pos:pos + length], pos + length

    tag, body, _ = read(der, 0)
    assert tag == 0x30
    tag, prime, pos = read(body, 0)
    assert tag == 0x02
    tag, gen, _ = read(body, pos)
    assert int.from_bytes(gen, "big") == 2
    return int.from_bytes(prime, "big")


def wire_name(text):
    return dns.name.from_text(text).to_wire()


def generic(rdtype, data):
    return dns.rdata.from_text(dns.rdataclass.ANY, rdtype, r"\# %d %s" % (len(data), data.hex()))


def keying_material(shared, query_nonce, server_nonce):
    d = hashlib.md5(query_nonce + shared).digest() + hashlib.md5(server_nonce + shared).digest()
    if len(shared) <= 32:
        return bytes(a ^ b for a, b in zip(d, shared + bytes(32 - len(shared))))
    head = bytes(a ^ b for a, b in zip(shared[:32], d))
    return head + shared[32:]


@pytest.fixture(scope="module")
def prime():
    return modp1536()


def test_both_ends_derive_the_same_key(program, tmp_path, prime):
    signer_secret = secrets.token_bytes(32)
    keyring = dns.tsigkeyring.from_text({SIGNER: base64.b64encode(signer_secret).decode()})
    x = secrets.randbelow(prime - 3) + 2
    y = pow(2, x, prime)
    ybytes = y.to_bytes((y.bit_length() + 7) // 8, "big")
    # RFC 2539: well-known prime 3 (prime length 1), no generator, public value.
    key_rdata = struct.pack("!HBB", 0x0200, 3, 2) + struct.pack("!HBH", 1, 3, 0)
    key_rdata += struct.pack("!H", len(ybytes)) + ybytes
    nonce = secrets.token_bytes(24)
    now = int(__import__("time").time())
    tkey_rdata = wire_name("hmac-md5.sig-alg.reg.int.") + struct.pack(
        "!IIHHH", now, now + 3600, 2, 0, len(nonce)) + nonce + struct.pack("!H", 0)

    q = dns.message.make_query("host.example.", dns.rdatatype.TKEY, dns.rdataclass.ANY)
    tk = dns.rrset.RRset(dns.name.from_text("host.example."), dns.rdataclass.ANY,
                         dns.rdatatype.TKEY)
    tk.add(generic(dns.rdatatype.TKEY, tkey_rdata), 0)
    kr = dns.rrset.RRset(dns.name.from_text("client.example."), dns.rdataclass.ANY,
                         dns.rdatatype.KEY)
    kr.add(generic(dns.rdatatype.KEY, key_rdata), 0)
    q.additional.append(tk)
    q.additional.append(kr)
    q.use_tsig(keyring, keyname=SIGNER, algorithm=dns.tsig.HMAC_SHA256)
    (tmp_path / "query.wire").write_bytes(q.to_wire())
    (tmp_path / "signer.secret").write_text(signer_secret.hex())

    env = dict(os.environ, TKEY_DRIVER_DIR=str(tmp_path))
    run = subprocess.run([str(program("dns_tkey_test")), "--gtest_filter=Tkey.Driver"], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "SKIPPED" not in run.stdout

    reply = dns.message.from_wire((tmp_path / "reply.wire").read_bytes(), keyring=keyring,
                                  request_mac=q.mac)
    assert reply.had_tsig
    server_key = tkey = None
    for rrset in reply.answer:
        if rrset.rdtype == dns.rdatatype.KEY and rrset.name != dns.name.from_text("client.example."):
            server_key = rrset[0].to_digestable()
        if rrset.rdtype == dns.rdatatype.TKEY:
            tkey = rrset
    assert server_key is not None and tkey is not None
    assert str(tkey.name) == "host.example.tkey.example."
    # The server's public value: prime index 3, no generator.
    assert struct.unpack("!HBB", server_key[:4])[2] == 2
    plen, pnum, glen = struct.unpack("!HBH", server_key[4:9])
    assert (plen, pnum, glen) == (1, 3, 0)
    (ylen,) = struct.unpack("!H", server_key[9:11])
    ys = int.from_bytes(server_key[11:11 + ylen], "big")

    t = tkey[0]
    assert t.mode == 2 and t.error == 0
    assert (t.inception, t.expiration) == (now, now + 3600)
    assert len(t.key) == 16
    shared = pow(ys, x, prime).to_bytes(len(prime.to_bytes(192, "big")), "big")
    expect = keying_material(shared, nonce, t.key)
    assert len(expect) == 192
    # An HMAC key longer than the hash's 64-byte block is kept as its digest.
    assert (tmp_path / "secret.hex").read_text() == hashlib.md5(expect).hexdigest()
