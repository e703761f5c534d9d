"""Record data against dnspython: text -> wire, wire -> text, the canonical
(digest) form and the compression used when rendering, for every record type
the library implements, over RFC examples and generated records.

Our side is the converter case of dns_rdata_types_test (RdataTypes.Converter),
fed one request per line. A later type adds rows to ROWS (or a generator to
GENERATORS) and, where dnspython reads it differently by design, a line to
DIFFERENCES.
"""
import io
import ipaddress
import os
import random
import subprocess

import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.wire
import pytest

IN, CH, HS = 1, 3, 4

# Where our forms and dnspython's differ on purpose. Each entry is checked to
# still hold, so a list that goes stale fails too.
DIFFERENCES = {
    # dnspython has no classes of its own for these obsolete single-name
    # types (nor for A in class HS); they have NS's (A's) layout, so its NS
    # (IN A) implementation is the reference.
    "stand-in": {"MD": "NS", "MF": "NS", "MB": "NS", "MG": "NS", "MR": "NS"},
    # OPT has no master-file form: we refuse OPT text ("not implemented",
    # and the generic form as a meta type); dnspython writes options in its
    # own words ("Generic 10"). Only wire and rendering are compared.
    "opt-text": True,
    # AAAA text is the system's address-to-text form (RFC 5952 shortening
    # of the first longest zero run, IPv4-mapped addresses dotted);
    # dnspython leaves some ties of zero runs unshortened. Compared by the
    # address each denotes.
    "aaaa-text": True,
    # The generic form (RFC 3597 section 5) is written with upper-case hex
    # digits, dnspython's with lower-case ones; either reads back the same.
    # dnspython also ends empty data ("\\# 0 ") with a space.
    "generic-hex-case": True,
    # A strict decompression context refuses a pointer inside DNAME data
    # (a later-generation type); dnspython follows any pointer. With the
    # lenient context both follow it.
    "dname-strict-pointer": True,
}

# ---------------------------------------------------------------------------
# Rows: (class, type mnemonic, text, origin or None).

ROWS = [
    # RFC 1035 section 5.3, the example zone (origin ISI.EDU.), with the
    # record formats of section 3.3.
    (IN, "SOA", "VENERA Action\\.domains ( 20 7200 600 3600000 60 )", "ISI.EDU."),
    (IN, "NS", "A.ISI.EDU.", "ISI.EDU."),
    (IN, "NS", "VENERA", "ISI.EDU."),
    (IN, "NS", "VAXA", "ISI.EDU."),
    (IN, "A", "26.3.0.103", "ISI.EDU."),
    (IN, "A", "10.1.0.52", "ISI.EDU."),
    (IN, "A", "128.9.0.32", "ISI.EDU."),
    (IN, "A", "10.2.0.27", "ISI.EDU."),
    (IN, "A", "128.9.0.33", "ISI.EDU."),
    # RFC 1035 section 3.3 types one by one.
    (IN, "CNAME", "USC-ISIC.ARPA.", None),
    (IN, "MB", "VENERA.ISI.EDU.", None),
    (IN, "MD", "VENERA.ISI.EDU.", None),
    (IN, "MF", "VENERA.ISI.EDU.", None),
    (IN, "MG", "Action\\.domains.ISI.EDU.", None),
    (IN, "MR", "Mockapetris.ISI.EDU.", None),
    (IN, "PTR", "SRI-NIC.ARPA.", None),
    (IN, "SOA", "SRI-NIC.ARPA. HOSTMASTER.SRI-NIC.ARPA. 870611 1800 300 604800 86400", None),
    (IN, "SOA", "ns.example. hostmaster.example. 42 3h 15m 1w 1d", None),
    (IN, "SOA", ". . 4294967295 0 0 0 0", None),
    (IN, "DNAME", "target.example.", None),
    (IN, "DNAME", "Sub.Target.EXAMPLE.", None),
    (IN, "NS", "@", "example."),
    (IN, "NS", ".", None),
    (IN, "NS", "a\\.b\\032c\\255.example.", None),
    (IN, "AAAA", "2001:db8::1", None),
    (IN, "AAAA", "::ffff:192.0.2.1", None),
    (IN, "AAAA", "::", None),
    (IN, "AAAA", "2001:db8:0:0:1:0:0:1", None),
    (IN, "AAAA", "fe80::abcd:ef01:2345:6789", None),
    (CH, "A", "chaos.example. 402", None),
    (CH, "A", "CH.Example. 177777", None),
    (HS, "A", "192.0.2.1", None),
    # RFC 3597 section 5: the generic form of a known and of unknown types.
    (IN, "A", "\\# 4 0A000001", None),
    (IN, "NS", "\\# 13 036e7331076578616d706c6500", None),
    (32, "TYPE731", "\\# 6 abcd ( ef 01 23 45 )", None),
    (HS, "TYPE62347", "\\# 0", None),
]

