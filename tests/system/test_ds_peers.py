"""DS records built by our DS builder from DNSKEYs that ldns-keygen made, for
several algorithms, flags and owner spellings, equal what ldns-key2ds and
dnspython's dns.dnssec.make_ds build (RFC 4034 section 5.1.4, RFC 4509).
Digest type 4 (SHA-384) is computed by both peers; our builder computes only
types 1 and 2 and says so."""
import os
import pathlib
import shutil
import subprocess

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import pytest

KEYS = [
    # (algorithm, bits, owner, KSK)
    ("RSASHA256", 1024, "example.com", True),
    ("RSASHA256", 1024, "example.com", False),
    ("RSASHA1", 1024, "Sub.Example.COM", True),
    ("RSASHA512", 1024, "a.b.example", False),
    ("RSASHA1-NSEC3-SHA1", 1024, "nsec3.example", True),
    ("DSA", 1024, "dsa.example", True),
]


def make_keys(tmp_path):
    bases = []
    for alg, bits, owner, ksk in KEYS:
        args = ["ldns-keygen", "-a", alg, "-b", str(bits)] + (["-k"] if ksk else []) + [owner]
        out = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, check=True)
        bases.append(tmp_path / out.stdout.strip())
    return bases


def digest_of(text):
    fields = text.split()
    return int(fields[0]), int(fields[1]), int(fields[2]), "".join(fields[3:]).lower()


def ours(program, bases):
    env = dict(os.environ, TARN_DS_KEYS=":".join(str(b) for b in bases))
    out = subprocess.run([str(program("dns_ds_test")), "--gtest_filter=DsDriver.Build"],
                         env=env, capture_output=True, text=True, check=True).stdout
    built = {}
    for line in out.splitlines():
        if line.startswith("DS "):
            _, base, digest, rest = line.split(" ", 3)
            built[(base, int(digest))] = rest
    return built


@pytest.mark.skipif(shutil.which("ldns-keygen") is None, reason="ldns tools not installed")
def test_ds_equals_ldns_and_dnspython(program, tmp_path):
    bases = make_keys(tmp_path)
    built = ours(program, bases)
    assert len(built) == 3 * len(bases)
    for base in bases:
        keytext = pathlib.Path(str(base) + ".key").read_text().split(";")[0].split()
        owner = dns.name.from_text(keytext[0])
        data = keytext[keytext.index("DNSKEY") + 1:]
        dnskey = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.DNSKEY, " ".join(data))
        for digest, peername in ((1, "SHA1"), (2, "SHA256")):
            got = digest_of(built[(str(base), digest)])
            ldns = subprocess.run(["ldns-key2ds", "-n", "-f", f"-{digest}", str(base) + ".key"],
                                  capture_output=True, text=True, check=True).stdout.split()
            assert got == digest_of(" ".join(ldns[ldns.index("DS") + 1:])), (base, digest)
            peer = dns.dnssec.make_ds(owner, dnskey, peername, policy=dns.dnssec.allow_all_policy)
            assert got == (peer.key_tag, peer.algorithm, peer.digest_type, peer.digest.hex()), base
        # SHA-384: the peers compute it, our builder refuses it.
        assert built[(str(base), 4)] == "not implemented"
        assert len(dns.dnssec.make_ds(owner, dnskey, "SHA384",
                                      policy=dns.dnssec.allow_all_policy).digest) == 48
