"""The DNSSEC key tools against independent peers: keys made by forger sign
with ldns-signzone and verify; key tags agree with dnspython, also after
revocation; DS records agree with ldns-key2ds and the RFC examples; NSEC3
hashes agree with RFC 5155 and ldns-nsec3-hash; key timing round trips and
survives failed rewrites; a SoftHSM2 token key becomes key files."""
import base64
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import time

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import pytest

from conftest import build_dir

LDNS_TOOLS = ("ldns-keygen", "ldns-key2ds", "ldns-signzone", "ldns-verify-zone", "ldns-nsec3-hash")


def tool(name: str) -> pathlib.Path:
    for sub in ("bin/dnssec", "bin/tools"):
        p = build_dir() / sub / name
        if p.is_file() and os.access(p, os.X_OK):
            return p
    pytest.fail(f"program {name} is not built in {build_dir()}")


def need(*peers):
    for p in peers:
        if shutil.which(p) is None:
            pytest.skip(f"{p} is not installed")


def run(args, cwd=None, env=None, check=None, preexec_fn=None):
    """Runs a program; check=0 asserts success, check=N asserts that status."""
    r = subprocess.run([str(a) for a in args], cwd=cwd, env=env, capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=120, preexec_fn=preexec_fn)
    if check is not None:
        assert r.returncode == check, f"{args}: status {r.returncode}\n{r.stdout}\n{r.stderr}"
    # A sanitizer report fails the run whatever the status.
    assert "Sanitizer" not in r.stderr, r.stderr
    return r


def forge(d, *args, env=None):
    """forger in directory d; returns the base name it printed."""
    r = run([tool("forger"), "-K", d, *args], env=env, check=0)
    # Standard input is not a terminal: no progress characters.
    assert "Generating key pair" not in r.stderr
    base = r.stdout.strip()
    assert re.fullmatch(r"K[^/]+\+\d{3}\+\d{5}", base), r.stdout
    return base


def dnskey_of(keyfile: pathlib.Path):
    """(owner, DNSKEY rdata) of the record line of a public key file."""
    for line in keyfile.read_text().splitlines():
        if line.startswith(";") or not line.strip():
            continue
        owner, _cls, rtype, rest = line.split(None, 3)
        # KEY data has the DNSKEY layout (RFC 2535, RFC 4034).
        rdata = dns.rdata.from_text("IN", "DNSKEY", rest)
        return owner, rtype, rdata
    pytest.fail(f"no record in {keyfile}")


def tag_of(base: str) -> int:
    return int(base.rsplit("+", 1)[1])


def keytag(wire: bytes) -> int:
    """RFC 4034 appendix B."""
    ac = sum(b << 8 if i % 2 == 0 else b for i, b in enumerate(wire))
    return (ac + (ac >> 16)) & 0xFFFF


def retag(d, base, tag):
    """Rewrites the RSA key pair `base` in d (removed) into a pair whose tag
    is `tag`, by changing the modulus's last 16 bits in both files; returns
    the new base name. The key no longer signs, but it reads and collides."""
    pubfile, privfile = d / f"{base}.key", d / f"{base}.private"
    owner, rtype, rdata = dnskey_of(pubfile)
    wire = rdata.to_wire()
    for low in range(65536):
        new = wire[:-2] + low.to_bytes(2, "big")
        if keytag(new) == tag:
            break
    key64 = base64.b64encode(new[4:]).decode()
    modulus = base64.b64decode(re.search(r"^Modulus: (\S+)$", privfile.read_text(), re.M).group(1))
    newmod = base64.b64encode(modulus[:-2] + new[-2:]).decode()
    newbase = base.rsplit("+", 1)[0] + "+%05d" % tag
    (d / f"{newbase}.key").write_text(f"{owner} IN {rtype} {rdata.flags} 3 {rdata.algorithm} {key64}\n")
    text = re.sub(r"^Modulus: \S+$", f"Modulus: {newmod}", privfile.read_text(), flags=re.M)
    (d / f"{newbase}.private").write_text(text)
    (d / f"{newbase}.private").chmod(0o600)
    pubfile.unlink()
    privfile.unlink()
    return newbase


def times_of(d, base):
    """The key's times as stamper prints them with -u: {field: value or None}."""
    r = run([tool("stamper"), "-K", d, "-u", "-p", "all", base], check=0)
    out = {}
    for line in r.stdout.splitlines():
        field, value = line.split(": ")
        out[field] = None if value == "UNSET" else int(value)
    return out


ZONE = """$TTL 3600
@ IN SOA ns1 hostmaster 2026010101 7200 3600 1209600 3600
@ IN NS ns1
ns1 IN A 192.0.2.1
www IN A 192.0.2.2
mail IN MX 10 www
sub IN NS ns.sub
ns.sub IN A 192.0.2.3
"""


# ---- forger ----


@pytest.mark.parametrize("alg,bits", [("RSASHA256", 1024), ("RSASHA1", 1024), ("NSEC3RSASHA1", 1024),
                                      ("RSASHA512", 1024)])
