"""The zone dumper against an independent zone reader.

A zone is loaded into our tree database and dumped as text (in several
styles) and in the raw form by the dns_masterdump_driver_test driver
(MasterdumpDriver.LoadAndDump). dnspython's zone reader must read our text
dump to exactly the records it reads from the original file, our own loader
must read the dump back to the records it first loaded, and a second dump
of what was read back must equal the first byte for byte. Zones: hand
fixtures, and seeded generated zones with many record types, relative and
absolute names, and owner names made of bytes that mean something to a
zone-file reader ($, @, ;, parentheses, quotes, backslashes, blanks,
control bytes). Differences the dumper intends are listed in INTENDED and
each is checked to still occur.
"""
import os
import random
import subprocess

import dns.name
import dns.zone
import pytest

ORIGIN = "example."
TEXT_STYLES = ("default", "full", "explicitttl", "simple", "debug")

APEX = [f"$ORIGIN {ORIGIN}", "$TTL 3600",
        "@ IN SOA ns1 hostmaster ( 2024010101 7200 3600 1209600 300 )",
        "  NS ns1", "ns1 A 192.0.2.1"]


def zone(*lines):
    return "\n".join(APEX + list(lines)) + "\n"


# Hand fixtures: every line a form the dumper has to write back so that it
# reads as the same record.
FIXTURES = {
    "hostile_owners": zone(
        r"\$INCLUDE A 10.0.0.1",
        r"\$ORIGIN A 10.0.0.2",
        r"\$TTL TXT x",
        r"\@ A 10.0.0.3",
        r"x.\@ A 10.0.0.4",
        r"a\;b A 10.0.0.5",
        r"\;c A 10.0.0.6",
        r"\(p\) A 10.0.0.7",
        r"\)q A 10.0.0.8",
        r"\"quoted\" A 10.0.0.9",
        r"b\\s A 10.0.0.10",
        r"\\ A 10.0.0.11",
        r"sp\ ace A 10.0.0.12",
        r"\032lead A 10.0.0.13",
        r"tab\009 A 10.0.0.14",
        r"nl\010x\013y A 10.0.0.15",
        r"nul\000\001\127\128\255 A 10.0.0.16",
        r"dot\.in\.label A 10.0.0.17",
        r"\. A 10.0.0.18",
        r"* A 10.0.0.19",
        r"\* A 10.0.0.20",
        r"\* TXT star",
        "IN A 10.0.0.21",
        "TXT A 10.0.0.22",
        "3600 A 10.0.0.23",
        r"MiXeD.CaSe A 10.0.0.24",
        r"$ORIGIN h\;o\$t\ \(x\).example.",
        "@ A 10.0.1.1",
        r"in\"side A 10.0.1.2",
        r"$ORIGIN \@.example.",
        "@ A 10.0.2.1",
        "z A 10.0.2.2",
    ),
    "hostile_data": zone(
        r't1 TXT "semi;colon" "paren(" ")" "quote\"" "back\\slash" "" "sp ace"',
        r't2 TXT "ctl\000\001\009\010\013\031\127\128\255"',
        r"t3 TXT unquoted\;semi \$dollar \@at",
        r't4 TXT "$INCLUDE /etc/passwd" "$ORIGIN evil." "$TTL 1"',
        r"mx MX 10 \$x",
        r"mx MX 20 a\;b.example.",
        r"mx MX 30 sp\ ace.\(p\)",
        r"cn CNAME \@",
        r"ptr PTR nul\000\255.example.",
        r"ns2 NS \$ORIGIN.example.",
        r'hi HINFO "cpu;(x)" "os \"q\""',
        r"rp RP a\.b.example. \$t",
        r'na NAPTR 100 10 "S;" "SIP\\D2U" "!^.*$!sip:\\@x!" _sip._udp',
        r'na NAPTR 101 10 "" "" "" \$y.example.',
    ),
    "ttls_and_classes": zone(
        "$TTL 1h30m",
        "t A 10.0.0.1",
        "t 0 TXT zero",
        "t 2147483647 AAAA ::1",
        "u 1w2d3h4m5s MX 0 .",
        "$TTL 60",
        "v 120 IN A 10.0.0.3",
        "w A 10.0.0.4",
        "$TTL 7200",
        "w TXT later",
        "x 10 A 10.0.0.5",
        "x 20 TXT x",
        "x 30 AAAA ::2",
        "x 40 MX 1 x",
        "d A 10.0.0.9",
        "d A 10.0.0.9",
    ),
    "delegations_and_glue": zone(
        "sub NS ns.sub",
        "sub NS ns.other.",
        "ns.sub A 10.1.0.1",
        "ns.sub AAAA 2001:db8::1",
        "deep.below.sub A 10.1.0.2",
        "sub DS 12345 8 2 " + "ab" * 32,
        "$ORIGIN sub.example.",
        "x TXT inside",
        "$ORIGIN example.",
        "dn DNAME elsewhere.",
        "below.dn A 10.1.0.3",
    ),
    "generic_forms": zone(
        r"u1 TYPE65280 \# 3 0a0b0c",
        r"u2 TYPE65281 \# 0",
        r"u3 TYPE1 \# 4 c0000201",
        r"u4 A \# 4 c0000202",
        r"u5 TXT \# 4 03616263",
        r"u6 NULL \# 5 0001020304",
        r"u7 NULL \# 0",
        r"u8 TYPE52 \# 7 030101aabbccdd",
        r"u9 CLASS1 TYPE257 \# 8 0005697373756561",
        r"u10 TYPE10 \# 1 ff",
    ),
    # Types whose mnemonic the reader refuses (EID, NIMLOC, ATMA, UINFO,
    # UID, GID): a dump must write them in a form that loads again, or a
    # secondary holding one could not read its own zone file back.
    "reserved_mnemonics": zone(
        r"r1 TYPE31 \# 2 abcd",
        r"r2 TYPE32 \# 1 01",
        r"r3 TYPE34 \# 0",
        r"r4 TYPE100 \# 3 010203",
        r"r5 TYPE101 \# 4 00000001",
        r"r6 TYPE102 \# 4 00000002",
    ),
}


