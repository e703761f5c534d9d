"""Record data against dnspython for the number-and-name types (MINFO, RP,
MX, AFSDB, RT, KX, PX, SRV), the character-string types (TXT, SPF, HINFO,
X25, ISDN, GPOS), NULL, NAPTR, CERT, SSHFP and DHCID: text -> wire,
wire -> text, the canonical (digest) form and the compression used when
rendering, over the RFC examples and generated records.

The driver (our converter and dnspython's side) is the one of
test_rdata_dnspython; this file adds the rows of these types and the
differences between the two implementations that they show.
"""
import base64
import random
import re

import dns.rdata
import dns.rdatatype
import pytest

import dns.name

from test_rdata_dnspython import IN, CH, convert, rendered, text_request, wire_request

# Where our forms and dnspython's differ on purpose. Each entry is checked to
# still hold, so a list that goes stale fails too.
DIFFERENCES = {
    # dnspython has no MINFO class; RP has its layout (two names), so RP is
    # the reference for wire, text and digest. RP names are never
    # compressed and MINFO's may be, so rendering is not compared (the
    # unit tests pin MINFO's compression).
    "minfo-stand-in": "RP",
    # RFC 2782 forbids compressing the SRV target and RFC 3403 the NAPTR
    # replacement; dnspython compresses both when rendering. Ours are
    # written whole: the rendered data equals the uncompressed wire form.
    "render-compressed": {"SRV", "NAPTR"},
    # dnspython reads the \DDD escapes of HINFO, X25, ISDN and GPOS strings
    # as characters and stores them UTF-8 encoded (\200 becomes two
    # bytes); for TXT and SPF it stores the byte, as we do for all. The
    # generated strings of those types hold printable ASCII only.
    "utf8-strings": {"HINFO", "X25", "ISDN", "GPOS"},
    # An ISDN record whose subaddress is an empty string keeps it in every
    # form here; dnspython drops it (writes one string).
    "isdn-empty-subaddress": True,
    # Base64 and hexadecimal payloads (CERT, DHCID, SSHFP) are written in
    # words of 56 characters (width 60 less 2); dnspython cuts base64 into
    # 32-character chunks. Compared with the spaces of the payload removed.
    "payload-words": True,
    # SSHFP fingerprints are written in upper-case hexadecimal, dnspython's
    # in lower case; either reads back the same.
    "sshfp-hex-case": True,
    # A semicolon inside a character-string is written escaped ("\\;") so
    # that the text never looks like a comment to a reader; dnspython
    # writes it bare. Both read either form.
    "txt-semicolon": True,
    # GPOS fields are written as quoted strings (they are character-strings
    # on the wire); dnspython writes them bare and reads only numbers.
    "gpos-quotes": True,
    # A CERT record with an empty payload is valid (the payload is the
    # rest of the data, possibly none); dnspython's text reader demands a
    # base64 word.
    "cert-empty-payload": True,
}

# ---------------------------------------------------------------------------
# Rows: (class, type mnemonic, text, origin or None).

