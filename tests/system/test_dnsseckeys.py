"""The key-directory scan against keys made by ldns-keygen.

Keys that ldns-keygen makes are found by the scan (driver KeyListDriver.Scan)
under the zone's file-name form, also for zones whose names hold a space, a
slash or upper case; the merge publishes each as the DNSKEY record ldns
wrote (compared through dnspython, key tags by RFC 4034 appendix B). Files
of the old private-key format (no timing metadata) are not managed, and a
key directory or key file that group or others can write is refused with a
warning.
"""
import base64
import os
import shutil
import subprocess

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import pytest

LDNS_KEYGEN = shutil.which("ldns-keygen")

pytestmark = pytest.mark.skipif(LDNS_KEYGEN is None, reason="ldns-keygen is not installed")


def filename_form(name: dns.name.Name) -> str:
    """The key files' name form: letters lower-cased, digits, '-' and '_'
    as themselves, other bytes %XX, labels joined by dots, final dot kept."""
    out = []
    for label in name.labels[:-1]:
        text = ""
        for c in label:
            ch = chr(c)
            if ch.isascii() and (ch.isalnum() or ch in "-_"):
                text += ch.lower()
            else:
                text += "%%%02X" % c
        out.append(text)
    return ".".join(out) + "."


def keygen(tmp_path, zone: str, ksk=False):
    """Makes an RSASHA256 key of zone with ldns-keygen, stored under our file
    name; returns (base name, DNSKEY rdata). ldns cannot write a file for a
    name with a slash, so such keys are made for a stand-in owner whose
    record is then given the zone's name (the key tag does not cover the
    owner)."""
    owner = dns.name.from_text(zone)
    stand_in = "standin.invalid." if "/" in zone else zone
    work = tmp_path / "gen"
    work.mkdir(exist_ok=True)
    cmd = [LDNS_KEYGEN, "-a", "RSASHA256", "-b", "1024", "-r", "/dev/urandom"]
    if ksk:
        cmd.append("-k")
    out = subprocess.run(cmd + [stand_in], cwd=work, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    made = out.stdout.strip()
    pub = (work / (made + ".key")).read_text()
    priv = (work / (made + ".private")).read_text()
    line = next(l for l in pub.splitlines() if l.strip() and not l.startswith(";"))
    fields = line.split(";")[0].split()
    idx = fields.index("DNSKEY")
    rdata = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.DNSKEY, " ".join(fields[idx + 1:]))
    tag = dns.dnssec.key_id(rdata)
    assert made.endswith("+008+%05d" % tag)
    base = "K%s+008+%05d" % (filename_form(owner), tag)
    (tmp_path / "keys" / (base + ".key")).write_text(
        "%s IN DNSKEY %s\n" % (owner.to_text(), rdata.to_text()))
    privfile = tmp_path / "keys" / (base + ".private")
    privfile.write_text(priv)
    privfile.chmod(0o600)
    shutil.rmtree(work)
    return base, rdata


def manage(tmp_path, base, publish="20200101000000", activate="20200101000000"):
    """Turns ldns's old-format private file into one with timing metadata."""
    f = tmp_path / "keys" / (base + ".private")
    text = f.read_text()
    assert text.startswith("Private-key-format: v1.2\n")
    text = text.replace("v1.2", "v1.3", 1)
    text += "Publish: %s\nActivate: %s\n" % (publish, activate)
    f.write_text(text)


