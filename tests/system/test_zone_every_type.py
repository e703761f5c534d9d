"""A zone holding one record of every type passes kzonecheck and
ldns-read-zone after our text -> wire -> text round trip.

Our side is the driver case of dns_zone_roundtrip_test
(ZoneRoundtripDriver.Convert): it reads lib/dns/tests/data/every_type.zone,
renders each record into a message and parses it back, and writes the
records as text. The written zone must be accepted by kzonecheck, and
ldns-read-zone must read the same records from it as from the fixture.

A peer without a text form for some type refuses that type's records; each
such type is listed in KZONECHECK_INTENDED or LDNS_INTENDED with the reason,
and the test checks the reason still holds: the peer refuses our text of
those records yet accepts the same records in the generic form of RFC 3597
(built from the wire bytes we read back), which shows that only the text
form is unknown to it, not our data.
"""
import os
import re
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURE = os.path.join(ROOT, "lib/dns/tests/data/every_type.zone")
ORIGIN = "example."

# Every type the library converts that belongs in zone data: the record
# types of the type table less OPT, TSIG, TKEY and KEYDATA, plus one
# private type in the generic form.
EVERY_TYPE = {
    "A", "NS", "MD", "MF", "CNAME", "SOA", "MB", "MG", "MR", "NULL", "WKS", "PTR", "HINFO",
    "MINFO", "MX", "TXT", "RP", "AFSDB", "X25", "ISDN", "RT", "NSAP", "NSAP-PTR", "SIG", "KEY",
    "PX", "GPOS", "AAAA", "LOC", "NXT", "SRV", "NAPTR", "KX", "CERT", "A6", "DNAME", "APL", "DS",
    "SSHFP", "IPSECKEY", "RRSIG", "NSEC", "DNSKEY", "DHCID", "NSEC3", "NSEC3PARAM", "HIP", "SPF",
    "UNSPEC", "DLV", "TYPE65280",
}

# Types whose text form kzonecheck does not read: it says "unsupported record
# type" (for WKS, X25 and GPOS "invalid number").
KZONECHECK_INTENDED = {
    "MD": "obsolete mailbox type (RFC 973): no text form",
    "MF": "obsolete mailbox type (RFC 973): no text form",
    "MB": "experimental mailbox type: no text form",
    "MG": "experimental mailbox type: no text form",
    "MR": "experimental mailbox type: no text form",
    "NULL": "has no text form even in the generic spelling under its mnemonic",
    "WKS": "no text form",
    "X25": "no text form",
    "ISDN": "no text form",
    "NSAP": "no text form",
    "NSAP-PTR": "no text form",
    "SIG": "no text form (superseded by RRSIG)",
    "PX": "no text form",
    "GPOS": "no text form",
    "NXT": "no text form (superseded by NSEC)",
    "A6": "no text form (historic, RFC 6563)",
    "HIP": "no text form",
    "UNSPEC": "no text form",
    "DLV": "no text form (historic, RFC 8749)",
}

# Types whose text form ldns-read-zone does not read.
LDNS_INTENDED = {
    "NXT": "no text reader for NXT data",
    "A6": "no text reader for A6 data",
}

# Records ldns reads from our text and from the fixture's, but reads wrongly,
# so the two readings are not compared; each has a check that the misreading
# is still there.
def _nsap_ptr_as_string(lines):
    # ldns takes NSAP-PTR data for a character string, not a domain name
    # (RFC 1348), so the fixture's relative "host" stays "host" while our
    # absolute "host.example." is read as it stands.
    return any(l.split("\t")[3] == "NSAP-PTR" and l.split("\t")[4].startswith('"')
               for l in lines)


def _unspec_as_type0(lines):
    # ldns maps the UNSPEC mnemonic to type 0.
    return any(l.startswith("unspec.") and l.split("\t")[3] == "TYPE0" for l in lines)


LDNS_MISREADS = {"NSAP-PTR": _nsap_ptr_as_string, "UNSPEC": _unspec_as_type0}

# Our own zone checks refuse the obsolete MD and MF (use MX, RFC 973); the
# round-trip driver reads without them, the zone-file driver with them.
OURS_ZONE_REFUSES = {"MD", "MF"}


# ---------------------------------------------------------------------------
# Zone text helpers.

def split_records(text):
    """The fixture's directives and its records, each record with its
    continuation lines: a record ends at a newline outside parentheses,
    quotes and comments."""
    head, records, current, depth = [], [], [], 0
    for line in text.splitlines():
        if not current and (not line.strip() or line.lstrip().startswith((";", "$"))):
            head.append(line)
            continue
        current.append(line)
        quoted, escaped = False, False
        for ch in line:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                quoted = not quoted
            elif not quoted and ch == ";":
                break
            elif not quoted and ch == "(":
                depth += 1
            elif not quoted and ch == ")":
                depth -= 1
        if depth == 0:
            records.append("\n".join(current))
            current = []
    assert not current, "unterminated record at the end of the fixture"
    return head, records