ROWS = [
    # RFC 1035 section 3.3: MINFO, MX, HINFO, TXT; the example zone's MX.
    (IN, "MINFO", "list-admin errors", "example."),
    (IN, "MINFO", "Action\\.domains.ISI.EDU. errors.ISI.EDU.", None),
    (IN, "MX", "10 VENERA", "ISI.EDU."),
    (IN, "MX", "10 VAXA.ISI.EDU.", None),
    (IN, "MX", "65535 .", None),
    (IN, "HINFO", '"DEC-2060" "TOPS20"', None),
    (IN, "HINFO", '"VAX-11/780" UNIX', None),
    (IN, "TXT", '"abc" ""', None),
    (IN, "TXT", 'plain words "and a quoted one"', None),
    (IN, "TXT", '"\\255\\000\\009\\"\\\\"', None),
    # RFC 1183: AFSDB (section 1), RP (2.2), X25, ISDN, RT (3.1 to 3.3).
    (IN, "AFSDB", "1 jack.toaster.com.", None),
    (IN, "AFSDB", "2 tracker.toaster.com.", None),
    (IN, "RP", "louie.trantor.umd.edu. LAM1.people.umd.edu.", None),
    (IN, "RP", "lam1.people.umd.edu. .", None),
    (IN, "X25", "311061700956", None),
    (IN, "ISDN", "150862028003217", None),
    (IN, "ISDN", "150862028003217 004", None),
    (IN, "RT", "2 Relay.Prime.COM.", None),
    (IN, "RT", "10 NET.Prime.COM.", None),
    # RFC 2163 section 4 (PX) and RFC 2230 (KX).
    (IN, "PX", "50 it. ADMD-garr.X42D.it.", None),
    (IN, "PX", "10 map822 mapx400", "example."),
    (IN, "KX", "10 kx1.example.com.", None),
    (IN, "KX", "20 kx2.example.com.", None),
    # RFC 2782: the example zone and the "no service" form.
    (IN, "SRV", "0 1 389 old-slow-box.example.com.", None),
    (IN, "SRV", "0 3 389 new-fast-box.example.com.", None),
    (IN, "SRV", "1 0 389 sysadmins-box.example.com.", None),
    (IN, "SRV", "0 0 0 .", None),
    (IN, "SRV", "0 5 5060 sip", "example."),
    # RFC 3403 section 6 (backslashes doubled inside master-file strings).
    (IN, "NAPTR", '100 10 "" "" "!^cid:.+@([^\\\\.]+\\\\.)(.*)$!\\\\2!i" .', None),
    (IN, "NAPTR", '100 50 "s" "z3950+I2L+I2C" "" _z3950._tcp.gatech.edu.', None),
    (IN, "NAPTR", '100 50 "s" "rcds+I2C" "" _rcds._udp.gatech.edu.', None),
    (IN, "NAPTR", '100 50 "s" "http+I2L+I2C+I2R" "" _http._tcp.gatech.edu.', None),
    (IN, "NAPTR", '100 10 "u" "E2U+sip" "!^.*$!sip:information@foo.se!i" .', None),
    (IN, "NAPTR", '102 10 "u" "E2U+email" "!^.*$!mailto:information@foo.se!i" .', None),
    # RFC 4255 section 3.3 (SSHFP).
    (IN, "SSHFP", "2 1 123456789abcdef67890123456789abcdef67890", None),
    # RFC 4398 section 2.1 certificate types, with and without mnemonics.
    (IN, "CERT", "PKIX 65535 RSASHA1 " + base64.b64encode(bytes(range(40))).decode(), None),
    (IN, "CERT", "URI 0 0 aHR0cDovL2V4YW1wbGUuY29tLw==", None),
    (IN, "CERT", "IPGP 1 RSASHA256 AQID", None),
    (IN, "CERT", "3 7 8 AQID", None),
    # RFC 4701 section 3.6: identifiers of the three identifier types.
    (IN, "DHCID", "( AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA= )", None),
    (IN, "DHCID", "( AAEBOSD+XR3Os/0LozeXVqcNc7FwCfQdWL3b/NaiUDlW2No= )", None),
    (IN, "DHCID", "( AAABxLmlskllE0MVjd57zHcWmEH3pCQ6VytcKD//7es/deY= )", None),
    # RFC 7208: SPF policies (the record type of section 3.1 of RFC 4408).
    (IN, "SPF", '"v=spf1 +all"', None),
    (IN, "SPF", '"v=spf1 a mx -all"', None),
    (IN, "SPF", '"v=spf1 ip4:192.0.2.0/24 " "ip6:2001:db8::/32 -all"', None),
    # NULL has only the generic form (RFC 3597 section 5).
    (IN, "NULL", "\\# 3 010203", None),
    (IN, "NULL", "\\# 0", None),
    # MX, AFSDB and RT serve every class.
    (CH, "MX", "1 mail.chaos.", None),
]

# Wire rows: (class, type mnemonic, message hex, offset of the data). The
# message holds example. at 12 and the data after it points at it where a
# name is.
HEAD = "00" * 12 + "076578616d706c6500"
WIRE_ROWS = [
    (IN, "MX", HEAD + "000ac00c", 21),
    (IN, "MINFO", HEAD + "c00c0161c00c", 21),
    (IN, "RP", HEAD + "c00c00", 21),
    (IN, "AFSDB", HEAD + "0001c00c", 21),
    (IN, "RT", HEAD + "0001c00c", 21),
    (IN, "KX", HEAD + "0001c00c", 21),
    (IN, "PX", HEAD + "000100c00c", 21),
    (IN, "SRV", HEAD + "000100020003c00c", 21),
    (IN, "NAPTR", HEAD + "000100020173000003212121" + "c00c", 21),
    (IN, "TXT", "00", 0),
    (IN, "ISDN", "0131", 0),
    (IN, "ISDN", "01310132", 0),
    (IN, "CERT", "0003000000", 0),
    (IN, "NULL", "00ff00", 0),
]