def test_forger_keys_sign_with_ldns_signzone_and_verify(tmp_path, alg, bits):
    need("ldns-signzone", "ldns-verify-zone")
    zsk = forge(tmp_path, "-a", alg, "-b", bits, "example.com")
    ksk = forge(tmp_path, "-a", alg, "-b", bits, "-f", "KSK", "example.com")
    (tmp_path / "example.com.zone").write_text(ZONE)
    run(["ldns-signzone", "-o", "example.com.", "example.com.zone", zsk, ksk], cwd=tmp_path, check=0)
    signed = (tmp_path / "example.com.zone.signed").read_text()
    for base in (zsk, ksk):
        assert f" {tag_of(base)} example.com." in signed
    run(["ldns-verify-zone", "example.com.zone.signed"], cwd=tmp_path, check=0)


@pytest.mark.parametrize("args", [
    ["-a", "RSASHA256", "-b", "1024"],
    ["-a", "RSASHA256", "-b", "1024", "-f", "KSK"],
    ["-a", "RSAMD5", "-b", "512"],
    ["-a", "DSA", "-b", "512"],
    ["-a", "NSEC3DSA", "-b", "512", "-3"],
    ["-3"],
    [],
])
def test_forger_tag_in_file_name_is_dnspython_key_id(tmp_path, args):
    base = forge(tmp_path, *args, "example.com")
    owner, _rtype, rdata = dnskey_of(tmp_path / f"{base}.key")
    assert owner == "example.com."
    assert dns.dnssec.key_id(rdata) == tag_of(base)
    assert rdata.algorithm == int(base.split("+")[1])
    assert (tmp_path / f"{base}.private").is_file()


def test_forger_defaults_and_algorithm_choice(tmp_path):
    for args, alg, flags, bits in ((["-f", "KSK"], 5, 257, 2048), ([], 5, 256, 1024),
                                   (["-3"], 7, 256, 1024), (["-n", "other", "-f", "KSK"], 5, 0, 2048)):
        base = forge(tmp_path, *args, "example.com")
        _, _rtype, rdata = dnskey_of(tmp_path / f"{base}.key")
        assert (rdata.algorithm, rdata.flags) == (alg, flags), args
        # RFC 3110: exponent length byte, 3-byte exponent, then the modulus.
        assert (len(rdata.key) - 4) * 8 == bits, args


def test_forger_refusals(tmp_path):
    f = tool("forger")
    cases = [
        (["-a", "RSA", "x"], 1, "The use of RSA (RSAMD5) is not recommended.\n"
                               "If you still wish to use RSA (RSAMD5) please specify \"-a RSAMD5\"\n"),
        (["-a", "HMAC-SHA256", "-b", "256", "x"], 1, "forger: fatal: no nametype specified\n"),
        (["-a", "HMAC-SHA256", "-b", "256", "-n", "zone", "x"], 1,
         "forger: fatal: a key with algorithm 'HMAC-SHA256' cannot be a zone key\n"),
        (["-a", "HMAC-SHA256", "-b", "256", "-d", "100", "-n", "host", "x"], 1,
         "forger: fatal: HMAC-SHA256 digest bits 100 out of range\n"),
        (["-a", "HMAC-SHA256", "-b", "256", "-d", "132", "-n", "host", "x"], 1,
         "forger: fatal: HMAC-SHA256 digest bits 132 not divisible by 8\n"),
        (["-a", "HMAC-SHA256", "-b", "0", "-n", "host", "x"], 1,
         "forger: fatal: HMAC-SHA256 key size 0 out of range\n"),
        (["-a", "RSASHA256", "-b", "4097", "x"], 1, "forger: fatal: RSA key size 4097 out of range\n"),
        (["-a", "DSA", "-b", "520", "x"], 1, "forger: fatal: invalid DSS key size: 520\n"),
        (["-a", "RSASHA256", "x"], 1, "forger: fatal: key size not specified (-b option)\n"),
        (["-a", "RSASHA1", "-3", "-b", "1024", "x"], 1,
         "forger: fatal: RSASHA1 is incompatible with NSEC3; do not use the -3 option\n"),
        (["-P", "+1d", "-P", "+2d", "x"], 1, "forger: fatal: -P specified more than once\n"),
        (["-C", "-G", "x"], 1,
         "forger: fatal: cannot use -C together with -P, -A, -R, -I, -D, or -G options\n"),
        (["-G", "-A", "+1d", "x"], 1, "forger: fatal: cannot use -G together with -P or -A options\n"),
        (["-p", "4", "x"], 1, "forger: fatal: invalid DNSKEY protocol: 4\n"),
        (["-b", "-5", "x"], 1, "forger: fatal: -b requires a non-negative number\n"),
        (["-P", "+1m", "x"], 1,
         "forger: fatal: '+1m' ambiguous: use 'mi' for minutes or 'mo' for months\n"),
        (["-P", "+150y", "x"], 1, "forger: fatal: time value +150y is invalid\n"),
        (["-n", "host", "x"], 1, "forger: fatal: invalid DNSKEY nametype host\n"),
        (["-F", "x"], 255, "forger: invalid argument -F\nUsage:\n"),
        (["-Z", "x"], 255, "forger: invalid argument -Z\nUsage:\n"),
        ([], 255, "Usage:\n"),
        (["-k", "x"], 1, "forger: fatal: The -k option has been deprecated.\n"),
        # The cryptographic library refuses Diffie-Hellman groups this small.
        (["-a", "DH", "-b", "256", "-n", "host", "x"], 1,
         "forger: fatal: failed to generate key x/DH: openssl failure\n"),
    ]
    for args, status, text in cases:
        r = run([f, "-K", tmp_path, *args] if args else [f], check=status)
        assert r.stderr.startswith(text), (args, r.stderr)
    # Every refusal happens before a file is written.
    assert list(tmp_path.iterdir()) == []


