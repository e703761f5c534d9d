"""WKS, NSAP, NSAP-PTR, LOC, APL, IPSECKEY and HIP record data against
dnspython, over the RFC examples and generated records: text -> wire,
wire -> text, the canonical (digest) form and the (absent) compression when
rendering. A6, which dnspython lacks, is checked against ldns-read-zone on a
small zone and against hand vectors from RFC 2874.

Our side is the converter case of dns_rdata_types_test, driven through the
helpers of test_rdata_dnspython.
"""
import random
import shutil
import subprocess

import dns.rdata
import pytest

from test_rdata_dnspython import (IN, _ipv6, _label, _name, convert, peer_from_text,
                                  rendered, text_request)

# Where our text and dnspython's differ on purpose; each is checked to still
# hold, so a stale entry fails. Either side's text reads back to the same
# bytes on the other side.
DIFFERENCES = {
    # LOC: dnspython prints sizes with two decimals and leaves out default
    # sizes; ours prints every field, whole metres from 1 m up.
    "LOC": "sizes",
    # IPSECKEY: dnspython breaks the key every 32 characters, ours every 56.
    "IPSECKEY": "key words",
    # HIP: the HIT in upper-case hexadecimal, and a space after the key
    # when no server follows; dnspython writes lower case and no space.
    "HIP": "hit case",
    # APL: dnspython keeps each address as the text wrote it; ours is the
    # system's address-to-text form (2:FF00:0:0:0:0:0:0:0 is 2:ff00::).
    "APL": "address form",
    # NSAP-PTR: the digest lower-cases the name (checked in check()).
    "NSAP-PTR": "digest case",
}

KEY4025 = "AQNRU3mG7TVTO2BkR47usntb102uFJtugbo6BSGvgqt4AQ=="
HIT5205 = "200100107B1A74DF365639CC39F1D578"
KEY5205 = ("AwEAAbdxyhNuSutc5EMzxTs9LBPCIkOFH8cIvM4p9+LrV4e19WzK00+CI6zBCQTdtWsuxKbWIy87UOoJTw"
           "kUs7lBu+Upr1gsNrut79ryra+bSRGQb1slImA8YVJyuIDsj7kwzG7jnERNqnWxZ48AWkskmdHaVDP4Bcel"
           "rTI3rMXdXF5D")

ROWS = [
    # RFC 1035 section 3.4.2: address, protocol, port bitmap.
    (IN, "WKS", "10.0.0.1 6 21 23 25", None),
    (IN, "WKS", "192.0.2.1 tcp smtp", None),
    (IN, "WKS", "192.0.2.1 udp domain", None),
    (IN, "WKS", "192.0.2.1 6", None),
    (IN, "WKS", "192.0.2.1 17 0 65535", None),
    # RFC 1706 section 5 (NSAP) and section 6 (NSAP-PTR).
    (IN, "NSAP", "0x47.0005.80.005a00.0000.0001.e133.ffffff000162.00", None),
    (IN, "NSAP", "0x39.840f.80.005a00.0000.0001.e133.ffffff000164.00", None),
    (IN, "NSAP", "0x4a", None),
    (IN, "NSAP-PTR", "host.school.de.", None),
    (IN, "NSAP-PTR", "host", "school.de."),
    # RFC 1876 section 4 (LOC).
    (IN, "LOC", "42 21 54 N 71 06 18 W -24m 30m", None),
    (IN, "LOC", "42 21 43.952 N 71 5 6.344 W -24m 1m 200m", None),
    (IN, "LOC", "52 14 05 N 00 08 50 E 10m", None),
    (IN, "LOC", "32 7 19 S 116 2 25 E 10m", None),
    (IN, "LOC", "42 21 28.764 N 71 00 51.617 W -44m 2000m", None),
    (IN, "LOC", "52 22 23.5 N 4 53 32 W -2.5m 2.5m 100m 0.5m", None),
    (IN, "LOC", "0 N 0 E 0", None),
    (IN, "LOC", "90 S 180 W -100000m 0m 90000000m 0.05m", None),
    (IN, "LOC", "90 N 180 E 42849672.95m", None),
    # RFC 3123 section 5 (APL).
    (IN, "APL", "1:192.168.32.0/21 !1:192.168.38.0/28", None),
    (IN, "APL", "1:224.0.0.0/4 2:FF00:0:0:0:0:0:0:0/8", None),
    (IN, "APL", "1:192.168.42.0/26 1:192.168.42.64/26 1:192.168.42.128/26", None),
    (IN, "APL", "1:0.0.0.0/0", None),
    # RFC 4025 section 3 (IPSECKEY).
    (IN, "IPSECKEY", "( 10 1 2 192.0.2.38 %s )" % KEY4025, None),
    (IN, "IPSECKEY", "( 10 0 2 . %s )" % KEY4025, None),
    (IN, "IPSECKEY", "( 10 1 2 192.0.2.3 %s )" % KEY4025, None),
    (IN, "IPSECKEY", "( 10 3 2 mygateway.example.com. %s )" % KEY4025, None),
    (IN, "IPSECKEY", "( 10 2 2 2001:0DB8:0:8002::2000:1 %s )" % KEY4025,
     "1.0.0.0.0.0.2.8.B.D.0.1.0.0.2.ip6.arpa."),
    # RFC 5205 section 6 (HIP).
    (IN, "HIP", "( 2 %s %s )" % (HIT5205, KEY5205), None),
    (IN, "HIP", "( 2 %s %s rvs.example.com. )" % (HIT5205, KEY5205), None),
    (IN, "HIP", "( 2 %s %s rvs1.example.com. rvs2.example.com. )" % (HIT5205, KEY5205), None),
]

