"""The zone signer against independent validators.

Zones with delegations (secure and insecure), glue, a wildcard, empty
non-terminals, a CNAME and DS records are signed by `sealer` with keys that
ldns-keygen makes, NSEC and NSEC3 (salt, iterations, opt-out), RSA and DSA,
with -x, -z, -S and -g; every output must pass ldns-verify-zone, kzonecheck
(RSA only: knot has no DSA) and dnspython's dns.dnssec.validate over every
authoritative RRset, and its NSEC3 owners must be the hashes ldns-nsec3-hash
gives. Re-signing a signed zone keeps the valid signatures, replaces those
that expire within the cycle and drops those of removed keys. A zone that
cannot be fully signed ends in "DNSSEC completeness test failed." with no
output and no temporary file left.
"""
import calendar
import os
import pathlib
import re
import shutil
import subprocess
import time

import dns.dnssec
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import dns.zone
import pytest
import waits

from conftest import build_dir

LDNS_KEYGEN = shutil.which("ldns-keygen")
LDNS_VERIFY = shutil.which("ldns-verify-zone")
LDNS_HASH = shutil.which("ldns-nsec3-hash")
LDNS_KEY2DS = shutil.which("ldns-key2ds")
KZONECHECK = shutil.which("kzonecheck")

pytestmark = pytest.mark.skipif(
    None in (LDNS_KEYGEN, LDNS_VERIFY, LDNS_HASH, LDNS_KEY2DS), reason="ldns tools are not installed"
)

ORIGIN = "example."

ZONE = """$TTL 3600
example.            IN SOA  ns1.example. admin.example. 2024010101 3600 900 604800 300
example.            IN NS   ns1.example.
example.            IN MX   10 mail.example.
ns1.example.        IN A    192.0.2.1
mail.example.       IN A    192.0.2.2
www.example.        IN A    192.0.2.3
www.example.        IN AAAA 2001:db8::3
alias.example.      IN CNAME www.example.
*.wild.example.     IN TXT  "wildcard"
deep.a.b.example.   IN A    192.0.2.4
insecure.example.   IN NS   ns.insecure.example.
ns.insecure.example. IN A   192.0.2.5
secure.example.     IN NS   ns.secure.example.
secure.example.     IN DS   12345 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE4FD4B1E3A21AFB6E0ECA8F8B
ns.secure.example.  IN A    192.0.2.6
"""


def sealer_path() -> pathlib.Path:
    path = build_dir() / "bin" / "dnssec" / "sealer"
    assert path.is_file(), f"sealer is not built in {build_dir()}"
    return path


def keygen(directory: pathlib.Path, alg="RSASHA256", bits=1024, ksk=False) -> str:
    cmd = [LDNS_KEYGEN, "-a", alg, "-b", str(bits), "-r", "/dev/urandom"]
    if ksk:
        cmd.append("-k")
    out = subprocess.run(cmd + [ORIGIN], cwd=directory, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    base = out.stdout.strip()
    ds = directory / (base + ".ds")
    if ds.exists():
        ds.unlink()
    return base


def write_zone(directory: pathlib.Path, keys, text=ZONE, name="example.zone") -> pathlib.Path:
    body = text + "".join((directory / (k + ".key")).read_text() for k in keys)
    path = directory / name
    path.write_text(body)
    return path


def run_sealer(directory, *args, check=True):
    """Runs sealer in `directory`; paths inside it are passed relative."""
    argv = [
        str(a.relative_to(directory)) if isinstance(a, pathlib.Path) and a.is_relative_to(directory)
        else str(a)
        for a in args
    ]
    out = subprocess.run(
        [str(sealer_path()), *argv], cwd=directory, capture_output=True, text=True, timeout=300
    )
    # Failures end through exit too: no run may leave a sanitizer report.
    assert "Sanitizer" not in out.stderr and "runtime error" not in out.stderr, out.stderr
    if check:
        assert out.returncode == 0, out.stderr
    return out


def rsa_keys(directory):
    return [keygen(directory), keygen(directory, ksk=True)]


def load(path) -> dns.zone.Zone:
    return dns.zone.from_file(str(path), origin=ORIGIN, relativize=False, check_origin=False)


def authoritative(zone: dns.zone.Zone):
    """(name, rdataset, at_delegation) for every RRset that must be signed:
    none below a zone cut, only DS and NSEC at one."""
    origin = dns.name.from_text(ORIGIN)
    cuts = [
        n
        for n, node in zone.nodes.items()
        if n != origin and node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NS) is not None
    ]
    for name, node in zone.nodes.items():
        if any(name != c and name.is_subdomain(c) for c in cuts):
            continue
        at_cut = name in cuts
        for rds in node.rdatasets:
            if rds.rdtype == dns.rdatatype.RRSIG:
                continue
            if at_cut and rds.rdtype not in (dns.rdatatype.DS, dns.rdatatype.NSEC):
                continue
            yield name, rds