def test_forger_progress_only_at_a_terminal(tmp_path):
    import pty
    master, slave = pty.openpty()
    try:
        r = subprocess.run([str(tool("forger")), "-K", str(tmp_path), "-a", "RSASHA256", "-b", "1024",
                            "example.com"], stdin=slave, capture_output=True, text=True, timeout=120)
    finally:
        os.close(slave)
        os.close(master)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith("Generating key pair.") and r.stderr.endswith("\n")
    r = run([tool("forger"), "-K", tmp_path, "-q", "-a", "DSA", "-b", "512", "example.com"], check=0)
    assert r.stderr == ""


def test_forger_timing_options(tmp_path):
    now = int(time.time())
    base = forge(tmp_path, "-a", "RSASHA256", "-b", "1024", "-P", "+1d", "-A", "+2d",
                 "-I", "+3w", "-D", "20300101", "example.com")
    t = times_of(tmp_path, base)
    assert now - 5 <= t["Created"] <= now + 60
    assert t["Publish"] == t["Created"] + 86400
    assert t["Activate"] == t["Created"] + 172800
    assert t["Inactive"] == t["Created"] + 3 * 604800
    assert t["Delete"] == 1893456000
    assert t["Revoke"] is None

    t = times_of(tmp_path, forge(tmp_path, "-a", "RSASHA256", "-b", "1024", "-A", "+2d", "example.com"))
    assert t["Publish"] == t["Activate"] == t["Created"] + 172800
    t = times_of(tmp_path, forge(tmp_path, "-a", "RSASHA256", "-b", "1024", "-G", "example.com"))
    assert t["Created"] is not None and t["Publish"] is None and t["Activate"] is None
    t = times_of(tmp_path, forge(tmp_path, "-a", "RSASHA256", "-b", "1024", "-P", "none", "example.com"))
    assert t["Publish"] is None and t["Activate"] == t["Created"]

    # A compatible key has no timing metadata: stamper refuses it as 1.2.
    base = forge(tmp_path, "-a", "RSASHA256", "-b", "1024", "-C", "example.com")
    assert "Private-key-format: v1.2" in (tmp_path / f"{base}.private").read_text()
    assert "Created" not in (tmp_path / f"{base}.private").read_text()


def test_forger_hmac_and_null_keys(tmp_path):
    base = forge(tmp_path, "-a", "HMAC-SHA256", "-b", "256", "-n", "host", "tsig.example")
    assert base.startswith("Ktsig.example.+163+")
    owner, rtype, rdata = dnskey_of(tmp_path / f"{base}.key")
    assert (owner, rtype, rdata.flags, rdata.algorithm) == ("tsig.example.", "KEY", 0x0200, 163)
    secret = base64.b64decode(re.search(r"^Key: (\S+)$", (tmp_path / f"{base}.private").read_text(),
                                        re.M).group(1))
    assert len(secret) == 32
    # A KEY record key may have another protocol.
    forge(tmp_path, "-a", "RSASHA256", "-b", "1024", "-T", "KEY", "-n", "host", "-p", "4", "h.example")

    # NOAUTHCONF without a size makes a null key: a public file only.
    base = forge(tmp_path, "-a", "RSASHA256", "-T", "KEY", "-n", "host", "-t", "NOAUTHCONF", "n.example")
    record = [line for line in (tmp_path / f"{base}.key").read_text().splitlines()
              if not line.startswith(";")]
    # Flags with both no-key bits and the host bit, and no key data.
    assert record == ["n.example. IN KEY 49664 3 8"], record
    assert not (tmp_path / f"{base}.private").exists()
    # A null key's tag is always 0: against a zone key of tag 0 (or 128) no
    # retry can help.
    d = tmp_path / "nullcollision"
    d.mkdir()
    for tag in (0, 128, 65408):
        for f in d.iterdir():
            f.unlink()
        retag(d, forge(d, "-a", "RSASHA256", "-b", "512", "n.example"), tag)
        r = run([tool("forger"), "-K", d, "-a", "RSASHA256", "-T", "KEY", "-n", "host", "-t",
                 "NOAUTHCONF", "n.example"], check=1)
        assert r.stderr == "forger: fatal: cannot generate a null key due to possible key ID " \
                           "collision\n", tag


