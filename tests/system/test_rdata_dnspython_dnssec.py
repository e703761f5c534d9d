"""The DNSSEC and transaction record types against independent peers:
dnspython for DNSKEY, RRSIG, NSEC, DS, DLV, NSEC3, NSEC3PARAM, TSIG and TKEY
(text -> wire, wire -> text, the canonical form and the rendering), and
ldns-read-zone for SIG, KEY and NXT, which dnspython has no classes for.

Our side is the converter of dns_rdata_types_test (see
test_rdata_dnspython.py, whose driver this reuses).
"""
import base64
import hashlib
import random
import shutil
import subprocess

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdatatype
import pytest

from test_rdata_dnspython import convert, rendered, text_request, wire_request

IN, ANY = 1, 255

# Where our text and dnspython's differ on purpose; the wire forms agree.
# Each is checked to still hold.
DIFFERENCES = {
    # We write hexadecimal and base32hex in upper case, base64 in runs of
    # 56 characters; dnspython uses lower case and runs of 32. Compared by
    # reading each side's text with the other.
    "layout": True,
    # dnspython's TKEY text leaves out the key and other-data sizes; ours
    # carries them (and a key size of 0 leaves two blanks). Compared by
    # wire only.
    "tkey-text": True,
    # A TSIG with an empty MAC: dnspython writes it with two blanks and
    # cannot read that back (it takes the next field as the MAC). Compared
    # by wire only.
    "tsig-empty-mac": True,
    # dnspython (and ldns) refuse DNSKEY, KEY and RRSIG text with empty key
    # or signature data, which the wire form allows; ours reads and writes
    # it (checked in the unit tests).
    # A zero-length NSEC3 next hash: we write "-" (as for an empty salt) so
    # that the text reads back; dnspython writes nothing and cannot read
    # its own text back.
    "nsec3-empty-hash": True,
}

# ---------------------------------------------------------------------------
# Rows: (class, type, text, origin or None).

RFC4034_DNSKEY = ("256 3 5 ( AQPSKmynfzW4kyBv015MUG2DeIQ3Cbl+BBZH4b/0PY1kxkmvHjcZc8no"
                  "kfzj31GajIQKY+5CptLr3buXA10hWqTkF7H6RfoRqXQeogmMHfpftf6zMv1LyBUgia7z"
                  "a6ZEzOJBOztyvhjL742iU/TpPSEDhm2SNKLijfUppn1UaNvv4w== )")
RFC4034_DSKEY = ("256 3 5 ( AQOeiiR0GOMYkDshWoSKz9Xz fwJr1AYtsmx3TGkJaNXVbfi/ "
                 "2pHm822aJ5iI9BMzNXxeYCmZ DRD99WYwYqUSdjMmmAphXdvx egXd/M5+X7OrzKBa"
                 "MbCVdFLU Uh6DhweJBjEVv5f2wwjM9Xzc nOf+EPbtG9DMBmADjFDc2w/r ljwvFw== )")