def check_dnspython(path):
    """Every authoritative RRset carries a signature that validates against
    the apex DNSKEY set (the DNSKEY set itself included)."""
    zone = load(path)
    origin = dns.name.from_text(ORIGIN)
    keys = zone.nodes[origin].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY)
    assert keys is not None
    checked = 0
    for name, rds in authoritative(zone):
        sigs = zone.nodes[name].get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, rds.rdtype)
        assert sigs is not None, f"no RRSIG for {name}/{dns.rdatatype.to_text(rds.rdtype)}"
        rrset = dns.rrset.from_rdata_list(name, rds.ttl, list(rds))
        sigset = dns.rrset.from_rdata_list(name, sigs.ttl, list(sigs))
        dns.dnssec.validate(rrset, sigset, {origin: keys})
        checked += 1
    assert checked > 0


def check_peers(path, rsa=True):
    """ldns-verify-zone always; kzonecheck and dnspython for RSA only: knot
    has no DSA, and this machine's dnspython (through its cryptography
    library) rejects every DSA signature, ldns-signzone's as well."""
    out = subprocess.run([LDNS_VERIFY, str(path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    if not rsa:
        return
    if KZONECHECK is not None:
        out = subprocess.run(
            [KZONECHECK, "-d", "on", "-o", ORIGIN, str(path)], capture_output=True, text=True, timeout=120
        )
        assert out.returncode == 0, out.stdout + out.stderr
    check_dnspython(path)


def nsec3_owners(zone):
    origin = dns.name.from_text(ORIGIN)
    owners, params = set(), None
    for name, node in zone.nodes.items():
        rds = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3)
        if rds is not None:
            owners.add(name.relativize(origin).to_text().lower())
            params = list(rds)[0]
    return owners, params


def ldns_hash(name, iterations, salt):
    cmd = [LDNS_HASH, "-t", str(iterations)] + (["-s", salt] if salt else [])
    out = subprocess.run(cmd + [name], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().rstrip(".").lower()


# Names of the chain: every authoritative name and empty non-terminal; an
# opt-out chain leaves the insecure delegation out.
CHAIN = [
    "example.", "ns1.example.", "mail.example.", "www.example.", "alias.example.", "wild.example.",
    "*.wild.example.", "b.example.", "a.b.example.", "deep.a.b.example.", "secure.example.",
]


@pytest.mark.parametrize(
    "case, args",
    [
        ("nsec", []),
        ("nsec3", ["-3", "AABBCCDD", "-H", "5"]),
        ("nsec3-optout", ["-3", "01020304", "-H", "3", "-A"]),
        ("nsec3-nosalt", ["-3", "-", "-H", "0"]),
        ("nsec3-optout-twice-is-off", ["-3", "0A", "-H", "1", "-A", "-A"]),
        ("ksk-only-dnskey", ["-x"]),
        ("parallel", ["-n", "7"]),
    ],
)
def test_signed_zone_passes_validators(tmp_path, case, args):
    keys = rsa_keys(tmp_path)
    zonefile = write_zone(tmp_path, keys)
    out = run_sealer(tmp_path, "-o", ORIGIN, *args, zonefile)
    assert out.stdout.strip() == "example.zone.signed"
    assert "Zone signing complete:" in out.stderr
    signed = tmp_path / "example.zone.signed"
    text = signed.read_text()
    assert text.startswith("; File written on ")
    assert "; sealer version " in text.splitlines()[1]
    check_peers(signed)
    zone = load(signed)
    # Glue and the data of delegations stay unsigned.
    for glue in ("ns.insecure.example.", "ns.secure.example."):
        node = zone.nodes[dns.name.from_text(glue)]
        assert node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, dns.rdatatype.A) is None

    owners, params = nsec3_owners(zone)
    if "-3" not in args:
        assert not owners
        return
    salt = args[args.index("-3") + 1]
    iterations = int(args[args.index("-H") + 1])
    assert params.iterations == iterations
    assert (params.salt.hex().upper() or "-") == salt.upper()
    optout = args.count("-A") % 2 == 1
    assert bool(params.flags & 1) == optout
    chain = CHAIN + ([] if optout else ["insecure.example."])
    assert owners == {ldns_hash(n, iterations, "" if salt == "-" else salt) for n in chain}


def test_ksk_only_dnskey_signatures(tmp_path):
    """With -x the zone-signing key leaves the apex key set to the KSK, and
    the summary reports the ZSK as present."""
    zsk, ksk = rsa_keys(tmp_path)
    zonefile = write_zone(tmp_path, [zsk, ksk])
    out = run_sealer(tmp_path, "-x", "-o", ORIGIN, zonefile)
    assert re.search(r"ZSKs: 0 active, 1 present, 0 revoked", out.stderr)
    zone = load(tmp_path / "example.zone.signed")
    origin = dns.name.from_text(ORIGIN)
    node = zone.nodes[origin]
    ksk_tag = int(ksk.split("+")[-1])
    zsk_tag = int(zsk.split("+")[-1])
    dnskey_sigs = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, dns.rdatatype.DNSKEY)
    assert {s.key_tag for s in dnskey_sigs} == {ksk_tag}
    soa_sigs = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.RRSIG, dns.rdatatype.SOA)
    assert {s.key_tag for s in soa_sigs} == {zsk_tag}