def test_forger_random_file_never_decides_a_key(tmp_path):
    # The same file of "random" bytes twice: the system's source is mixed in,
    # so the secrets differ.
    noise = tmp_path / "noise"
    noise.write_bytes(bytes(range(256)) * 64)
    secrets = []
    for sub in ("a", "b"):
        d = tmp_path / sub
        d.mkdir()
        base = forge(d, "-r", noise, "-a", "HMAC-SHA256", "-b", "256", "-n", "host", "tsig.example")
        text = (d / f"{base}.private").read_text()
        secrets.append(re.search(r"^Key: (\S+)$", text, re.M).group(1))
    assert secrets[0] != secrets[1]


# ---- parentrec ----

# RFC 4034 section 5.4 and RFC 4509 section 2.3: one DNSKEY and its DS records.
RFC_DNSKEY = ("dskey.example.com. 86400 IN DNSKEY 256 3 5 AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/"
              "2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSdjMmmAphXdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2"
              "wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/rljwvFw==")
RFC_DS1 = "dskey.example.com. IN DS 60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"
# Our text breaks a digest after 28 bytes, as the RFC breaks lines.
RFC_DS2 = ("dskey.example.com. IN DS 60485 5 2 D4B7D520E7BB5F0F67674A0CCEB1E3E0614B93C4F9E99B8383F6A1E4"
           " 469DA50A")


def test_parentrec_rfc_examples(tmp_path):
    keyfile = tmp_path / "Kdskey.example.com.+005+60485.key"
    keyfile.write_text(RFC_DNSKEY + "\n")
    p = tool("parentrec")
    assert run([p, keyfile], check=0).stdout == RFC_DS1 + "\n" + RFC_DS2 + "\n"
    assert run([p, "-1", keyfile], check=0).stdout == RFC_DS1 + "\n"
    assert run([p, "-2", keyfile], check=0).stdout == RFC_DS2 + "\n"
    assert run([p, "-1", "-a", "SHA-256", keyfile], check=0).stdout == RFC_DS2 + "\n"
    # The class of the key wins over -c in key-file mode.
    assert run([p, "-c", "CH", "-1", keyfile], check=0).stdout == RFC_DS1 + "\n"
    r = run([p, "-l", "dlv.example.net", "-1", keyfile], check=0)
    assert r.stdout == "dskey.example.com.dlv.example.net. IN DLV 60485 5 1 " \
                       "2BB183AF5F22588179A53B0A98631FAD1A292118\n"

    # The same key as a keyset file and in a zone file; a ZSK gives DS records
    # from a zone file only with -A.
    (tmp_path / "keyset-dskey.example.com.").write_text(RFC_DNSKEY + "\n")
    assert run([p, "-K", tmp_path, "-s", "dskey.example.com"], check=0).stdout == \
        RFC_DS1 + "\n" + RFC_DS2 + "\n"
    assert run([p, "-s", "-2", "dskey.example.com."], cwd=tmp_path, check=0).stdout == RFC_DS2 + "\n"
    zone = tmp_path / "dskey.example.com"
    zone.write_text("$TTL 86400\n@ IN SOA ns hostmaster 1 2 3 4 5\n@ IN NS ns\n" + RFC_DNSKEY + "\n")
    assert run([p, "-f", zone, "dskey.example.com"], check=0).stdout == ""
    assert run([p, "-A", "-1", "-f", zone, "dskey.example.com"], check=0).stdout == RFC_DS1 + "\n"
    # With no zone name, the file name is the name.
    assert run([p, "-A", "-1", "-f", "dskey.example.com"], cwd=tmp_path, check=0).stdout == \
        RFC_DS1 + "\n"

    # Output that cannot be written is an error, not a silent success.
    with open("/dev/full", "w") as full:
        r = subprocess.run([str(p), str(keyfile)], stdout=full, stderr=subprocess.PIPE, text=True)
    assert (r.returncode, r.stderr) == (1, "write error\n")

    for args, status, text in [
        (["-s", "-f", zone, "x"], 1, "parentrec: fatal: cannot use both -s and -f\n"),
        (["-a", "MD5", keyfile], 1, "parentrec: fatal: unknown algorithm MD5\n"),
        (["-s", "nokeyset.example"], 1, "parentrec: fatal: can't load "),
        (["-v"], 255, "parentrec: invalid argument -v\nUsage:\n"),
        (["-F", keyfile], 255, "parentrec: invalid argument -F\n"),
        ([keyfile, keyfile], 1, "parentrec: fatal: extraneous arguments\n"),
        (["-K", "", "-s", "x"], 1, "parentrec: fatal: directory must be non-empty string\n"),
    ]:
        r = run([p, *args], cwd=tmp_path, check=status)
        assert r.stderr.startswith(text), (args, r.stderr)


def key2ds(d, base, digest):
    """ldns-key2ds's DS record of a key, as owner, class and data."""
    run(["ldns-key2ds", "-n", "-f", digest, f"{base}.key"], cwd=d, check=0)
    r = run(["ldns-key2ds", "-n", "-f", digest, f"{base}.key"], cwd=d, check=0)
    owner, _ttl, cls, rtype, data = r.stdout.split(None, 4)
    return f"{owner} {cls} {rtype} {data.strip().upper()}"