ROWS = [
    # RFC 4034 section 2.3 (DNSKEY), 3.3 (RRSIG), 4.3 (NSEC), 5.4 (DS and
    # the key it digests, tag 60485).
    (IN, "DNSKEY", RFC4034_DNSKEY, None),
    (IN, "RRSIG", "A 5 3 86400 20030322173103 ( 20030220173103 2642 example.com. "
                  "oJB1W6WNGv+ldvQ3WDG0MQkg5IEhjRip8WTrPYGv07h108dUKGMeDPKijVCHX3DDKdfb+v6o"
                  "B9wfuh3DTJXUAfI/M0zmO/zz8bW0Rznl8O3tGNazPwQKkRN20XPXV6nwwfoXmJQbsLNrLfkG"
                  "J5D6fwFm8nN+6pBzeDQfsS3Ap3o= )", None),
    (IN, "NSEC", "host.example.com. ( A MX RRSIG NSEC TYPE1234 )", None),
    (IN, "DNSKEY", RFC4034_DSKEY, None),
    (IN, "DS", "60485 5 1 ( 2BB183AF5F22588179A53B0A98631FAD1A292118 )", None),
    (IN, "DLV", "60485 5 1 ( 2BB183AF5F22588179A53B0A98631FAD1A292118 )", None),
    # RFC 5155 appendix A: the parameters and NSEC3 records of its zone.
    (IN, "NSEC3PARAM", "1 0 12 aabbccdd", None),
    (IN, "NSEC3", "1 1 12 aabbccdd ( 2t7b4g4vsa5smi47k61mv5bv1a22bojr MX DNSKEY NS SOA "
                  "NSEC3PARAM RRSIG )", None),
    (IN, "NSEC3", "1 1 12 aabbccdd ( 2vptu5timamqttgl4luu9kg21e0aor3s A RRSIG )", None),
    (IN, "NSEC3", "1 1 12 aabbccdd ( 35mthgpgcu1qg68fab165klnsnk3dpvl MX RRSIG )", None),
    (IN, "NSEC3", "1 1 12 aabbccdd ( b4um86eghhds6nea196smvmlo4ors995 NS DS RRSIG )", None),
    (IN, "NSEC3", "1 1 12 aabbccdd ( gjeqe526plbf1g8mklp59enfd789njgi MX RRSIG )", None),
    (IN, "NSEC3", "1 1 12 aabbccdd ( ji6neoaepv8b5o6k4ev33abha8ht9fgc HINFO A AAAA RRSIG )",
     None),
    (IN, "NSEC3", "1 1 12 aabbccdd ( k8udemvp1j2f7eg6jebps17vp3n8i58h )", None),
    (IN, "RRSIG", "NSEC3 7 2 3600 20150420235959 20051021000000 ( 40430 example. "
                  "OSgWSm26B+cS+dDL8b5QrWr/dEWhtCsKlwKLIBHYH6blRxK9rC0bMJPw Q4mLIuw85H2EY762"
                  "BOCXJZMnpuwhpA== )", None),
    # RFC 8945 / RFC 2845: TSIG as a signed message carries it (hand-built:
    # the RFCs give no full record), with the largest 48-bit time.
    (ANY, "TSIG", "hmac-sha256. 281474976710655 300 4 AAECAw== 4660 BADTIME 6 AAECAwQF",
     None),
    (ANY, "TSIG", "hmac-md5.sig-alg.reg.int. 853804800 300 16 AAECAwQFBgcICQoLDA0ODw== "
                  "4660 NOERROR 0", None),
    (ANY, "TSIG", "hmac-sha1. 1700000000 300 20 AAECAwQFBgcICQoLDA0ODxAREhM= 1 99 0", None),
    # Other forms.
    (IN, "RRSIG", "TYPE65280 RSASHA256 0 0 19700101000000 19700101000000 0 . AA==", None),
    (IN, "RRSIG", "NS 8 1 172800 20300101000000 20291201000000 1 Example.COM. AQI=", None),
    (IN, "DNSKEY", "257 3 RSASHA256 AwEAAQ==", None),
    (IN, "NSEC", "a.example. NS A NS ANY TYPE65535", None),
    (IN, "NSEC", "sub RRSIG", "Example."),
    (IN, "DS", "1 RSASHA256 2 ( 0000000000000000000000000000000000000000000000000000000000000001 )",
     None),
    (IN, "DS", "1 8 200 0A0B", None),
    (IN, "NSEC3", "1 0 0 - 00000000", None),
    (IN, "NSEC3PARAM", "1 1 65535 -", None),
]

# Compared by wire only: TKEY (RFC 2930 section 2 layout) and a TSIG with
# an empty MAC (an unsigned error answer, RFC 8945 section 5.3.2).
TSIG_EMPTY_MAC = "09484d41432d5348413100" "000000000001" "0000" "0000" "0007" "0011" "0000"
TKEY_WIRE = [
    "086773732d7473696700" "6553f100" "6553ff10" "0003" "0000" "0004" "00010203" "0000",
    "0b686d61632d73686132353600" "00000000" "ffffffff" "0002" "0013" "0000" "0002" "abcd",
]