def test_dsa_keys(tmp_path):
    keys = [keygen(tmp_path, alg="DSA", bits=1024), keygen(tmp_path, alg="DSA", bits=1024, ksk=True)]
    zonefile = write_zone(tmp_path, keys)
    run_sealer(tmp_path, "-o", ORIGIN, zonefile)
    check_peers(tmp_path / "example.zone.signed", rsa=False)
    # DSA predates NSEC3.
    out = run_sealer(tmp_path, "-o", ORIGIN, "-3", "AB", "-f", "n3.signed", zonefile, check=False)
    assert out.returncode == 1
    assert "NSEC3 generation requested with NSEC only DNSKEY" in out.stderr


def test_sep_key_needed_even_with_z(tmp_path):
    """-z lets one key-signing key sign everything; a zone with no SEP key
    at all is refused even with -z (kept as the signer always did)."""
    ksk = keygen(tmp_path, ksk=True)
    zonefile = write_zone(tmp_path, [ksk])
    out = run_sealer(tmp_path, "-o", ORIGIN, zonefile, check=False)
    assert out.returncode == 1
    assert "No non-KSK DNSKEY found; supply a ZSK or use '-z'." in out.stderr
    run_sealer(tmp_path, "-z", "-o", ORIGIN, zonefile)
    check_peers(tmp_path / "example.zone.signed")

    other = tmp_path / "zskonly"
    other.mkdir()
    zsk = keygen(other)
    zonefile = write_zone(other, [zsk])
    out = run_sealer(other, "-z", "-o", ORIGIN, zonefile, check=False)
    assert out.returncode == 1
    assert "no self signed KSK's found" in out.stderr
    assert not (other / "example.zone.signed").exists()