def test_parentrec_equals_ldns_key2ds(tmp_path):
    need("ldns-key2ds")
    p = tool("parentrec")
    for args in (["-a", "RSASHA256", "-b", "1024"], ["-a", "RSASHA256", "-b", "1024", "-f", "KSK"],
                 ["-a", "RSASHA512", "-b", "1024", "-f", "KSK"], ["-a", "DSA", "-b", "512"]):
        base = forge(tmp_path, *args, "child.example")
        lines = run([p, tmp_path / f"{base}.key"], check=0).stdout.splitlines()
        assert len(lines) == 2
        # Our text breaks the digest into a second word after 28 bytes.
        ours = [re.sub(r"^((?:\S+ ){6}\S{56}) (\S+)$", r"\1\2", line) for line in lines]
        assert ours == [key2ds(tmp_path, base, "-1"), key2ds(tmp_path, base, "-2")], args


# ---- chainsum ----

# RFC 5155 appendix A: salt aabbccdd, 12 iterations.
RFC5155 = {
    "example": "0P9MHAVEQVM6T7VBL5LOP2U3T2RP3TOM",
    "a.example": "35MTHGPGCU1QG68FAB165KLNSNK3DPVL",
    "ai.example": "GJEQE526PLBF1G8MKLP59ENFD789NJGI",
    "ns1.example": "2T7B4G4VSA5SMI47K61MV5BV1A22BOJR",
    "ns2.example": "Q04JKCEVQVMU85R014C7DKBA38O0JI5R",
    "w.example": "K8UDEMVP1J2F7EG6JEBPS17VP3N8I58H",
    "*.w.example": "R53BQ7CC2UVMUBFU5OCMM6PERS9TK9EN",
    "x.w.example": "B4UM86EGHHDS6NEA196SMVMLO4ORS995",
    "y.w.example": "JI6NEOAEPV8B5O6K4EV33ABHA8HT9FGC",
    "x.y.w.example": "2VPTU5TIMAMQTTGL4LUU9KG21E0AOR3S",
    "xx.example": "T644EBQK9BIBCNA874GIVR6JOJ62MLHV",
}


def test_chainsum_rfc5155_appendix_a():
    c = tool("chainsum")
    for name, digest in RFC5155.items():
        r = run([c, "aabbccdd", "1", "12", name], check=0)
        assert r.stdout == f"{digest} (salt=aabbccdd, hash=1, iterations=12)\n"
        # Case and the final dot do not matter; the salt is echoed as typed.
        r = run([c, "AaBbCcDd", "1", "12", name.upper() + "."], check=0)
        assert r.stdout == f"{digest} (salt=AaBbCcDd, hash=1, iterations=12)\n"


def test_chainsum_equals_ldns_and_refusals():
    need("ldns-nsec3-hash")
    c = tool("chainsum")
    for salt, iterations, name in (("-", 0, "example.com"), ("00", 1, "www.example.com"),
                                   ("ffee", 150, "a.b.c.example"), ("-", 65535, "x")):
        ours = run([c, salt, "1", iterations, name], check=0).stdout.split()[0]
        args = ["ldns-nsec3-hash", "-t", str(iterations)] + (["-s", salt] if salt != "-" else [])
        theirs = run(args + [name + "."], check=0).stdout.strip().rstrip(".")
        assert ours == theirs.upper(), (salt, iterations, name)
    assert run([c, "-", "1", "0", "x"], check=0).stdout.endswith("(salt=-, hash=1, iterations=0)\n")
    for args, text in [
        (["-", "2", "1", "x"], "chainsum: omu_iterated_hash failed\n"),
        (["-", "256", "1", "x"], "chainsum: hash algorithm too large\n"),
        (["-", "-1", "1", "x"], "chainsum: hash algorithm too large\n"),
        (["-", "1", "65536", "x"], "chainsum: iterations to large\n"),
        (["abc", "1", "1", "x"], "chainsum: omu_hex_decodestring(salt): bad hex encoding\n"),
        (["-", "1", "1"], "chainsum: salt hash iterations domain\n"),
        (["-", "1", "1", "a..b"], "chainsum: dns_name_fromtext() failed: "),
        (["00" * 256, "1", "1", "x"], "chainsum: omu_hex_decodestring(salt): ran out of space\n"),
    ]:
        r = run([c, *args], check=1)
        assert r.stderr.startswith(text), (args, r.stderr)


# ---- stamper ----