def _b64(rng, n):
    return base64.b64encode(bytes(rng.randrange(256) for _ in range(n))).decode()


def _types(rng):
    pool = ["A", "NS", "SOA", "MX", "TXT", "AAAA", "RRSIG", "NSEC", "DNSKEY", "DS",
            "NSEC3PARAM", "SPF", "TYPE%d" % rng.randrange(256, 65536),
            "TYPE%d" % rng.randrange(1, 65536)]
    return " ".join(rng.choice(pool) for _ in range(rng.randrange(1, 8)))


def _name(rng):
    return ".".join("".join(rng.choice("abcXYZ019-") for _ in range(rng.randrange(1, 9)))
                    for _ in range(rng.randrange(1, 4))) + "."


def _time(rng):
    return "%04d%02d%02d%02d%02d%02d" % (rng.randrange(1990, 2100), rng.randrange(1, 13),
                                          rng.randrange(1, 29), rng.randrange(24),
                                          rng.randrange(60), rng.randrange(60))


GENERATORS = [
    lambda rng: (IN, "DNSKEY", "%d %d %d %s" % (rng.randrange(65536) & ~0xc000, rng.randrange(256),
                                                  rng.choice([5, 8, 13, 15]),
                                                  _b64(rng, rng.randrange(1, 300))), None),
    lambda rng: (IN, "RRSIG", "%s %d %d %d %s %s %d %s %s" % (
        rng.choice(["A", "NS", "SOA", "TYPE%d" % rng.randrange(1, 65536)]), rng.randrange(256),
        rng.randrange(256), rng.randrange(2**32), _time(rng), _time(rng), rng.randrange(65536),
        _name(rng), _b64(rng, rng.randrange(1, 200))), None),
    lambda rng: (IN, "NSEC", "%s %s" % (_name(rng), _types(rng)), None),
    lambda rng: (IN, rng.choice(["DS", "DLV"]), "%d %d %d %s" % (
        rng.randrange(65536), rng.randrange(256), 2,
        bytes(rng.randrange(256) for _ in range(32)).hex()), None),
    lambda rng: (IN, "NSEC3", "1 %d %d %s %s %s" % (
        rng.randrange(256), rng.randrange(65536),
        bytes(rng.randrange(256) for _ in range(rng.randrange(1, 16))).hex(),
        base64.b32hexencode(bytes(rng.randrange(256) for _ in range(20))).decode().rstrip("="),
        _types(rng)), None),
    lambda rng: (IN, "NSEC3PARAM", "1 %d %d %s" % (
        rng.randrange(256), rng.randrange(65536),
        bytes(rng.randrange(256) for _ in range(rng.randrange(1, 30))).hex()), None),
]


def generated(count=240, seed=4034):
    rng = random.Random(seed)
    return [GENERATORS[i % len(GENERATORS)](rng) for i in range(count)]


def peer(cls, mnemonic, text, origin):
    o = dns.name.from_text(origin) if origin else None
    return dns.rdata.from_text(cls, dns.rdatatype.from_text(mnemonic), text, origin=o,
                               relativize=False)


DIGEST_REFUSED = {"RRSIG", "SIG", "TSIG", "TKEY"}


def test_text_rows_match_dnspython(program, tmp_path):
    rows = ROWS + generated()
    ours = convert(program, tmp_path, [text_request(*r) for r in rows])
    # Each side reads the other's text to the same bytes.
    peers = [peer(*r) for r in rows]
    back = convert(program, tmp_path, [text_request(r[0], r[1], p.to_text(), None)
                                       for r, p in zip(rows, peers)])
    for row, o, rd, b in zip(rows, ours, peers, back):
        cls, mnemonic = row[0], row[1]
        assert o[0] == "ok", (row, o)
        status, wire, text, digest, render = o
        assert wire == rd.to_wire().hex(), row
        assert peer(cls, mnemonic, text, None).to_wire() == rd.to_wire(), (row, text)
        assert b[0] == "ok" and b[1] == wire, (row, rd.to_text(), b)
        if text != rd.to_text():
            assert DIFFERENCES["layout"]
        if mnemonic in DIGEST_REFUSED:
            assert digest == "-"
        else:
            assert digest == rd.to_digestable().hex(), row
        assert render == rendered(rd).hex(), row