def key_b64(rng, n):
    import base64
    return base64.b64encode(bytes(rng.randrange(256) for _ in range(n))).decode()


# Bytes of a hostile label: what a zone-file reader treats specially, blanks
# and control bytes among plain letters.
HOSTILE = b"$@;()\"\\ \t\x00\x01\x0a\x0d\x1f\x7f\x80\xff.*" + b"aBz09-_"


def label_text(raw, rng):
    """Zone-file text of one label of bytes, each special byte escaped in
    one of the forms a reader must accept."""
    out = []
    for b in raw:
        c = chr(b)
        if c.isascii() and (c.isalnum() or c in "-_"):
            out.append(c)
        elif 0x21 <= b <= 0x7e and rng.random() < 0.5:
            out.append("\\" + c)
        else:
            out.append(f"\\{b:03d}")
    return "".join(out)


def hostile_label(rng):
    raw = bytes(rng.choice(HOSTILE) for _ in range(rng.randint(1, 12)))
    return label_text(raw, rng)


def owner(rng, i):
    """A relative, an absolute or a hostile owner name."""
    k = rng.randrange(6)
    if k == 0:
        return f"n{i}"
    if k == 1:
        return f"N{i}.sub{i % 3}.{ORIGIN}"
    if k == 2:
        return f"{hostile_label(rng)}.h{i}"
    if k == 3:
        return f"{hostile_label(rng)}.{hostile_label(rng)}.{ORIGIN}"
    if k == 4:
        return f"*.w{i}"
    return hostile_label(rng) + f"{i}"


def target(rng, i):
    """A name in record data: relative, absolute, the root, or hostile."""
    k = rng.randrange(5)
    if k == 0:
        return f"t{rng.randrange(i + 1)}"
    if k == 1:
        return f"t{i}.elsewhere."
    if k == 2:
        return hostile_label(rng)
    if k == 3:
        return f"{hostile_label(rng)}.{ORIGIN}"
    return "."