def make_v13(directory: pathlib.Path, base: str, now: int):
    """Gives an ldns key file the current private-key format with timing
    metadata, so that smart signing manages it."""
    priv = directory / (base + ".private")
    text = priv.read_text().replace("Private-key-format: v1.2", "Private-key-format: v1.3")
    stamp = time.strftime("%Y%m%d%H%M%S", time.gmtime(now - 86400))
    text += f"Created: {stamp}\nPublish: {stamp}\nActivate: {stamp}\n"
    priv.write_text(text)
    priv.chmod(0o600)


def test_smart_signing_adds_the_directory_keys(tmp_path):
    keydir = tmp_path / "keys"
    keydir.mkdir(mode=0o700)
    now = int(time.time())
    keys = rsa_keys(keydir)
    for k in keys:
        make_v13(keydir, k, now)
    zonefile = write_zone(tmp_path, [])
    run_sealer(tmp_path, "-S", "-K", keydir, "-o", ORIGIN, zonefile)
    signed = tmp_path / "example.zone.signed"
    check_peers(signed)
    zone = load(signed)
    dnskeys = zone.nodes[dns.name.from_text(ORIGIN)].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY)
    assert {dns.dnssec.key_id(k) for k in dnskeys} == {int(k.split("+")[-1]) for k in keys}


