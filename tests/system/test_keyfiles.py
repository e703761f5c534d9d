"""Key files against independent peers.

Key files that ldns-keygen makes for HMAC (TSIG) keys are read back by our
key layer (driver KeyfileDriver.Read) with the owner name, algorithm, key
tag and secret that ldns wrote; and the key tags in the names of the files
our key layer writes (driver KeyfileDriver.Write) agree with dnspython's
key tag of the DNSKEY record in those files (RFC 4034 appendix B).
"""
import base64
import os
import pathlib
import re
import shutil
import stat
import subprocess

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import pytest

LDNS_KEYGEN = shutil.which("ldns-keygen")

# ldns algorithm name -> the algorithm number ldns writes.
LDNS_ALGS = {
    "hmac-md5.sig-alg.reg.int": 157,
    "hmac-sha1": 158,
    "hmac-sha224": 162,
    "hmac-sha256": 159,
    "hmac-sha384": 164,
    "hmac-sha512": 165,
}

# ldns numbers HMAC-SHA1 and HMAC-SHA256 with its own private values; ours
# are 161 and 163, so those two files name an algorithm we do not know.
INTENDED_UNSUPPORTED = {158, 159}


def driver(program, test, env):
    out = subprocess.run([str(program("dns_keyfile_test")), f"--gtest_filter=KeyfileDriver.{test}"],
                         env=dict(os.environ, **env), capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def keygen(tmp_path, alg, owner, bits=None, ksk=False):
    cmd = [LDNS_KEYGEN, "-a", alg, "-r", "/dev/urandom"]
    if bits is not None:
        cmd += ["-b", str(bits)]
    if ksk:
        cmd.append("-k")
    cmd.append(owner)
    out = subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return tmp_path / out.stdout.strip()


def record_of(keyfile: pathlib.Path):
    """(owner, flags, algorithm, key bytes) of the single record line."""
    for line in keyfile.read_text().splitlines():
        if line.strip() and not line.startswith(";"):
            fields = line.split()
            owner = fields[0]
            idx = next(i for i, f in enumerate(fields) if f in ("KEY", "DNSKEY"))
            flags, _proto, alg = (int(x) for x in fields[idx + 1:idx + 4])
            data = base64.b64decode("".join(fields[idx + 4:]))
            return owner, flags, alg, data, " ".join(fields[idx + 1:])
    raise AssertionError(f"no record in {keyfile}")


@pytest.mark.skipif(LDNS_KEYGEN is None, reason="ldns-keygen is not installed")
def test_ldns_hmac_key_files_read_back(program, tmp_path):
    made = []
    for alg in LDNS_ALGS:
        for bits in (None, 8, 100, 160):
            for owner in ("example.", "Tsig-Key.Example.COM."):
                made.append(keygen(tmp_path, alg, owner, bits))
    made.append(keygen(tmp_path, "hmac-sha512", "ksk.example.", ksk=True))

    out = driver(program, "Read", {"TARN_KEYFILE_READ": ":".join(str(p) for p in made),
                                   "TARN_KEYFILE_TYPE": "KEY"})
    lines = {line.split()[1]: line.split()[2:] for line in out.splitlines()
             if line.startswith("KEYFILE ")}
    assert len(lines) == len(set(made))

    checked = 0
    for base in made:
        m = re.fullmatch(r"K(.*)\+(\d{3})\+(\d{5})", base.name)
        assert m, base.name
        alg, tag = int(m.group(2)), int(m.group(3))
        owner, flags, ralg, data, _ = record_of(pathlib.Path(str(base) + ".key"))
        assert ralg == alg
        got = lines[str(base)]
        if alg in INTENDED_UNSUPPORTED:
            assert " ".join(got) == "algorithm is unsupported", got
            continue
        assert got[0] == "ok", got
        gowner, galg, gtag, gsize, gflags, gdata = got[1:]
        assert dns.name.from_text(gowner) == dns.name.from_text(owner)
        assert dns.name.from_text(gowner) == dns.name.from_text(m.group(1))
        assert int(galg) == alg
        assert int(gtag) == tag, f"{base.name}: tag {gtag}"
        assert int(gflags) == flags
        assert base64.b64decode(gdata) == data
        assert int(gsize) == 8 * len(data)
        checked += 1
    assert checked >= 30


def test_our_key_file_tags_agree_with_dnspython(program, tmp_path):
    out = driver(program, "Write", {"TARN_KEYFILE_WRITE": str(tmp_path),
                                    "TARN_KEYFILE_OWNER": "Example.COM."})
    wrote = {}
    for line in out.splitlines():
        if line.startswith("WROTE "):
            _, base, alg, tag, size = line.split()
            wrote[base] = (int(alg), int(tag), int(size))  # a repeated tag: the last key wins
    assert len(wrote) >= 25

    for base, (alg, tag, size) in wrote.items():
        assert base == f"Kexample.com.+{alg:03d}+{tag:05d}"
        pub = tmp_path / (base + ".key")
        priv = tmp_path / (base + ".private")
        # Both files of a symmetric key hold the secret: owner-only.
        assert stat.S_IMODE(pub.stat().st_mode) == 0o600
        assert stat.S_IMODE(priv.stat().st_mode) == 0o600
        owner, flags, ralg, data, rdtext = record_of(pub)
        assert dns.name.from_text(owner) == dns.name.from_text("example.com.")
        assert (flags, ralg) == (0x0200, alg)
        rd = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.DNSKEY, rdtext)
        assert dns.dnssec.key_id(rd) == tag
        assert len(data) * 8 == size
        text = priv.read_text()
        assert text.startswith(f"Private-key-format: v1.3\nAlgorithm: {alg} (HMAC_")
        assert f"\nKey: {base64.b64encode(data).decode()}\n" in text
        assert "\nBits: AAA=\n" in text