# Wire rows: (class, type mnemonic, message hex, offset of the data).
# RFC 1035 section 4.1.4: F.ISI.ARPA at offset 20; the record data at 40
# is FOO followed by a pointer to it.
RFC1035_MSG = "00" * 20 + "0146034953490441525041" + "00" + "00" * 8
WIRE_ROWS = [
    (IN, t, RFC1035_MSG + "03464f4fc014", 40)
    for t in ("NS", "MD", "MF", "CNAME", "MB", "MG", "MR", "PTR", "DNAME")
] + [
    (IN, "SOA", RFC1035_MSG + "c01403464f4fc014" + "0000000100000002000000030000000400000005", 40),
    (CH, "A", RFC1035_MSG + "c0140102", 40),
    (IN, "OPT", "000a0003616263" + "00010000", 0),
    (IN, "OPT", "", 0),
    (IN, "A", "0a000001", 0),
    (IN, "AAAA", "20010db8000000000000000000000001", 0),
]

# Records both sides must refuse: (class, type, text, origin).
BAD_ROWS = [
    (IN, "A", "1.2.3.4.5", None),
    (IN, "A", "256.1.1.1", None),
    (IN, "AAAA", "192.0.2.1", None),
    (IN, "AAAA", "1::2::3", None),
    (IN, "NS", "a..example.", None),
    (IN, "SOA", "ns.example. hm.example. 4294967296 1 2 3 4", None),
    (IN, "SOA", "ns.example. hm.example. 1 2 3 4", None),
    (CH, "A", "chaos.example. 200000", None),
    # RFC 3597 section 4: names inside data are never compressed in stored
    # (generic) form; a pointer there is refused.
    (IN, "NS", "\\# 4 0161c000", None),
    (IN, "A", "\\# 5 0a00000102", None),
    (IN, "A", "\\# 3 0a0000", None),
]


# ---------------------------------------------------------------------------
# Generated records.

def _label(rng):
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"
    n = rng.randint(1, 12)
    text = "".join(rng.choice(alphabet) for _ in range(n))
    if rng.random() < 0.1:
        text += rng.choice(["\\.", "\\032", "\\200", "\\\\"])
    return text


def _name(rng):
    return ".".join(_label(rng) for _ in range(rng.randint(1, 4))) + "."


def _ipv6(rng):
    groups = [rng.choice([0, 0, 0, rng.randint(0, 0xFFFF)]) for _ in range(8)]
    return ":".join("%x" % g for g in groups)


GENERATORS = [
    lambda rng: (IN, "A", ".".join(str(rng.randint(0, 255)) for _ in range(4)), None),
    lambda rng: (HS, "A", ".".join(str(rng.randint(0, 255)) for _ in range(4)), None),
    lambda rng: (IN, "AAAA", _ipv6(rng), None),
    lambda rng: (CH, "A", "%s %o" % (_name(rng), rng.randint(0, 0xFFFF)), None),
    lambda rng: (IN, rng.choice(["NS", "CNAME", "PTR", "DNAME", "MB", "MD", "MF", "MG", "MR"]),
                 _name(rng), None),
    lambda rng: (IN, "NS", _label(rng), "Origin.Example."),
    lambda rng: (IN, "SOA", "%s %s %d %d %d %d %d" % (
        _name(rng), _name(rng), *(rng.randint(0, 2**32 - 1) for _ in range(5))), None),
]