def test_dsset_and_generated_ds(tmp_path):
    """The DS set holds both digests of the KSK only, as ldns-key2ds makes
    them; -g takes a delegation's DS from the child's set file, and drops the
    DS of a delegation without one (kept as the signer always did)."""
    zsk, ksk = rsa_keys(tmp_path)
    zonefile = write_zone(tmp_path, [zsk, ksk])
    dsdir = tmp_path / "ds"
    dsdir.mkdir()
    # The child "insecure." gets a DS set; "secure." has none.
    child = dns.name.from_text("insecure.example.")
    (dsdir / "dsset-insecure.example.").write_text(
        "insecure.example.\tIN DS 4242 8 2 " + "AB" * 32 + "\n"
    )
    run_sealer(tmp_path, "-g", "-d", dsdir, "-C", "-l", "dlv.example.net", "-o", ORIGIN, zonefile)
    signed = tmp_path / "example.zone.signed"
    check_peers(signed)
    zone = load(signed)
    ds = zone.nodes[child].get_rdataset(dns.rdataclass.IN, dns.rdatatype.DS)
    assert [d.key_tag for d in ds] == [4242] and ds.ttl == 3600
    secure = zone.nodes[dns.name.from_text("secure.example.")]
    assert secure.get_rdataset(dns.rdataclass.IN, dns.rdatatype.DS) is None

    # The DS set has no TTL column: owner, class, type and the data.
    ours = []
    for line in (dsdir / "dsset-example.").read_text().splitlines():
        fields = line.split()
        assert fields[:3] == [ORIGIN, "IN", "DS"], line
        ours.append("".join(fields[3:]).lower())
    ours.sort()
    theirs = []
    for digest in ("-1", "-2"):
        out = subprocess.run([LDNS_KEY2DS, "-n", digest, ksk + ".key"], cwd=tmp_path,
                             capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        theirs.append("".join(out.stdout.split()[4:]).lower())
    assert ours == sorted(theirs)
    # The DLV set: the same data as DLV records under the lookaside domain.
    dlv = []
    for line in (dsdir / "dlvset-example.").read_text().splitlines():
        fields = line.split()
        assert fields[:3] == ["example.dlv.example.net.", "IN", "DLV"], line
        dlv.append("".join(fields[3:]).lower())
    assert sorted(dlv) == ours
    # The key set: the KSK's DNSKEY record with the SOA minimum as TTL.
    keyset = (dsdir / "keyset-example.").read_text()
    records = [l.split() for l in keyset.splitlines() if "DNSKEY" in l]
    assert len(records) == 1 and records[0][1] == "300"


def count(stats, what):
    m = re.search(rf"Signatures {what}:\s+(\d+)", stats)
    assert m, stats
    return int(m.group(1))


def test_resigning_keeps_replaces_and_drops(tmp_path):
    zsk, ksk = rsa_keys(tmp_path)
    zonefile = write_zone(tmp_path, [zsk, ksk])
    run_sealer(tmp_path, "-o", ORIGIN, zonefile)
    first = tmp_path / "example.zone.signed"

    # Valid signatures are kept.
    out = run_sealer(tmp_path, "-t", "-o", ORIGIN, "-f", "again.signed", first)
    assert count(out.stdout, "retained") > 0
    assert count(out.stdout, "generated") == 0
    assert count(out.stdout, "dropped") == 0
    check_peers(tmp_path / "again.signed")

    # Signatures that expire within the cycle are replaced.
    run_sealer(tmp_path, "-o", ORIGIN, "-e", "now+2h", "-f", "short.signed", zonefile)
    out = run_sealer(tmp_path, "-t", "-o", ORIGIN, "-f", "renewed.signed", tmp_path / "short.signed")
    assert count(out.stdout, "dropped") > 0
    assert count(out.stdout, "generated") == count(out.stdout, "dropped")
    renewed = load(tmp_path / "renewed.signed")
    horizon = int(time.time()) + 7 * 86400
    for _, node in renewed.nodes.items():
        for rds in node.rdatasets:
            if rds.rdtype == dns.rdatatype.RRSIG:
                assert all(sig.expiration > horizon for sig in rds)
    check_peers(tmp_path / "renewed.signed")

    # Signatures of a key that left the zone go, and the new key signs.
    zsk2 = keygen(tmp_path)
    old_tag = int(zsk.split("+")[-1])
    zone = load(first)
    apex = zone.nodes[dns.name.from_text(ORIGIN)]
    dnskeys = apex.get_rdataset(dns.rdataclass.IN, dns.rdatatype.DNSKEY)
    for key in [k for k in dnskeys if dns.dnssec.key_id(k) == old_tag]:
        dnskeys.remove(key)
    rolled = tmp_path / "rolled.zone"
    zone.to_file(str(rolled), relativize=False)
    with open(rolled, "a") as f:
        f.write((tmp_path / (zsk2 + ".key")).read_text())
    for suffix in (".key", ".private"):
        os.rename(tmp_path / (zsk + suffix), tmp_path / ("old-" + zsk + suffix))
    out = run_sealer(tmp_path, "-t", "-o", ORIGIN, "-f", "rolled.signed", rolled)
    assert count(out.stdout, "dropped") > 0
    zone = load(tmp_path / "rolled.signed")
    for _, node in zone.nodes.items():
        for rds in node.rdatasets:
            if rds.rdtype == dns.rdatatype.RRSIG:
                assert old_tag not in {s.key_tag for s in rds}
    check_peers(tmp_path / "rolled.signed")


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir() if p.name.startswith("tmp-") or
                  p.name.endswith(".signed"))