# Records both sides refuse.
BAD_ROWS = [
    (IN, "WKS", "192.0.2.1 256", None),
    (IN, "NSAP", "0x4", None),
    (IN, "NSAP", "47", None),
    (IN, "LOC", "91 N 0 E 0", None),
    (IN, "LOC", "0 60 N 0 E 0", None),
    (IN, "APL", "1:192.0.2.1/33", None),
    (IN, "APL", "1:192.0.2.1", None),
    (IN, "IPSECKEY", "10 4 2 . %s" % KEY4025, None),
    (IN, "IPSECKEY", "10 1 2 192.0.2.x %s" % KEY4025, None),
    (IN, "HIP", "256 0a AQID", None),
    (IN, "HIP", "2 0g AQID", None),
]


def _b64(rng, n):
    import base64
    return base64.b64encode(bytes(rng.randint(0, 255) for _ in range(n))).decode()


def _gen_loc(rng):
    def part(maxdeg, dirs):
        d = rng.randint(0, maxdeg)
        if d == maxdeg:
            return "%d %s" % (d, rng.choice(dirs))
        return "%d %d %d.%03d %s" % (d, rng.randint(0, 59), rng.randint(0, 59),
                                     rng.randint(0, 999), rng.choice(dirs))
    # dnspython reads metres as a float: centimetres only where that is
    # exact enough (it rounds 10066886.28m one centimetre down).
    metres = rng.randint(-99999, 42849671)
    alt = "%d.%02dm" % (metres, rng.randint(0, 99)) if abs(metres) < 100000 else "%dm" % metres
    sizes = " ".join("%dm" % (rng.choice([0, 1, 7, 30, 500, 9000000]) * 10 ** rng.randint(0, 1))
                     for _ in range(rng.randint(0, 3)))
    return (IN, "LOC", "%s %s %s %s" % (part(90, "NS"), part(180, "EW"), alt, sizes), None)


def _gen_apl(rng):
    items = []
    for _ in range(rng.randint(1, 4)):
        neg = rng.choice(["", "!"])
        if rng.random() < 0.5:
            addr = ".".join(str(rng.choice([0, rng.randint(0, 255)])) for _ in range(4))
            items.append("%s1:%s/%d" % (neg, addr, rng.randint(0, 32)))
        else:
            items.append("%s2:%s/%d" % (neg, _ipv6(rng), rng.randint(0, 128)))
    return (IN, "APL", " ".join(items), None)


def _gen_ipseckey(rng):
    gw = rng.randint(0, 3)
    gateway = [".", ".".join(str(rng.randint(0, 255)) for _ in range(4)), _ipv6(rng),
               _name(rng)][gw]
    return (IN, "IPSECKEY", "%d %d %d %s %s" % (rng.randint(0, 255), gw, rng.randint(0, 255),
                                                gateway, _b64(rng, rng.randint(1, 70))), None)