# Records both sides refuse: (class, type, text, origin).
BAD_ROWS = [
    (IN, "MX", "65536 a.", None),
    (IN, "MX", "10", None),
    (IN, "SRV", "0 0 65536 .", None),
    (IN, "TXT", "", None),
    (IN, "TXT", '"' + "x" * 256 + '"', None),
    (IN, "HINFO", '"cpu"', None),
    (IN, "HINFO", "a b c", None),
    (IN, "GPOS", "1 2", None),
    (IN, "NAPTR", '65536 0 "" "" "" .', None),
    (IN, "SSHFP", "1 1", None),
    (IN, "SSHFP", "256 1 abcd", None),
    (IN, "CERT", "NOSUCH 0 0 AQID", None),
    (IN, "DHCID", "", None),
    (IN, "NULL", "\\# 2 01", None),
]


# ---------------------------------------------------------------------------
# Generated records.

def _label(rng):
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"
    text = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 12)))
    if rng.random() < 0.1:
        text += rng.choice(["\\.", "\\032", "\\200", "\\\\"])
    return text


def _name(rng):
    if rng.random() < 0.05:
        return "."
    return ".".join(_label(rng) for _ in range(rng.randint(1, 4))) + "."


def _string(rng, binary=True):
    """A quoted character-string (no semicolons: see txt-semicolon; only
    printable ASCII unless binary: see utf8-strings)."""
    out = []
    for _ in range(rng.randint(0, 40)):
        c = rng.randint(0, 255) if binary else rng.randint(0x20, 0x7E)
        if c == ord(";"):
            continue
        if c == ord('"') or c == ord("\\"):
            out.append("\\" + chr(c))
        elif 0x20 <= c < 0x7F:
            out.append(chr(c))
        else:
            out.append("\\%03d" % c)
    return '"' + "".join(out) + '"'


def _u16(rng):
    return rng.choice([0, 1, 65535, rng.randint(0, 65535)])


def _b64(rng, n):
    return base64.b64encode(bytes(rng.randint(0, 255) for _ in range(n))).decode()


def _naptr_regexp(rng):
    groups = rng.randint(0, 3)
    pattern = "^" + "".join("(%s)" % rng.choice(["[0-9]+", ".*", "a|b", "x{2,5}"])
                            for _ in range(groups)) + rng.choice(["$", ".*$", ""])
    repl = "".join("\\\\%d" % rng.randint(1, groups) for _ in range(groups)) + "x"
    delim = rng.choice("!/#")
    return '"%s%s%s%s%s%s"' % (delim, pattern, delim, repl, delim, rng.choice(["", "i"]))


GENERATORS = [
    lambda rng: (IN, rng.choice(["MX", "AFSDB", "RT", "KX"]), "%d %s" % (_u16(rng), _name(rng)),
                 None),
    lambda rng: (IN, rng.choice(["MINFO", "RP"]), "%s %s" % (_name(rng), _name(rng)), None),
    lambda rng: (IN, "PX", "%d %s %s" % (_u16(rng), _name(rng), _name(rng)), None),
    lambda rng: (IN, "SRV", "%d %d %d %s" % (_u16(rng), _u16(rng), _u16(rng), _name(rng)), None),
    lambda rng: (IN, rng.choice(["TXT", "SPF"]),
                 " ".join(_string(rng) for _ in range(rng.randint(1, 5))), None),
    lambda rng: (IN, "HINFO", "%s %s" % (_string(rng, False), _string(rng, False)), None),
    lambda rng: (IN, "X25", "".join(rng.choice("0123456789") for _ in range(rng.randint(4, 20))),
                 None),
    lambda rng: (IN, "ISDN", " ".join([_string(rng, False)] + rng.choice([[], ['"1234"']])),
                 None),
    lambda rng: (IN, "NAPTR", '%d %d "%s" "%s" %s %s' % (
        _u16(rng), _u16(rng), rng.choice(["", "s", "a", "u", "S", "xyz"]),
        rng.choice(["", "E2U+sip", "http+I2R"]),
        rng.choice(['""', _naptr_regexp(rng)]), _name(rng)), None),
    lambda rng: (IN, "CERT", "%d %d %d %s" % (_u16(rng), _u16(rng), rng.randint(0, 255),
                                              _b64(rng, rng.randint(1, 100))), None),
    lambda rng: (IN, "SSHFP", "%d %d %s" % (rng.randint(0, 255), rng.randint(0, 255),
                                            bytes(rng.randint(0, 255) for _ in
                                                  range(rng.randint(2, 64))).hex()), None),
    lambda rng: (IN, "DHCID", _b64(rng, rng.randint(1, 80)), None),
    lambda rng: (IN, "NULL", "\\# %d %s" % ((lambda b: (len(b), b.hex() or ""))(
        bytes(rng.randint(0, 255) for _ in range(rng.randint(1, 50))))), None),
]