@pytest.mark.parametrize("case", ["zsk-without-private", "future-start"])
def test_incomplete_zone_leaves_no_output(tmp_path, case):
    zsk, ksk = rsa_keys(tmp_path)
    zonefile = write_zone(tmp_path, [zsk, ksk])
    args = []
    if case == "zsk-without-private":
        (tmp_path / (zsk + ".private")).unlink()
    else:
        args = ["-s", "now+1h"]
    out = run_sealer(tmp_path, "-o", ORIGIN, *args, zonefile, check=False)
    assert out.returncode == 1, out.stderr
    assert "sealer: fatal: DNSSEC completeness test failed." in out.stderr
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["-h"], 0, "Usage:"),
        (["-Q", "x.zone"], 1, "sealer: invalid argument -Q"),
        (["-F", "x.zone"], 1, "sealer: invalid argument -F"),
        ([], 1, "Usage:"),
        (["-D", "x.zone"], 1, "sealer: unhandled option -D"),
        (["-s", "now+2d", "-e", "now+1d", "x.zone"], 1, "end time must be after the start time"),
        (["-s", "now", "-e", "now", "x.zone"], 1, "end time must be after the start time"),
        (["-s", "now", "-e", "now+1h", "-j", "3600", "x.zone"], 1, "jitter must be smaller"),
        (["-j", "-5", "x.zone"], 1, "jitter must be numeric and positive"),
        (["-i", "12x", "x.zone"], 1, "cycle period must be numeric and positive"),
        (["-H", "65536", "x.zone"], 1, "iterations too big"),
        (["-H", "10z", "x.zone"], 1, "iterations must be numeric"),
        (["-N", "sometimes", "x.zone"], 1, "unknown soa serial format: sometimes"),
        (["-I", "binary", "x.zone"], 1, "unknown file format: binary"),
    ],
)
def test_command_line(tmp_path, args, status, message):
    out = run_sealer(tmp_path, *args, check=False)
    assert out.returncode == status, out.stderr
    assert message in out.stderr


def test_chain_changes_need_u(tmp_path):
    keys = rsa_keys(tmp_path)
    zonefile = write_zone(tmp_path, keys)
    run_sealer(tmp_path, "-o", ORIGIN, "-3", "AABB", "-H", "2", "-f", "n3.signed", zonefile)
    # Signed again without options, the NSEC3 chain and its parameters stay.
    run_sealer(tmp_path, "-o", ORIGIN, "-f", "n3b.signed", "n3.signed")
    owners, params = nsec3_owners(load(tmp_path / "n3b.signed"))
    assert params.salt == bytes.fromhex("AABB") and params.iterations == 2 and owners
    out = run_sealer(tmp_path, "-o", ORIGIN, "-3", "CCDD", "-f", "x.signed", "n3.signed", check=False)
    assert "An NSEC3 chain exists with a different salt. Use -u to update it." in out.stderr
    # With -u the old chain is replaced.
    run_sealer(tmp_path, "-o", ORIGIN, "-u", "-3", "CCDD", "-H", "2", "-f", "n3c.signed", "n3.signed")
    owners, params = nsec3_owners(load(tmp_path / "n3c.signed"))
    assert params.salt == bytes.fromhex("CCDD")
    assert owners == {ldns_hash(n, 2, "CCDD") for n in CHAIN + ["insecure.example."]}
    check_peers(tmp_path / "n3c.signed")
    # -u alone turns it back into an NSEC zone.
    run_sealer(tmp_path, "-o", ORIGIN, "-u", "-f", "nsec.signed", "n3.signed")
    zone = load(tmp_path / "nsec.signed")
    assert not nsec3_owners(zone)[0]
    check_peers(tmp_path / "nsec.signed")
    # An NSEC zone does not become NSEC3 without -u.
    run_sealer(tmp_path, "-o", ORIGIN, "-f", "plain.signed", zonefile)
    out = run_sealer(tmp_path, "-o", ORIGIN, "-3", "AA", "-f", "y.signed", "plain.signed", check=False)
    assert "Zone contains NSEC records.  Use -u to update to NSEC3." in out.stderr


def canonical_records(path):
    zone = load(path)
    return sorted(zone.to_text(relativize=False).splitlines())