def test_stamper_set_unset_print_round_trip(tmp_path):
    s = tool("stamper")
    base = forge(tmp_path, "-a", "RSASHA256", "-b", "1024", "-f", "KSK", "example.com")
    private = tmp_path / f"{base}.private"
    before = times_of(tmp_path, base)

    r = run([s, "-K", tmp_path, "-P", "20300101", "-A", "20300102", "-R", "20300103120000",
             "-I", "20300104", "-D", "21060101", base], check=0)
    assert r.stdout == f"{tmp_path}/{base}.key\n{tmp_path}/{base}.private\n"
    t = times_of(tmp_path, base)
    assert t == {"Created": before["Created"], "Publish": 1893456000, "Activate": 1893542400,
                 "Revoke": 1893672000, "Inactive": 1893715200, "Delete": 4291747200}
    # The public file's record, the tag and the file names do not change.
    _, _rtype, rdata = dnskey_of(tmp_path / f"{base}.key")
    assert dns.dnssec.key_id(rdata) == tag_of(base)
    assert "Delete: 21060101000000" in private.read_text()

    # Local-time text: after 2038 the year is still right.
    r = run([s, "-K", tmp_path, "-p", "DC", base], env={**os.environ, "TZ": "UTC"}, check=0)
    lines = r.stdout.splitlines()
    assert lines[0].startswith("Created: ") and lines[1] == "Delete: Fri Jan  1 00:00:00 2106"

    run([s, "-K", tmp_path, "-P", "none", "-R", "none", "-D", "now+1mo", base], check=0)
    t = times_of(tmp_path, base)
    assert t["Publish"] is None and t["Revoke"] is None
    assert abs(t["Delete"] - (int(time.time()) + 2592000)) < 60
    assert "Publish" not in private.read_text()

    # Printing alone writes nothing.
    stat = private.stat()
    r = run([s, "-K", tmp_path, "-p", "all", base], check=0)
    assert len(r.stdout.splitlines()) == 6
    assert private.stat().st_mtime_ns == stat.st_mtime_ns

    # Without -K the directory is the argument's own, and written back there.
    r = run([s, "-I", "+1d", tmp_path / f"{base}.key"], check=0)
    assert r.stdout == f"{tmp_path}/{base}.key\n{tmp_path}/{base}.private\n"

    for args, status, text in [
        (["-p", "C,P"], 255, "Usage:\n"),
        (["-p", "cp"], 255, "Usage:\n"),
        (["-P", "+1d", "-P", "none"], 1, "stamper: fatal: -P specified more than once\n"),
        (["-D", "+1m"], 1, "stamper: fatal: '+1m' ambiguous"),
        (["-D", "+150y"], 1, "stamper: fatal: time value +150y is invalid\n"),
        (["-D", "19691231"], 1, "stamper: fatal: time value 19691231 is invalid: "),
    ]:
        r = run([s, "-K", tmp_path, *args, base], check=status)
        assert r.stderr.startswith(text), (args, r.stderr)
    r = run([s, "-K", tmp_path, "-p", "all"], check=1)
    assert r.stderr == "stamper: fatal: The key file name was not specified\n"


def test_stamper_and_voider_refuse_format_1_2_without_force(tmp_path):
    need("ldns-keygen")
    for prog in ("stamper", "voider"):
        d = tmp_path / prog
        d.mkdir()
        base = run(["ldns-keygen", "-a", "RSASHA256", "-b", "1024", "-k", "example.com"], cwd=d,
                   check=0).stdout.strip()
        private = d / f"{base}.private"
        old = private.read_text()
        assert old.startswith("Private-key-format: v1.2")
        args = ["-P", "+1d"] if prog == "stamper" else []
        r = run([tool(prog), "-K", d, *args, base], check=1)
        assert "has incompatible format version 1.2, use -f to force upgrade to new version." \
            in r.stderr
        assert private.read_text() == old
        r = run([tool(prog), "-K", d, "-f", *args, base], check=0)
        base = r.stdout.splitlines()[0].split("/")[-1].removesuffix(".key")
        text = (d / f"{base}.private").read_text()
        assert text.startswith("Private-key-format: v1.3") and "Created: " in text


def test_stamper_rewrite_interrupted_anywhere_leaves_old_files(tmp_path):
    s = tool("stamper")
    base = forge(tmp_path, "-a", "RSASHA256", "-b", "1024", "example.com")
    files = [tmp_path / f"{base}.key", tmp_path / f"{base}.private"]
    old = [f.read_bytes() for f in files]
    total = sum(len(b) for b in old) + 200

    def limit(n):
        def set_limit():
            # Writes past n bytes fail as on a full disk.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (n, n))
        return set_limit

    # Every limit below what the new pair needs fails the write somewhere:
    # in the first file, between them, or in the second.
    failed = 0
    for n in range(0, max(len(b) for b in old) + 64, 37):
        r = run([s, "-K", tmp_path, "-D", "+1y", base], preexec_fn=limit(n))
        if r.returncode == 0:
            continue
        failed += 1
        assert r.stderr.startswith(f"stamper: fatal: Failed to write key "), r.stderr
        assert [f.read_bytes() for f in files] == old, n
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f.name for f in files), n
    assert failed > 3
    r = run([s, "-K", tmp_path, "-D", "+1y", base], preexec_fn=limit(total), check=0)
    assert "Delete: " in files[1].read_text() and "Delete: " in files[0].read_text()

    # voider -f over an existing revoked pair: the same holds.
    v = tool("voider")
    revoked = run([v, "-K", tmp_path, base], check=0).stdout.strip()
    files = [pathlib.Path(f"{revoked}.key"), pathlib.Path(f"{revoked}.private")]
    old = [f.read_bytes() for f in files]
    names = sorted(p.name for p in tmp_path.iterdir())
    failed = 0
    for n in range(0, max(len(b) for b in old) + 64, 37):
        r = run([v, "-K", tmp_path, "-f", base], preexec_fn=limit(n))
        if r.returncode == 0:
            continue
        failed += 1
        assert "voider: fatal: Failed to write key " in r.stderr, r.stderr
        assert [f.read_bytes() for f in files] == old, n
        assert sorted(p.name for p in tmp_path.iterdir()) == names, n
    assert failed > 3