def test_rfc4034_key_tag_and_ds(program, tmp_path):
    # RFC 4034 section 5.4: DS 60485 5 1 2BB1... digests dskey.example.com.'s key.
    key = peer(IN, "DNSKEY", RFC4034_DSKEY, None)
    assert dns.dnssec.key_id(key) == 60485
    owner = dns.name.from_text("dskey.example.com.")
    digest = hashlib.sha1(owner.to_digestable() + key.to_digestable()).hexdigest().upper()
    assert digest == "2BB183AF5F22588179A53B0A98631FAD1A292118"
    ds = peer(IN, "DS", "60485 5 1 " + digest, None)
    ours = convert(program, tmp_path, [text_request(IN, "DS", ds.to_text(), None),
                                       text_request(IN, "DNSKEY", RFC4034_DSKEY, None)])
    assert ours[0][1] == "ec4505012bb183af5f22588179a53b0a98631fad1a292118"
    assert ours[0][2] == "60485 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118"
    assert ours[1][1] == key.to_wire().hex()


def test_wire_rows_match_dnspython(program, tmp_path):
    rows = [(IN, "TKEY", w, 0) for w in TKEY_WIRE] + [(ANY, "TSIG", TSIG_EMPTY_MAC, 0)]
    rows += [(IN, r[1], peer(*r).to_wire().hex(), 0) for r in ROWS if r[1] != "TSIG"]
    rows += [(ANY, "TSIG", peer(*r).to_wire().hex(), 0) for r in ROWS if r[1] == "TSIG"]
    ours = convert(program, tmp_path, [wire_request(*r, "strict") for r in rows])
    for row, o in zip(rows, ours):
        cls, mnemonic, hexdata, _ = row
        data = bytes.fromhex(hexdata)
        rd = dns.rdata.from_wire(cls, dns.rdatatype.from_text(mnemonic), data, 0, len(data))
        assert o[0] == "ok", (row, o)
        assert o[1] == hexdata
        assert o[4] == rendered(rd).hex()
        if mnemonic == "TKEY":
            assert DIFFERENCES["tkey-text"]
            assert o[2] != rd.to_text()
        elif hexdata == TSIG_EMPTY_MAC:
            assert DIFFERENCES["tsig-empty-mac"]
            assert o[2] == rd.to_text() + " " == "HMAC-SHA1. 1 0 0  7 BADKEY 0 "
            with pytest.raises(Exception):
                peer(cls, mnemonic, rd.to_text(), None)
        else:
            assert peer(cls, mnemonic, o[2], None).to_wire() == data, (row, o[2])