def test_parallel_output_equals_serial(tmp_path):
    """PKCS #1 v1.5 signatures are deterministic: with the same times, one
    worker and many workers write the same records."""
    keys = rsa_keys(tmp_path)
    zonefile = write_zone(tmp_path, keys)
    times = ["-s", "20260101000000", "-e", "20360101000000"]
    run_sealer(tmp_path, "-n", "1", *times, "-o", ORIGIN, "-P", "-f", "one.signed", zonefile)
    run_sealer(tmp_path, "-n", "9", *times, "-o", ORIGIN, "-f", "many.signed", zonefile)
    assert canonical_records(tmp_path / "one.signed") == canonical_records(tmp_path / "many.signed")
    run_sealer(tmp_path, "-n", "3", *times, "-o", ORIGIN, "-O", "raw", "-f", "raw.signed", zonefile)
    assert (tmp_path / "raw.signed").read_bytes()[:4] != b"; Fi"
    # The raw zone reads back: signing it again keeps every signature.
    out = run_sealer(tmp_path, "-I", "raw", "-t", *times, "-o", ORIGIN, "-f", "fromraw.signed",
                     "raw.signed")
    assert count(out.stdout, "generated") == 0 and count(out.stdout, "retained") > 0
    assert canonical_records(tmp_path / "fromraw.signed") == canonical_records(tmp_path / "one.signed")


def test_serial_update_and_case_duplicates(tmp_path):
    keys = rsa_keys(tmp_path)
    text = ZONE + "dup.example. IN MX 10 Mail.Example.\ndup.example. IN MX 10 mail.example.\n"
    zonefile = write_zone(tmp_path, keys, text=text)
    out = run_sealer(tmp_path, "-N", "increment", "-o", ORIGIN, zonefile)
    zone = load(tmp_path / "example.zone.signed")
    soa = zone.nodes[dns.name.from_text(ORIGIN)].get_rdataset(dns.rdataclass.IN, dns.rdatatype.SOA)
    assert list(soa)[0].serial == 2024010102
    mx = zone.nodes[dns.name.from_text("dup.example.")].get_rdataset(dns.rdataclass.IN, dns.rdatatype.MX)
    assert len(mx) == 1
    check_peers(tmp_path / "example.zone.signed")
    out = run_sealer(tmp_path, "-N", "keep", "-o", ORIGIN, "-f", "k.signed", zonefile)
    assert "Serial number not advanced" not in out.stderr


def test_interrupt_leaves_no_output(tmp_path):
    """SIGINT while the workers sign ends the run with "process aborted by
    user" and removes the temporary file."""
    keys = rsa_keys(tmp_path)
    lines = [f"h{i}.example. IN A 10.0.{i >> 8 & 255}.{i & 255}" for i in range(40000)]
    zonefile = write_zone(tmp_path, keys, text=ZONE + "\n".join(lines) + "\n")
    proc = subprocess.Popen(
        [str(sealer_path()), "-n", "1", "-o", ORIGIN, zonefile.name],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        # The temporary file exists from just before the signing starts.
        def started():
            assert proc.poll() is None, proc.communicate()
            return any(p.name.startswith("tmp-") for p in tmp_path.iterdir())
        assert waits.until(started, 120), "no temporary file appeared"
        proc.send_signal(2)
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    if proc.returncode == 0:
        pytest.skip("the zone was signed before the signal arrived")
    assert proc.returncode == 1, err
    assert "Sanitizer" not in err, err
    assert "sealer: fatal: process aborted by user" in err
    assert leftovers(tmp_path) == []


def test_jitter_spreads_expirations_inside_the_window(tmp_path):
    keys = rsa_keys(tmp_path)
    zonefile = write_zone(tmp_path, keys)
    start, end = "20260101000000", "20360101000000"
    run_sealer(tmp_path, "-s", start, "-e", end, "-j", "86400", "-o", ORIGIN, zonefile)
    zone = load(tmp_path / "example.zone.signed")
    expirations = set()
    for _, node in zone.nodes.items():
        for rds in node.rdatasets:
            if rds.rdtype == dns.rdatatype.RRSIG:
                expirations.update(sig.expiration for sig in rds)
    latest = calendar.timegm(time.strptime(end, "%Y%m%d%H%M%S"))
    assert all(latest - 86400 < e <= latest for e in expirations), expirations
    assert len(expirations) > 1