def generated(count=400, seed=20240611):
    rng = random.Random(seed)
    return [GENERATORS[i % len(GENERATORS)](rng) for i in range(count)]


# ---------------------------------------------------------------------------
# Comparison.

def reference(mnemonic):
    if mnemonic == "MINFO":
        return dns.rdatatype.from_text(DIFFERENCES["minfo-stand-in"])
    return dns.rdatatype.from_text(mnemonic)


def peer_from_text(cls, mnemonic, text, origin):
    o = dns.name.from_text(origin) if origin else None
    return dns.rdata.from_text(cls, reference(mnemonic), text, origin=o, relativize=False)

PAYLOAD_TYPES = {"CERT": 3, "SSHFP": 2, "DHCID": 0}  # fields before the payload


def same_text(mnemonic, ours, theirs):
    """Whether our text and dnspython's say the same, allowing for the
    differences listed above; raises when a listed difference is used."""
    if ours == theirs:
        return True
    if mnemonic in PAYLOAD_TYPES:
        assert DIFFERENCES["payload-words"]
        n = PAYLOAD_TYPES[mnemonic]
        a, b = ours.split(), theirs.split()
        head_a, head_b = a[:n], b[:n]
        tail_a, tail_b = "".join(a[n:]), "".join(b[n:])
        if mnemonic == "SSHFP":
            assert DIFFERENCES["sshfp-hex-case"]
            tail_a, tail_b = tail_a.lower(), tail_b.lower()
        return head_a == head_b and tail_a == tail_b
    if mnemonic in ("TXT", "SPF", "HINFO", "ISDN", "X25", "NAPTR") and "\\;" in ours:
        assert DIFFERENCES["txt-semicolon"]
        return ours.replace("\\;", ";") == theirs
    if ours.startswith("\\# "):
        # The generic form: upper-case hex digits in words of 56 on our
        # side, lower case in 32-digit chunks on dnspython's.
        a, b = ours.split(), theirs.split()
        return a[:2] == b[:2] and "".join(a[2:]).lower() == "".join(b[2:]).lower()
    return False


def check(ours, rd, mnemonic, row):
    status, wire, text, digest, render = ours
    digest = "" if digest == "." else digest
    assert status == "ok", (row, ours)
    assert wire == rd.to_wire().hex(), (row, ours, rd.to_wire().hex())
    assert same_text(mnemonic, text, rd.to_text()), (row, text, rd.to_text())
    assert digest == rd.to_digestable().hex(), (row, digest, rd.to_digestable().hex())
    if mnemonic in DIFFERENCES["render-compressed"] and render != rendered(rd).hex():
        assert render == rd.to_wire().hex(), (row, render)
    elif mnemonic != "MINFO":
        assert render == rendered(rd).hex(), (row, render, rendered(rd).hex())


# ---------------------------------------------------------------------------
# The tests.

def test_text_rows_match_dnspython(program, tmp_path):
    rows = ROWS + generated()
    answers = convert(program, tmp_path, [text_request(*r) for r in rows])
    for row, ours in zip(rows, answers):
        cls, mnemonic, text, origin = row
        assert ours[0] == "ok", (row, ours)
        check(ours, peer_from_text(cls, mnemonic, text, origin), mnemonic, row)


def test_text_we_write_reads_back_the_same(program, tmp_path):
    rows = ROWS + generated(seed=77)
    first = convert(program, tmp_path, [text_request(*r) for r in rows])
    again = convert(program, tmp_path,
                    [text_request(r[0], r[1], a[2], None) for r, a in zip(rows, first)])
    for row, a, b in zip(rows, first, again):
        assert a == b, row


def test_wire_rows_match_dnspython(program, tmp_path):
    answers = convert(program, tmp_path, [wire_request(*r, "any") for r in WIRE_ROWS])
    for row, ours in zip(WIRE_ROWS, answers):
        cls, mnemonic, msg, offset = row
        whole = bytes.fromhex(msg)
        rd = dns.rdata.from_wire(cls, reference(mnemonic), whole, offset, len(whole) - offset)
        check(ours, rd, mnemonic, row)