def test_nsec3_empty_hash_reads_back(program, tmp_path):
    data = "010000000000" + "000140"  # no salt, no hash, type A
    ours = convert(program, tmp_path, [wire_request(IN, "NSEC3", data, 0, "strict")])
    assert ours[0][:3] == ("ok", data, "1 0 0 - - A")
    again = convert(program, tmp_path, [text_request(IN, "NSEC3", ours[0][2], None)])
    assert again[0][1] == data
    rd = dns.rdata.from_wire(IN, dns.rdatatype.NSEC3, bytes.fromhex(data), 0, len(data) // 2)
    assert DIFFERENCES["nsec3-empty-hash"]
    with pytest.raises(Exception):
        peer(IN, "NSEC3", rd.to_text(), None)


# Records both sides refuse.
BAD_ROWS = [
    (IN, "DS", "1 5 1 2BB183AF5F22588179A53B0A98631FAD1A2921", None),
    (IN, "DS", "65536 5 1 2BB183AF5F22588179A53B0A98631FAD1A292118", None),
    (IN, "DNSKEY", "256 3 5 AQI", None),
    (IN, "NSEC3PARAM", "1 0 65536 -", None),
    (IN, "NSEC3", "1 0 0 - 0W A", None),
    (IN, "RRSIG", "A 5 3 0 2010010100000 20100101000000 1 . AQI=", None),
    (IN, "NSEC", "x. NOTATYPE", None),
    (ANY, "TSIG", "x. 281474976710656 300 0 1 0 0", None),
]


def test_bad_records_refused_by_both(program, tmp_path):
    ours = convert(program, tmp_path, [text_request(*r) for r in BAD_ROWS])
    for row, o in zip(BAD_ROWS, ours):
        assert o[0] == "error", (row, o)
        with pytest.raises(Exception):
            peer(*row)


# ---------------------------------------------------------------------------
# SIG, KEY and NXT against ldns-read-zone.

LDNS_ROWS = [
    # RFC 2535 layouts: a SIG(0) (type covered 0), a zone SIG, KEYs with and
    # without key data, a private-algorithm KEY naming its algorithm, NXTs.
    ("SIG", "0 5 0 0 20100101000000 20091231000000 65535 key.example. AQIDBA=="),
    ("SIG", "NXT 1 2 86400 20300101000000 20291201000000 2642 example. AQIDBAUGBwg="),
    ("KEY", "256 3 5 AQPSKmynfzW4kyBv015MUG2DeIQ3Cbl+BBZH4b/0PY1kxkmvHjcZ"),
    ("KEY", "512 255 253 B2V4YW1wbGUAAQID"),
    ("NXT", "next.example. A MX SIG KEY NXT"),
    ("NXT", "next.example. NS SOA 127"),
    ("NXT", "next.example."),
]


def _ldns(zone, *options):
    run = subprocess.run(["ldns-read-zone", *options, str(zone)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    out = {}
    for line in run.stdout.splitlines():
        f = line.split(None, 4)
        if len(f) == 5 and f[3] != "SOA":
            out.setdefault(f[3], []).append(f[4])
    return out


@pytest.mark.skipif(shutil.which("ldns-read-zone") is None, reason="ldnsutils not installed")
def test_sig_key_nxt_match_ldns(program, tmp_path):
    ours = convert(program, tmp_path, [text_request(IN, t, x, None) for t, x in LDNS_ROWS])
    for row, o in zip(LDNS_ROWS, ours):
        assert o[0] == "ok", (row, o)
    # This ldns reads NXT data only in the generic form; SIG and KEY in
    # the text we write.
    def data(t, o):
        return "\\# %d %s" % (len(o[1]) // 2, o[1]) if t == "NXT" else o[2]
    zone = tmp_path / "dnssec.zone"
    zone.write_text("$ORIGIN example.\n$TTL 300\n"
                    "@ IN SOA ns.example. hostmaster.example. 1 2 3 4 5\n"
                    + "".join("r%d IN %s %s\n" % (i, t, data(t, o))
                              for i, ((t, _), o) in enumerate(zip(LDNS_ROWS, ours))))
    # ldns's view of the bytes, in the generic form, equals ours.
    generic = _ldns(zone, "-u", "SIG", "-u", "KEY", "-u", "NXT")
    seen = {t: iter(v) for t, v in generic.items()}
    for (t, _), o in zip(LDNS_ROWS, ours):
        g = next(seen.get(t) or seen["TYPE%d" % dns.rdatatype.from_text(t)]).split()
        assert g[0] == "\\#" and int(g[1]) == len(o[1]) // 2
        assert "".join(g[2:]).lower() == o[1], t
    # ldns's own text of SIG and KEY reads back with us to the same bytes.
    shown = _ldns(zone)
    texts = [(t, x) for t in ("SIG", "KEY") for x in shown[t]]
    back = convert(program, tmp_path, [text_request(IN, t, x, "example.") for t, x in texts])
    want = sorted(o[1] for (t, _), o in zip(LDNS_ROWS, ours) if t != "NXT")
    assert sorted(b[1] for b in back) == want, (texts, back)