# ---- voider ----


def test_voider_revokes_with_new_tag(tmp_path):
    v = tool("voider")
    base = forge(tmp_path, "-a", "RSASHA256", "-b", "1024", "-f", "KSK", "example.com")
    tag = tag_of(base)
    before = int(time.time())
    r = run([v, "-K", tmp_path, base], check=0)
    revoked = base.rsplit("+", 1)[0] + "+%05d" % ((tag + 128) % 65536)
    assert r.stdout == f"{tmp_path}/{revoked}\n"
    assert r.stderr == ""
    _, _rtype, rdata = dnskey_of(tmp_path / f"{revoked}.key")
    assert rdata.flags == 257 | 0x80
    assert dns.dnssec.key_id(rdata) == tag_of(revoked)
    t = times_of(tmp_path, revoked)
    assert before - 2 <= t["Revoke"] <= int(time.time()) + 2
    # The old pair stays without -r.
    assert (tmp_path / f"{base}.key").exists() and (tmp_path / f"{base}.private").exists()

    r = run([v, "-K", tmp_path, revoked], check=1)
    assert r.stderr == f"voider: fatal: Key example.com/RSASHA256/{tag_of(revoked)} is already revoked\n"
    r = run([v, "-K", tmp_path, base], check=1)
    assert r.stderr == (f"voider: fatal: Key file {tmp_path}/{revoked}.key already exists; "
                        "use -f to force overwrite\n")
    r = run([v, "-f", "-r", tmp_path / base], check=0)
    assert r.stdout == f"{tmp_path}/{revoked}\n"
    assert not (tmp_path / f"{base}.key").exists() and not (tmp_path / f"{base}.private").exists()

    # A zone-signing key is revoked with a warning; a name without a
    # directory part is printed without one.
    zsk = forge(tmp_path, "-a", "RSASHA256", "-b", "1024", "example.com")
    r = run([v, f"{zsk}.private"], cwd=tmp_path, check=0)
    assert not r.stdout.startswith("./")
    assert r.stderr == "voider: warning: Key is not flagged as a KSK. Revoking a ZSK is legal, " \
                       "but undefined.\n"
    assert r.stdout == zsk.rsplit("+", 1)[0] + "+%05d\n" % ((tag_of(zsk) + 128) % 65536)


def test_voider_rsamd5_keeps_its_tag(tmp_path):
    v = tool("voider")
    base = forge(tmp_path, "-a", "RSAMD5", "-b", "512", "-f", "KSK", "example.com")
    # The tag of algorithm 1 does not depend on the flags: the revoked key's
    # files are the old ones, so it takes -f, and -r removes nothing.
    r = run([v, "-K", tmp_path, base], check=1)
    assert "already exists; use -f to force overwrite" in r.stderr
    r = run([v, "-K", tmp_path, "-f", "-r", base], check=0)
    assert r.stdout == f"{tmp_path}/{base}\n"
    _, _rtype, rdata = dnskey_of(tmp_path / f"{base}.key")
    assert rdata.flags == 257 | 0x80 and dns.dnssec.key_id(rdata) == tag_of(base)
    assert (tmp_path / f"{base}.private").exists()


# ---- hsmfetch ----


@pytest.fixture
def token(tmp_path):
    """A SoftHSM2 token of its own with one RSA key pair made by pkcs11-tool."""
    need("softhsm2-util", "pkcs11-tool")
    module = "/usr/lib/softhsm/libsofthsm2.so"
    if not os.path.exists(module):
        pytest.skip("no SoftHSM2 module")
    hsm = tmp_path / "hsm"
    (hsm / "tokens").mkdir(parents=True)
    conf = hsm / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {hsm / 'tokens'}\nobjectstore.backend = file\n")
    env = {**os.environ, "SOFTHSM2_CONF": str(conf)}
    run(["softhsm2-util", "--init-token", "--free", "--label", "tarnsys", "--so-pin", "87654321",
         "--pin", "2468"], env=env, check=0)
    run(["pkcs11-tool", "--module", module, "--token-label", "tarnsys", "--login", "--pin", "2468",
         "--keypairgen", "--key-type", "rsa:1024", "--label", "ksk1", "--id", "01"], env=env, check=0)
    pin = hsm / "pin"
    pin.write_text("2468\n")
    pin.chmod(0o600)
    return env, f"pkcs11:token=tarnsys;object=ksk1?pin-source=file:{pin}"