def test_pointer_rule_of_each_type(program, tmp_path):
    # A strict context grants pointers to MX and MINFO only.
    rows = [r for r in WIRE_ROWS if r[3] == 21]
    answers = convert(program, tmp_path, [wire_request(*r, "strict") for r in rows])
    for row, ours in zip(rows, answers):
        if row[1] in ("MX", "MINFO"):
            assert ours[0] == "ok", (row, ours)
        else:
            assert ours == ("error", "disallowed (by application policy)"), (row, ours)


def test_bad_records_refused_by_both(program, tmp_path):
    answers = convert(program, tmp_path, [text_request(*r) for r in BAD_ROWS])
    for row, ours in zip(BAD_ROWS, answers):
        assert ours[0] == "error", (row, ours)
        with pytest.raises(Exception):
            peer_from_text(*row)


def test_naptr_expressions_we_refuse(program, tmp_path):
    # dnspython does not check the expression; we refuse malformed ones
    # and those whose compiled form would be large, from text and wire.
    bad = ['"!a!b"', '"!(a)!\\\\2!"', '"!a!b!x"', '"1a1b1"', '"!(a!b!"',
           '"!((((a?){6}){6}){6}){6}!x!"', '"!(a{255}){255}!x!"']
    rows = [(IN, "NAPTR", '1 1 "" "" %s .' % r, None) for r in bad]
    answers = convert(program, tmp_path, [text_request(*r) for r in rows])
    for row, ours in zip(rows, answers):
        assert ours == ("error", "syntax error"), (row, ours)
        rd = peer_from_text(*row)  # dnspython takes it
        answers = convert(program, tmp_path,
                          [wire_request(IN, "NAPTR", rd.to_wire().hex(), 0, "strict")])
        assert answers[0] == ("error", "syntax error"), (row, answers[0])


def test_differences_still_hold():
    # Each listed difference is still there; when dnspython changes, the
    # list must change with it.
    assert dns.rdata.get_rdata_class(IN, dns.rdatatype.MINFO) is dns.rdata.GenericRdata
    rd = dns.rdata.from_text(IN, dns.rdatatype.DHCID, "A" * 60)
    assert " " in rd.to_text()
    rd = dns.rdata.from_text(IN, dns.rdatatype.SSHFP, "1 1 ABCD")
    assert rd.to_text() == "1 1 abcd"
    rd = dns.rdata.from_text(IN, dns.rdatatype.TXT, '"a\\;b"')
    assert rd.to_text() == '"a;b"'
    rd = dns.rdata.from_text(IN, dns.rdatatype.GPOS, "1 2 3")
    assert not rd.to_text().startswith('"')
    with pytest.raises(Exception):
        dns.rdata.from_text(IN, dns.rdatatype.CERT, "PGP 0 0")
    srv = dns.rdata.from_text(IN, dns.rdatatype.SRV, "0 0 1 example.")
    assert rendered(srv).hex().endswith("c00c")
    naptr = dns.rdata.from_text(IN, dns.rdatatype.NAPTR, '1 1 "" "" "" example.')
    assert rendered(naptr).hex().endswith("c00c")
    hinfo = dns.rdata.from_text(IN, dns.rdatatype.HINFO, '"\\200" "x"')
    assert hinfo.to_wire().hex() != "01c80178"
    txt = dns.rdata.from_text(IN, dns.rdatatype.TXT, '"\\200"')
    assert txt.to_wire().hex() == "01c8"
    isdn = dns.rdata.from_wire(IN, dns.rdatatype.ISDN, bytes.fromhex("013100"), 0, 3)
    assert isdn.to_wire().hex() == "0131"


def test_differences_show_up_where_listed(program, tmp_path):
    rows = [(IN, "TXT", '"a;b"', None), (IN, "GPOS", "-32.6882 116.8652 10.0", None),
            (IN, "CERT", "PGP 0 0", None), (IN, "SSHFP", "1 1 abcd", None),
            (IN, "ISDN", '"1" ""', None)]
    answers = convert(program, tmp_path, [text_request(*r) for r in rows])
    assert answers[0][2] == '"a\\;b"'
    assert answers[1][2] == '"-32.6882" "116.8652" "10.0"'
    # GPOS wire forms agree.
    assert answers[1][1] == peer_from_text(*rows[1]).to_wire().hex()
    assert answers[2][:3] == ("ok", "0003000000", "PGP 0 0 ")
    assert answers[3][2] == "1 1 ABCD"
    assert re.fullmatch(r"[0-9a-f]+", answers[3][1])
    assert answers[4][1:3] == ("013100", '"1" ""')