def record_type(record):
    """The type field of a record whose line starts with its owner."""
    fields = record.split()[1:]
    while fields and (fields[0].isdigit() or fields[0] in ("IN", "CH", "HS")):
        fields = fields[1:]
    return fields[0].upper()


def write(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def without(records, types):
    return [r for r in records if record_type(r) not in types]


def of_type(records, rtype):
    found = [r for r in records if record_type(r) == rtype]
    assert found, rtype
    return found


# ---------------------------------------------------------------------------
# Our side and the peers.

def roundtrip(program, src, dst):
    env = dict(os.environ, TARN_ZONE_ROUNDTRIP_IN=src, TARN_ZONE_ROUNDTRIP_OUT=dst,
               TARN_ZONE_ROUNDTRIP_ORIGIN=ORIGIN)
    out = subprocess.run([str(program("dns_zone_roundtrip_test")),
                          "--gtest_filter=ZoneRoundtripDriver.Convert"],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    result = [l[len("RESULT "):] for l in lines if l.startswith("RESULT ")]
    assert result, out.stdout + out.stderr
    return {
        "result": result[0],
        "count": int([l.split()[1] for l in lines if l.startswith("RECORDS ")][0]),
        "loaded": [l[len("RR "):] for l in lines if l.startswith("RR ")],
        "wire": sorted(l[len("RR "):] for l in lines if l.startswith("RR ")),
        "problems": [l for l in lines if l.startswith(("FAIL ", "CHANGED ", "ERROR "))],
    }


def written_records(path):
    with open(path) as f:
        return [l for l in f.read().splitlines() if l and not l.startswith("$")]


def generic_forms(wire, rtype_number):
    """RFC 3597 section 5 generic lines for the records of one type."""
    lines = []
    for entry in wire:
        owner, ttl, rclass, rtype, data = (entry.split(" ") + [""])[:5]
        if int(rtype) == rtype_number:
            assert rclass == "1", entry
            lines.append(f"{owner} {ttl} IN TYPE{rtype} \\# {len(data) // 2} {data}".rstrip())
    assert lines, rtype_number
    return lines


def kzonecheck(path):
    out = subprocess.run(["kzonecheck", "-o", ORIGIN, path], capture_output=True, text=True,
                         timeout=120)
    return out.returncode == 0, out.stdout + out.stderr


def ldns(path):
    out = subprocess.run(["ldns-read-zone", path], capture_output=True, text=True, timeout=120)
    lines = [l for l in out.stdout.splitlines() if l and not l.startswith(";")]
    return out.returncode == 0, lines, out.stderr


@pytest.fixture
def converted(program, tmp_path):
    """The fixture after our round trip: its records as written, the wire
    bytes read from the fixture, and the number of each type written."""
    out = str(tmp_path / "ours.zone")
    first = roundtrip(program, FIXTURE, out)
    assert first["result"] == "success", first
    assert first["problems"] == [], first["problems"]
    ours = written_records(out)
    # With no problems every record read was written, in the same order: the
    # pairs give the number of each mnemonic we wrote.
    assert len(ours) == len(first["loaded"])
    numbers = {line.split(" ")[3]: int(entry.split(" ")[3])
               for line, entry in zip(ours, first["loaded"])}
    return {"dir": tmp_path, "first": first, "ours": ours, "numbers": numbers}


def _needs(tool):
    if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
        pytest.skip(f"{tool} is not installed")


# ---------------------------------------------------------------------------
# Tests.

def test_every_type_survives_our_round_trip(program, converted):
    """Every fixture record comes back, with the same bytes, and the written
    zone reads back to the same records and the same text."""
    with open(FIXTURE) as f:
        _, fixture_records = split_records(f.read())
    first = converted["first"]
    assert first["count"] == len(fixture_records) == len(converted["ours"])
    assert {record_type(r) for r in fixture_records} == EVERY_TYPE
    assert {l.split(" ")[3] for l in converted["ours"]} == EVERY_TYPE

    again = str(converted["dir"] / "again.zone")
    second = roundtrip(program, str(converted["dir"] / "ours.zone"), again)
    assert second["result"] == "success" and second["problems"] == [], second
    assert second["wire"] == first["wire"]
    assert sorted(written_records(again)) == sorted(converted["ours"])


def test_our_zone_checks_refuse_only_md_and_mf(program, converted):
    """The zone-file driver, which loads with the zone checks, refuses the
    fixture for its MD and MF records, and without them reads the same
    bytes as the round-trip driver."""
    with open(FIXTURE) as f:
        head, fixture_records = split_records(f.read())

    def dump(path):
        env = dict(os.environ, TARN_MASTER_DUMP=path, TARN_MASTER_ORIGIN=ORIGIN)
        out = subprocess.run([str(program("dns_master_test")), "--gtest_filter=MasterDriver.Dump"],
                             env=env, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stdout + out.stderr
        lines = out.stdout.splitlines()
        result = [l[len("RESULT "):] for l in lines if l.startswith("RESULT ")]
        assert result, out.stdout + out.stderr
        return result[0], sorted(l for l in lines[lines.index("RESULT " + result[0]) + 1:]
                                 if l.count(" ") == 4 and not l.startswith("["))

    result, _ = dump(FIXTURE)
    assert result == "obsolete", "the zone checks now take MD/MF: update OURS_ZONE_REFUSES"
    rest = write(str(converted["dir"] / "no_md_mf.zone"),
                 head + without(fixture_records, OURS_ZONE_REFUSES))
    result, wire = dump(rest)
    assert result == "success"
    numbers = {converted["numbers"][t] for t in OURS_ZONE_REFUSES}
    assert wire == [w for w in converted["first"]["wire"] if int(w.split(" ")[3]) not in numbers]


def test_kzonecheck_accepts_our_zone(program, converted):
    _needs("kzonecheck")
    d, ours = converted["dir"], converted["ours"]
    accepted = without(ours, KZONECHECK_INTENDED)
    ok, text = kzonecheck(write(str(d / "kz.zone"), accepted))
    assert ok, text
    with open(FIXTURE) as f:
        head, fixture_records = split_records(f.read())
    ok, text = kzonecheck(write(str(d / "kz_fixture.zone"),
                                head + without(fixture_records, KZONECHECK_INTENDED)))
    assert ok, "the fixture itself: " + text

    for rtype, reason in KZONECHECK_INTENDED.items():
        ok, text = kzonecheck(write(str(d / "kz_text.zone"), accepted + of_type(ours, rtype)))
        assert not ok, f"kzonecheck now reads {rtype} text: drop it from KZONECHECK_INTENDED"
        generic = generic_forms(converted["first"]["wire"], converted["numbers"][rtype])
        ok, text = kzonecheck(write(str(d / "kz_generic.zone"), accepted + generic))
        assert ok, f"{rtype} ({reason}): kzonecheck refuses the data too: {text}"


def test_ldns_reads_our_zone_as_the_fixture(program, converted):
    _needs("ldns-read-zone")
    d, ours = converted["dir"], converted["ours"]
    with open(FIXTURE) as f:
        head, fixture_records = split_records(f.read())
    ok, from_ours, err = ldns(write(str(d / "ldns.zone"), without(ours, LDNS_INTENDED)))
    assert ok, err
    ok, from_fixture, err = ldns(write(str(d / "ldns_fixture.zone"),
                                       head + without(fixture_records, LDNS_INTENDED)))
    assert ok, "the fixture itself: " + err
    assert len(from_ours) == len(from_fixture) == len(ours) - len(
        [l for l in ours if l.split(" ")[3] in LDNS_INTENDED])

    # ldns prints both in its own form (case of hex digits, generic data,
    # quoting), so its two readings compare as they are.
    def compared(lines):
        owners = {l.split(" ")[0].lower() for l in ours if l.split(" ")[3] in LDNS_MISREADS}
        return sorted(l for l in lines if l.split("\t")[0].lower() not in owners)

    assert compared(from_ours) == compared(from_fixture)
    for rtype, check in LDNS_MISREADS.items():
        assert check(from_ours) and check(from_fixture), \
            f"ldns now reads {rtype} right: drop it from LDNS_MISREADS"
    assert len(compared(from_ours)) == len(from_ours) - len(LDNS_MISREADS)

    accepted = without(ours, LDNS_INTENDED)
    for rtype, reason in LDNS_INTENDED.items():
        ok, _, _ = ldns(write(str(d / "ldns_text.zone"), accepted + of_type(ours, rtype)))
        assert not ok, f"ldns now reads {rtype} text: drop it from LDNS_INTENDED"
        generic = generic_forms(converted["first"]["wire"], converted["numbers"][rtype])
        ok, _, err = ldns(write(str(d / "ldns_generic.zone"), accepted + generic))
        assert ok, f"{rtype} ({reason}): ldns refuses the data too: {err}"