def scan(program, tmp_path, zone):
    env = dict(os.environ, TARN_KEYLIST_DIR=str(tmp_path / "keys"), TARN_KEYLIST_ZONE=zone)
    out = subprocess.run([str(program("dns_dnsseckeys_test")), "--gtest_filter=KeyListDriver.Scan"],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    result = next(l[len("RESULT "):] for l in lines if l.startswith("RESULT "))
    keys = [tuple(int(x) for x in l.split()[1:]) for l in lines if l.startswith("KEY ")]
    diff = []
    for l in lines:
        if l.startswith("DIFF "):
            _, op, owner, ttl, data = l.split(" ")
            wire = base64.b64decode(data)
            rd = dns.rdata.from_wire(dns.rdataclass.IN, dns.rdatatype.DNSKEY, wire, 0, len(wire))
            diff.append((op, dns.name.from_text(owner), int(ttl), rd))
    return result, keys, diff, lines


@pytest.fixture
def keydir(tmp_path):
    d = tmp_path / "keys"
    d.mkdir()
    d.chmod(0o700)
    return d


ZONES = ["example.com.", "a\\032b.example.", "x\\/y.example.", "Mixed.Case.Example.",
         "100\\%.example."]


@pytest.mark.parametrize("zone", ZONES)
def test_ldns_keys_are_found_and_published(program, tmp_path, keydir, zone):
    zsk, zsk_rdata = keygen(tmp_path, zone)
    ksk, ksk_rdata = keygen(tmp_path, zone, ksk=True)
    # A key of a zone whose file name only starts like this one's.
    other, _ = keygen(tmp_path, zone + "au.")
    for base in (zsk, ksk, other):
        manage(tmp_path, base)

    result, keys, diff, lines = scan(program, tmp_path, zone)
    assert result == "success", lines
    want = {(dns.dnssec.key_id(r), 8, r.flags, 1, 1, 0) for r in (zsk_rdata, ksk_rdata)}
    assert set(keys) == want, lines
    owner = dns.name.from_text(zone)
    assert sorted((op, o, ttl, r.to_text()) for op, o, ttl, r in diff) == sorted(
        ("add", owner, 3600, r.to_text()) for r in (zsk_rdata, ksk_rdata))
    assert "REPORT Fetching KSK %d/RSASHA256 from key repository." % dns.dnssec.key_id(
        ksk_rdata) in lines
    assert "REPORT Fetching ZSK %d/RSASHA256 from key repository." % dns.dnssec.key_id(
        zsk_rdata) in lines
    assert not any("warning" in l for l in lines), lines


def test_keys_without_timing_metadata_are_not_managed(program, tmp_path, keydir):
    legacy, _ = keygen(tmp_path, "example.")
    result, keys, diff, lines = scan(program, tmp_path, "example.")
    assert (result, keys, diff) == ("not found", [], []), lines

    # A key published now but active only in the future is published at
    # once, with its activation held back to the DNSKEY TTL.
    manage(tmp_path, legacy, publish="20200101000000", activate="20991231000000")
    result, keys, diff, lines = scan(program, tmp_path, "example.")
    assert result == "success"
    assert [k[3:] for k in keys] == [(1, 0, 0)]
    assert [d[0] for d in diff] == ["add"]


@pytest.mark.parametrize("mode", [0o620, 0o602, 0o660])
def test_key_file_others_can_write_is_refused(program, tmp_path, keydir, mode):
    good, good_rdata = keygen(tmp_path, "example.")
    bad, _ = keygen(tmp_path, "example.")
    for base in (good, bad):
        manage(tmp_path, base)
    (keydir / (bad + ".private")).chmod(mode)
    result, keys, diff, lines = scan(program, tmp_path, "example.")
    assert result == "success"
    assert [k[0] for k in keys] == [dns.dnssec.key_id(good_rdata)]
    assert [d[3].to_text() for d in diff] == [good_rdata.to_text()]
    want = ("dns/dnssec: warning: dns_dnssec_findmatchingkeys: key file %s/%s.private is "
            "writable by group or others (mode %04o): skipped" % (keydir, bad, mode))
    assert want in lines, lines


@pytest.mark.parametrize("mode", [0o770, 0o703, 0o777])
def test_key_directory_others_can_write_is_refused(program, tmp_path, keydir, mode):
    base, _ = keygen(tmp_path, "example.")
    manage(tmp_path, base)
    keydir.chmod(mode)
    result, keys, diff, lines = scan(program, tmp_path, "example.")
    keydir.chmod(0o700)
    assert (keys, diff) == ([], [])
    assert result != "success"
    want = ("dns/dnssec: warning: dns_dnssec_findmatchingkeys: key directory %s is writable "
            "by group or others (mode %04o): skipped" % (keydir, mode))
    assert want in lines, lines