def charstring(rng):
    raw = bytes(rng.choice(b"ab ;()\"\\$@\t\x00\x0a\x7f\xff") for _ in range(rng.randint(0, 16)))
    body = []
    for b in raw:
        c = chr(b)
        if c in "\"\\":
            body.append("\\" + c)
        elif 0x20 <= b <= 0x7e:
            body.append(c)
        else:
            body.append(f"\\{b:03d}")
    return '"' + "".join(body) + '"'


def rdata(rng, i):
    """One (type, data) pair of the types both readers have text for."""
    k = rng.randrange(34)
    h = lambda n: "".join(f"{rng.randrange(256):02x}" for _ in range(n))  # noqa: E731
    generic = lambda n: f"\\# {n} {h(n)}"  # noqa: E731
    return [
        lambda: ("A", f"10.{i % 256}.{rng.randrange(256)}.{rng.randrange(256)}"),
        lambda: ("AAAA", f"2001:db8::{rng.randrange(65536):x}:{i:x}"),
        lambda: ("NS", target(rng, i)),
        lambda: ("MX", f"{rng.randrange(65536)} {target(rng, i)}"),
        lambda: ("TXT", " ".join(charstring(rng) for _ in range(rng.randint(1, 4)))),
        lambda: ("HINFO", f"{charstring(rng)} {charstring(rng)}"),
        lambda: ("SRV", f"( {rng.randrange(65536)} {rng.randrange(65536)}\n\t{rng.randrange(65536)} {target(rng, i)} )"),
        lambda: ("NAPTR", f'{rng.randrange(65536)} {rng.randrange(65536)} "S" "SIP+D2U" "" {target(rng, i)}'),
        lambda: ("PTR", target(rng, i)),
        lambda: ("RP", f"{target(rng, i)} {target(rng, i)}"),
        lambda: ("AFSDB", f"{rng.randint(1, 2)} {target(rng, i)}"),
        lambda: ("RT", f"{rng.randrange(65536)} {target(rng, i)}"),
        lambda: ("KX", f"{rng.randrange(65536)} {target(rng, i)}"),
        lambda: ("PX", f"{rng.randrange(65536)} {target(rng, i)} {target(rng, i)}"),
        lambda: ("SSHFP", f"{rng.randint(1, 4)} {rng.randint(1, 2)} {h(rng.choice((20, 32)))}"),
        lambda: ("DS", f"{rng.randrange(65536)} {rng.choice((8, 13))} 2 {h(32)}"),
        lambda: ("DLV", f"{rng.randrange(65536)} 8 1 {h(20)}"),
        lambda: ("DNSKEY", f"{rng.choice((256, 257))} 3 {rng.choice((8, 13))} ( {key_b64(rng, rng.randint(32, 140))} )"),
        lambda: ("RRSIG", f"A 8 {rng.randint(1, 3)} 3600 20300101000000 20240101000000 {rng.randrange(65536)} "
                          f"{ORIGIN} {key_b64(rng, 64)}"),
        lambda: ("NSEC", f"{target(rng, i)} A NS SOA MX TXT AAAA RRSIG NSEC TYPE65000"),
        lambda: ("NSEC3", f"1 {rng.randint(0, 1)} {rng.randrange(20)} {h(rng.randint(1, 8))} "
                          f"2t7b4g4vsa5smi47k61mv5bv1a22bojr A RRSIG"),
        lambda: ("NSEC3PARAM", f"1 0 {rng.randrange(100)} {rng.choice(('-', h(4)))}"),
        lambda: ("LOC", f"{rng.randrange(90)} {rng.randrange(60)} {rng.randrange(60)}.{rng.randrange(1000):03d} N "
                        f"{rng.randrange(180)} {rng.randrange(60)} {rng.randrange(60)} W "
                        f"{rng.randrange(1000)}m 1m 10000m 10m"),
        lambda: ("CERT", f"{rng.choice(('PKIX', '1', 'PGP', '3'))} {rng.randrange(65536)} {rng.choice(('RSASHA256', '8'))} "
                         f"{key_b64(rng, 30)}"),
        lambda: ("IPSECKEY", f"10 1 2 192.0.2.{rng.randrange(256)} {key_b64(rng, 20)}"),
        lambda: ("IPSECKEY", f"10 3 2 {target(rng, i)} {key_b64(rng, 20)}"),
        lambda: ("DHCID", key_b64(rng, 35)),
        lambda: ("SPF", charstring(rng)),
        lambda: ("X25", '"311061700956"'),
        lambda: ("ISDN", '"150862028003217" "004"'),
        lambda: ("GPOS", f'"-32.6882" "116.8652" "{rng.randrange(100)}.0"'),
        lambda: ("WKS", f"10.0.0.{rng.randrange(256)} 6 ( {' '.join(str(p) for p in rng.sample(range(1, 1024), 4))} )"),
        lambda: ("APL", f"1:192.0.2.0/24 !2:2001:db8::/{rng.randint(1, 64)}"),
        lambda: (f"TYPE{rng.randint(65280, 65532)}", generic(rng.randint(0, 6))),
    ][k]()