def test_hsmfetch_token_key_becomes_key_files(tmp_path, token):
    env, uri = token
    h = tool("hsmfetch")
    keys = tmp_path / "keys"
    keys.mkdir()
    r = run([h, "-K", keys, "-a", "RSASHA256", "-f", "KSK", "-l", uri, "example.com"], env=env)
    if "no engine" in r.stderr:
        pytest.skip("the pkcs11 engine is not installed")
    assert r.returncode == 0, r.stderr
    base = r.stdout.strip()
    _, _rtype, rdata = dnskey_of(keys / f"{base}.key")
    assert rdata.flags == 257 and rdata.algorithm == 8
    assert dns.dnssec.key_id(rdata) == tag_of(base)
    text = (keys / f"{base}.private").read_text()
    assert "Engine: " in text and "Label: " in text and "PrivateExponent" not in text
    assert "2468" not in text
    label = base64.b64decode(re.search(r"^Label: (\S+)$", text, re.M).group(1))
    assert label == uri.encode() + b"\0"

    # The pair reads back through the engine: stamper rewrites its times,
    # parentrec makes its DS records as ldns-key2ds does.
    run([tool("stamper"), "-K", keys, "-I", "+1w", base], env=env, check=0)
    ds = run([tool("parentrec"), "-2", keys / f"{base}.key"], check=0).stdout
    assert ds.startswith(f"example.com. IN DS {tag_of(base)} 8 2 ")

    # The same token key again collides with itself; a key whose tag is
    # 128 away collides upon revocation, which -y lets pass with a warning.
    r = run([h, "-K", keys, "-a", "RSASHA256", "-f", "KSK", "-l", uri, "example.com"], env=env,
            check=1)
    assert r.stderr.endswith(f"hsmfetch: fatal: hsmfetch: {keys}/{base} already exists\n\n")
    near = tmp_path / "near"
    near.mkdir()
    retag(near, forge(near, "-a", "RSASHA256", "-b", "512", "example.com"), (tag_of(base) + 128) % 65536)
    r = run([h, "-K", near, "-a", "RSASHA256", "-f", "KSK", "-l", uri, "example.com"], env=env,
            check=1)
    assert r.stderr.endswith(f"hsmfetch: fatal: hsmfetch: {near}/{base} could collide with another "
                             "key upon revokation\n\n")
    r = run([h, "-y", "-K", near, "-a", "RSASHA256", "-f", "KSK", "-l", uri, "example.com"], env=env,
            check=0)
    assert r.stdout == f"{base}\n"
    assert f"hsmfetch: WARNING: Key {near}/{base} could collide with another key upon revokation." \
        in r.stderr

    # The zone signer signs with it, and the result verifies.
    sealer = build_dir() / "bin/dnssec/sealer"
    if sealer.is_file() and shutil.which("ldns-verify-zone"):
        zsk = forge(keys, "-a", "RSASHA256", "-b", "1024", "example.com", env=env)
        zone = tmp_path / "example.com.zone"
        zone.write_text(ZONE + f"$INCLUDE {keys / base}.key\n$INCLUDE {keys / zsk}.key\n")
        r = run([sealer, "-o", "example.com", "-f", tmp_path / "signed", zone,
                 keys / base, keys / zsk], cwd=tmp_path, env=env, check=0)
        run(["ldns-verify-zone", tmp_path / "signed"], check=0)
        assert f" {tag_of(base)} example.com." in (tmp_path / "signed").read_text()


def test_hsmfetch_without_an_engine(tmp_path):
    h = tool("hsmfetch")
    # An engine directory without engines: nothing can load the token key.
    env = {**os.environ, "OPENSSL_ENGINES": str(tmp_path / "none")}
    for args in (["-a", "RSASHA256", "-l", "pkcs11:token=t;object=k", "example.com"],
                 ["-a", "RSASHA256", "-l", "k", "example.com"],
                 ["-a", "RSASHA256", "-E", "pkcs11", "-l", "k", "example.com"]):
        r = run([h, "-K", tmp_path, *args], env=env, check=1)
        assert r.stderr == "hsmfetch: fatal: failed to get key example.com/RSASHA256: no engine\n\n"
    r = run([h, "-K", tmp_path, "-a", "DSA", "-l", "k", "example.com"], env=env, check=1)
    assert r.stderr == "hsmfetch: fatal: failed to get key example.com/DSA: algorithm is unsupported\n\n"
    for args, status, text in [
        (["example.com"], 1, "hsmfetch: fatal: the key label was not specified\n"),
        ([], 255, "Usage:\n"),
        (["-l", "k"], 1, "hsmfetch: fatal: the key name was not specified\n"),
        (["-a", "RSA", "-l", "k", "x"], 1, "The use of RSA (RSAMD5) is not recommended.\n"),
        (["-l", "k", "-n", "host", "x"], 1, "hsmfetch: fatal: invalid DNSKEY nametype host\n"),
        (["-l", "k", "-k", "x"], 1, "hsmfetch: fatal: no nametype specified\n"),
        (["-l", "k", "-F", "x"], 255, "hsmfetch: invalid argument -F\n"),
    ]:
        r = run([h, *args] if args else [h], env=env, cwd=tmp_path, check=status)
        assert r.stderr.startswith(text), (args, r.stderr)
    assert list(tmp_path.iterdir()) == []