def _gen_hip(rng):
    hit = bytes(rng.randint(0, 255) for _ in range(rng.randint(1, 40))).hex()
    servers = " ".join(_name(rng) for _ in range(rng.randint(0, 3)))
    return (IN, "HIP", "%d %s %s %s" % (rng.randint(0, 255), hit, _b64(rng, rng.randint(1, 90)),
                                        servers), None)


GENERATORS = [
    lambda rng: (IN, "WKS", "%s %d %s" % (".".join(str(rng.randint(0, 255)) for _ in range(4)),
                                           rng.randint(0, 255),
                                           " ".join(str(rng.randint(0, 1023))
                                                    for _ in range(rng.randint(0, 6)))), None),
    lambda rng: (IN, "NSAP", "0x" + bytes(rng.randint(0, 255)
                                         for _ in range(rng.randint(1, 20))).hex(), None),
    lambda rng: (IN, "NSAP-PTR", _name(rng), None),
    lambda rng: (IN, "NSAP-PTR", _label(rng), "Origin.Example."),
    _gen_loc,
    _gen_apl,
    _gen_ipseckey,
    _gen_hip,
]


def generated(count=240, seed=20240611):
    rng = random.Random(seed)
    return [GENERATORS[i % len(GENERATORS)](rng) for i in range(count)]


def check(row, ours):
    cls, mnemonic, text, origin = row
    assert ours[0] == "ok", (row, ours)
    _, wire, ourtext, digest, render = ours
    rd = peer_from_text(cls, mnemonic, text, origin)
    assert wire == rd.to_wire().hex(), (row, ours, rd.to_wire().hex())
    if mnemonic == "NSAP-PTR":
        # We digest the name lower-cased as for the other name types;
        # dnspython keeps its case (RFC 4034 section 6.2 does not list it).
        assert DIFFERENCES["NSAP-PTR"]
        assert digest == rd.target.canonicalize().to_wire().hex(), row
    else:
        assert digest == rd.to_digestable().hex(), row
    # None of these types compresses a name.
    assert render == rendered(rd).hex() == wire, row
    # dnspython ends a WKS text without ports with a space; trailing
    # blanks aside the texts must be equal unless a difference is listed.
    if ourtext.rstrip() != rd.to_text().rstrip():
        assert mnemonic in DIFFERENCES, (row, ourtext, rd.to_text())
        # Our text means the same record to dnspython.
        again = dns.rdata.from_text(cls, rd.rdtype, ourtext)
        assert again.to_wire().hex() == wire, (row, ourtext)
    return rd


def test_rows_match_dnspython(program, tmp_path):
    rows = ROWS + generated()
    answers = convert(program, tmp_path, [text_request(*r) for r in rows])
    seen = set()
    peers = []
    for row, ours in zip(rows, answers):
        rd = check(row, ours)
        peers.append(rd)
        if ours[2].rstrip() != rd.to_text().rstrip() or (row[1] == "HIP" and ours[2] != rd.to_text()):
            seen.add(row[1])
    # Every listed difference still shows.
    assert set(DIFFERENCES) - {"NSAP-PTR"} <= seen, seen
    # dnspython's text reads back to the same bytes on our side.
    back = convert(program, tmp_path,
                   [text_request(r[0], r[1], rd.to_text(), None) for r, rd in zip(rows, peers)])
    for row, ours, b in zip(rows, answers, back):
        assert b[0] == "ok" and b[1] == ours[1], (row, b)


def test_text_we_write_reads_back_the_same(program, tmp_path):
    rows = ROWS + generated(seed=5)
    first = convert(program, tmp_path, [text_request(*r) for r in rows])
    again = convert(program, tmp_path,
                    [text_request(r[0], r[1], a[2], None) for r, a in zip(rows, first)])
    for row, a, b in zip(rows, first, again):
        assert a == b, row


def test_bad_records_refused_by_both(program, tmp_path):
    answers = convert(program, tmp_path, [text_request(*r) for r in BAD_ROWS])
    for row, ours in zip(BAD_ROWS, answers):
        assert ours[0] == "error", (row, ours)
        with pytest.raises(Exception):
            peer_from_text(*row)