def generated_zone(rng):
    lines = list(APEX)
    for i in range(rng.randint(60, 200)):
        name = owner(rng, i)
        if rng.random() < 0.08:
            lines.append(f"$TTL {rng.randint(0, 2147483647)}")
        if rng.random() < 0.05:
            lines.append(f"$ORIGIN {hostile_label(rng)}.{ORIGIN}")
        elif rng.random() < 0.05:
            lines.append(f"$ORIGIN {ORIGIN}")
        rrs = {}
        for _ in range(rng.randint(1, 3)):
            t, data = rdata(rng, i)
            if t in ("NS", "NSEC3") and name.startswith("*"):
                continue  # the loader refuses these at a wildcard
            rrs.setdefault(t, []).append(data)
        for t, datas in rrs.items():
            # One TTL per record set: records of one set that differ in
            # TTL are a fixture of their own.
            ttl = f"{rng.randint(0, 86400)} " if rng.random() < 0.4 else ""
            first = True
            for data in datas:
                head = name if first or rng.random() < 0.5 else ""
                lines.append(f"{head} {ttl}{rng.choice(('IN ', ''))}{t} {data}")
                first = False
        if rng.random() < 0.05:
            lines.append(f"cname{i} CNAME {target(rng, i)}")
    return "\n".join(lines) + "\n"


SEEDS = [f"seed{s}" for s in range(12)]
CASES = sorted(FIXTURES) + SEEDS


def zone_text(case):
    if case in FIXTURES:
        return FIXTURES[case]
    return generated_zone(random.Random(int(case[len("seed"):])))


# Zones for which dnspython reads our dump differently from the original,
# on purpose: case -> (zone text, why).
INTENDED = {
    "types_without_peer_text": (
        zone(r"mb TYPE7 \# 3 016d00",
             r"key TYPE25 \# 6 0100030801ff",
             r"keydata TYPE65533 \# 20 00000001000000020000000301000308aabbccdd"),
        "the dumper writes the type's own text form (MB, KEY, KEYDATA), which "
        "dnspython has no reader for; it reads the original's generic form",
    ),
    "record_set_ttls_differ": (
        zone("y 300 A 10.0.0.6", "y 100 A 10.0.0.7", "y 200 A 10.0.0.8"),
        "our loader gives a record set the TTL of its first record (and warns); "
        "dnspython takes the lowest, so it reads 100 from the original, 300 from the dump",
    ),
}