def generated(count=300, seed=20240610):
    rng = random.Random(seed)
    return [GENERATORS[i % len(GENERATORS)](rng) for i in range(count)]


def generated_opt_wire(count=40, seed=7):
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        data = b""
        for _ in range(rng.randint(0, 4)):
            payload = bytes(rng.randint(0, 255) for _ in range(rng.randint(0, 70)))
            data += rng.randint(0, 65535).to_bytes(2, "big") + len(payload).to_bytes(2, "big")
            data += payload
        rows.append((IN, "OPT", data.hex(), 0))
    return rows


# ---------------------------------------------------------------------------
# Our converter.

def _typenum(mnemonic):
    return dns.rdatatype.from_text(mnemonic)


def convert(program, tmp_path, requests):
    """requests: tab-separated lines; returns one result tuple per line."""
    inp, out = tmp_path / "requests", tmp_path / "answers"
    inp.write_text("".join(r + "\n" for r in requests))
    env = dict(os.environ, TARN_RDATA_CONVERT_IN=str(inp), TARN_RDATA_CONVERT_OUT=str(out))
    run = subprocess.run([str(program("dns_rdata_types_test")), "--gtest_filter=RdataTypes.Converter"],
                         env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = out.read_text().splitlines()
    assert len(lines) == len(requests)
    return [tuple(line.split("\t")) for line in lines]


def text_request(cls, mnemonic, text, origin):
    return "\t".join(["text", str(cls), str(_typenum(mnemonic)), origin or ".", text])


def wire_request(cls, mnemonic, msg, offset, kind):
    return "\t".join(["wire", str(cls), str(_typenum(mnemonic)), msg, str(offset), kind])


# ---------------------------------------------------------------------------
# dnspython's side.

def reference_type(cls, mnemonic):
    """The (class, type) whose dnspython implementation is the reference."""
    mnemonic = DIFFERENCES["stand-in"].get(mnemonic, mnemonic)
    if cls == HS and mnemonic == "A":
        cls = IN
    return cls, _typenum(mnemonic)


def rendered(rd):
    """rd written after the name example. at offset 12, compressing."""
    f = io.BytesIO()
    f.write(b"\0" * 12)
    compress = {}
    dns.name.from_text("example.").to_wire(f, compress)
    start = f.tell()
    rd.to_wire(f, compress)
    return f.getvalue()[start:]


def peer_from_text(cls, mnemonic, text, origin):
    rcls, rtype = reference_type(cls, mnemonic)
    o = dns.name.from_text(origin) if origin else None
    return dns.rdata.from_text(rcls, rtype, text, origin=o, relativize=False)


def peer_from_wire(cls, mnemonic, wire):
    rcls, rtype = reference_type(cls, mnemonic)
    return dns.rdata.from_wire(rcls, rtype, wire, 0, len(wire))


def check_against_peer(ours, rd, mnemonic):
    """Compares one record with dnspython's; returns the name of the listed
    difference the comparison had to allow, or None."""
    status, wire, text, digest, render = ours
    digest = "" if digest == "." else digest  # "." stands for an empty digest
    assert status == "ok"
    assert wire == rd.to_wire().hex()
    assert render == rendered(rd).hex()
    if mnemonic == "OPT":
        assert DIFFERENCES["opt-text"]
        assert digest == "-"
        # We have no text for OPT; dnspython has one of its own (empty for
        # an OPT without options, where the two agree).
        return "opt-text" if text != rd.to_text() else None
    used = None
    if mnemonic == "AAAA" and text != rd.to_text():
        assert DIFFERENCES["aaaa-text"]
        assert ipaddress.IPv6Address(text) == ipaddress.IPv6Address(rd.to_text())
        used = "aaaa-text"
    elif text.startswith("\\# ") and text != rd.to_text():
        assert DIFFERENCES["generic-hex-case"]
        assert text.lower() == rd.to_text().lower().rstrip()
        used = "generic-hex-case"
    else:
        assert text == rd.to_text()
    assert digest == rd.to_digestable().hex()
    return used


# ---------------------------------------------------------------------------
# The tests.

def test_text_rows_match_dnspython(program, tmp_path):
    rows = ROWS + generated()
    answers = convert(program, tmp_path, [text_request(*r) for r in rows])
    seen = set()
    for row, ours in zip(rows, answers):
        cls, mnemonic, text, origin = row
        assert ours[0] == "ok", (row, ours)
        rd = peer_from_text(cls, mnemonic, text, origin)
        try:
            seen.add(check_against_peer(ours, rd, mnemonic))
        except AssertionError as e:
            raise AssertionError(f"{row}: ours {ours}, dnspython {rd.to_wire().hex()} "
                                 f"{rd.to_text()!r}") from e
    # The differences listed for text still occur: a list gone stale fails.
    assert {"aaaa-text", "generic-hex-case"} <= seen, seen


def test_text_we_write_reads_back_the_same(program, tmp_path):
    rows = ROWS + generated(seed=99)
    first = convert(program, tmp_path, [text_request(*r) for r in rows])
    again = convert(program, tmp_path,
                    [text_request(r[0], r[1], a[2], None) for r, a in zip(rows, first)])
    for a, b in zip(first, again):
        assert a == b


def test_wire_rows_match_dnspython(program, tmp_path):
    rows = WIRE_ROWS + generated_opt_wire()
    answers = convert(program, tmp_path, [wire_request(*r, "any") for r in rows])
    seen = set()
    for row, ours in zip(rows, answers):
        cls, mnemonic, msg, offset = row
        whole = bytes.fromhex(msg)
        rcls, rtype = reference_type(cls, mnemonic)
        rd = dns.rdata.from_wire(rcls, rtype, whole, offset, len(whole) - offset)
        try:
            seen.add(check_against_peer(ours, rd, mnemonic))
        except AssertionError as e:
            raise AssertionError(f"{row}: ours {ours}, dnspython {rd.to_wire().hex()}") from e
    assert "opt-text" in seen


def test_uncompressed_target_rule(program, tmp_path):
    # A strict context grants pointers to first-generation types only.
    rows = [r for r in WIRE_ROWS if r[3] == 40]
    answers = convert(program, tmp_path, [wire_request(*r, "strict") for r in rows]
                      + [wire_request(*r, "none") for r in rows])
    strict, none = answers[:len(rows)], answers[len(rows):]
    for row, s, n in zip(rows, strict, none):
        assert n == ("error", "disallowed (by application policy)"), row
        if row[1] == "DNAME":
            assert DIFFERENCES["dname-strict-pointer"]
            assert s == ("error", "disallowed (by application policy)")
            whole = bytes.fromhex(row[2])
            # dnspython follows it: the difference is still there.
            rd = dns.rdata.from_wire(IN, dns.rdatatype.DNAME, whole, 40, len(whole) - 40)
            assert rd.target == dns.name.from_text("FOO.F.ISI.ARPA.")
        else:
            assert s[0] == "ok", row

    # Rendering: a DNAME target is written in full even where the name was
    # written before; NS points at it. dnspython agrees.
    answers = convert(program, tmp_path, [text_request(IN, "DNAME", "a.example.", None),
                                          text_request(IN, "NS", "a.example.", None)])
    assert answers[0][4] == "01610765" + "78616d706c6500"
    assert answers[1][4] == "0161c00c"
    for ours, t in zip(answers, ("DNAME", "NS")):
        assert ours[4] == rendered(peer_from_text(IN, t, "a.example.", None)).hex()


def test_bad_records_refused_by_both(program, tmp_path):
    answers = convert(program, tmp_path, [text_request(*r) for r in BAD_ROWS])
    for row, ours in zip(BAD_ROWS, answers):
        assert ours[0] == "error", (row, ours)
        with pytest.raises(Exception):
            peer_from_text(*row)


def test_stand_ins_are_still_missing_from_dnspython():
    # When dnspython grows these classes, compare against them directly.
    for mnemonic in DIFFERENCES["stand-in"]:
        with pytest.raises(Exception):
            dns.rdata.from_text(IN, _typenum(mnemonic), "x.example.")