# ---------------------------------------------------------------------------
# A6 (RFC 2874), which dnspython lacks.

# RFC 2874 section 3.1.1's example chain (origin X.EXAMPLE.), and the
# forms with a prefix length of 0 and 128.
A6_ORIGIN = "X.EXAMPLE."
A6_ROWS = [
    ("N", "64 ::1234:5678:9ABC:DEF0 SUBNET-1.IP6"),
    ("SUBNET-1.IP6", "48 0:0:0:1:: IP6"),
    ("IP6", "48 0::0 SUBSCRIBER-X.IP6.A.NET."),
    ("IP6", "48 0::0 IP6.B.NET."),
    ("SUBSCRIBER-X.IP6.A.NET.", "40 0:0:0011:: A.NET.IP6.C.NET."),
    ("A.NET.IP6.C.NET.", "0 2345:00C1:CA11:0001:1234:5678:9ABC:DEF0"),
    ("P", "128 IP6.B.NET."),
    # Pad bits written in the address are cleared.
    ("Q", "65 ::ffff:ffff:ffff:ffff pre.example."),
]


def a6_wire(text, origin):
    """RFC 2874 section 3.1: the prefix length, the address bytes from
    prefix/8 on with the pad bits above the suffix cleared, and the prefix
    name uncompressed (absent for a prefix length of 0)."""
    import ipaddress
    import dns.name
    f = text.split()
    p = int(f[0])
    out = bytes([p])
    rest = f[1:]
    if p < 128:
        addr = bytearray(ipaddress.IPv6Address(rest[0]).packed)
        addr[p // 8] &= 0xFF >> (p % 8)
        out += bytes(addr[p // 8:])
        rest = rest[1:]
    if p > 0:
        out += dns.name.from_text(rest[0], dns.name.from_text(origin)).to_wire()
    return out.hex()


def test_a6_hand_vectors_from_rfc2874(program, tmp_path):
    answers = convert(program, tmp_path,
                      [text_request(IN, "A6", text, A6_ORIGIN) for _, text in A6_ROWS])
    for (_, text), ours in zip(A6_ROWS, answers):
        assert ours[0] == "ok", (text, ours)
        assert ours[1] == a6_wire(text, A6_ORIGIN), text
        assert ours[4] == ours[1]  # never compressed
    # The first row by hand: 64, ::1234:5678:9ABC:DEF0's low 8 bytes, then
    # SUBNET-1.IP6.X.EXAMPLE.
    assert answers[0][1] == ("40" "123456789abcdef0" "085355424e45542d31" "03495036" "0158"
                             "074558414d504c45" "00")


@pytest.mark.skipif(shutil.which("ldns-read-zone") is None, reason="ldnsutils not installed")
def test_a6_zone_through_ldns_read_zone(program, tmp_path):
    # ldns carries A6 data as opaque bytes in the generic form (RFC 3597):
    # the zone made of our wire forms must load there, come back as the
    # same bytes, and those read back here give our text again.
    ours = convert(program, tmp_path,
                   [text_request(IN, "A6", t, A6_ORIGIN) for _, t in A6_ROWS])
    lines = ["$ORIGIN %s" % A6_ORIGIN, "$TTL 300",
             "@ SOA ns hostmaster 1 3600 600 86400 300", "@ NS ns", "ns A 192.0.2.1"]
    for (owner, _), a in zip(A6_ROWS, ours):
        assert a[0] == "ok", (owner, a)
        lines.append("%s IN A6 \\# %d %s" % (owner, len(a[1]) // 2, a[1]))
    zone = tmp_path / "a6.zone"
    zone.write_text("\n".join(lines) + "\n")
    run = subprocess.run(["ldns-read-zone", "-E", "A6", str(zone)], capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr
    theirs = sorted(line.split(None, 4)[4] for line in run.stdout.splitlines() if line.strip())
    assert theirs == sorted("\\# %d %s" % (len(a[1]) // 2, a[1]) for a in ours)
    back = convert(program, tmp_path, [text_request(IN, "A6", t, None) for t in theirs])
    assert sorted(b[2] for b in back) == sorted(a[2] for a in ours)