def drive(program, src, out, style="default", informat="text", outformat="text"):
    """Loads src into our database and dumps it to out: the set of records
    loaded (owner wire, ttl, class, type, rdata hex)."""
    env = dict(os.environ, TARN_MASTERDUMP_DRIVER=str(src), TARN_MASTERDUMP_OUT=str(out),
               TARN_MASTERDUMP_ORIGIN=ORIGIN, TARN_MASTERDUMP_STYLE=style,
               TARN_MASTERDUMP_INFORMAT=informat, TARN_MASTERDUMP_FORMAT=outformat)
    run = subprocess.run([str(program("dns_masterdump_driver_test")),
                          "--gtest_filter=MasterdumpDriver.LoadAndDump"],
                         env=env, capture_output=True, text=True, timeout=120)
    status, records = {}, set()
    for line in run.stdout.splitlines():
        word, _, rest = line.partition(" ")
        if word in ("LOAD", "WALK", "DUMP"):
            status[word] = rest
        elif word == "RR":
            o, ttl, cls, typ, data = rest.split(" ")
            records.add((o, int(ttl), int(cls), int(typ), data))
    why = f"{src} ({style}, {informat}->{outformat}):\n{run.stdout}\n{run.stderr}"
    assert run.returncode == 0, why
    assert status == {"LOAD": "success", "WALK": "success", "DUMP": "success"}, why
    return records


def dnspython(path):
    """The records dnspython's zone reader reads from path, in the form of
    drive()'s; the reader's complaint as a string when it refuses."""
    try:
        z = dns.zone.from_file(str(path), origin=ORIGIN, relativize=False, check_origin=False)
    except Exception as e:  # any refusal counts as a refusal
        return f"refused: {type(e).__name__}: {e}"
    records = set()
    for name, node in z.nodes.items():
        o = name.canonicalize().to_wire().hex()
        for rds in node.rdatasets:
            for rd in rds:
                records.add((o, rds.ttl, int(rds.rdclass), int(rds.rdtype), rd.to_wire().hex()))
    return records


@pytest.mark.parametrize("style", TEXT_STYLES)
@pytest.mark.parametrize("case", CASES)
def test_text_dump_reads_back_the_same(program, tmp_path, case, style):
    src, dump, again = tmp_path / "zone.db", tmp_path / "dump.db", tmp_path / "again.db"
    src.write_bytes(zone_text(case).encode("latin-1"))
    loaded = drive(program, src, dump, style)
    theirs = dnspython(src)
    assert isinstance(theirs, set), f"dnspython refuses the input: {theirs}"
    assert loaded, "nothing loaded"
    assert dnspython(dump) == theirs, dump.read_bytes().decode("latin-1")
    assert drive(program, dump, again, style) == loaded
    assert again.read_bytes() == dump.read_bytes()


@pytest.mark.parametrize("case", CASES)
def test_raw_dump_reloads_the_same(program, tmp_path, case):
    src, raw = tmp_path / "zone.db", tmp_path / "dump.raw"
    text1, text2 = tmp_path / "dump1.db", tmp_path / "dump2.db"
    src.write_bytes(zone_text(case).encode("latin-1"))
    loaded = drive(program, src, raw, outformat="raw")
    drive(program, src, text1)
    assert drive(program, raw, text2, informat="raw") == loaded
    # The raw reload keeps every set's record order, so its text dump is
    # the original's byte for byte.
    assert text2.read_bytes() == text1.read_bytes()


@pytest.mark.parametrize("case", sorted(INTENDED))
def test_intended_differences_still_occur(program, tmp_path, case):
    text, why = INTENDED[case]
    src, dump, again = tmp_path / "zone.db", tmp_path / "dump.db", tmp_path / "again.db"
    src.write_bytes(text.encode("latin-1"))
    loaded = drive(program, src, dump)
    theirs = dnspython(src)
    assert isinstance(theirs, set), f"dnspython refuses the input: {theirs}"
    assert dnspython(dump) != theirs, f"dnspython now reads the dump alike ({why}): drop {case}"
    # Our own loader still reads it back unchanged.
    assert drive(program, dump, again) == loaded
    assert again.read_bytes() == dump.read_bytes()
