"""Names in wire form, ours against dnspython: thousands of generated and
hostile wire names (compressed messages, their mutations and truncations,
forward and self pointers, pointer loops, long pointer chains, 63/64-byte
labels, 255/256-byte names, random bytes) must get the same accept or
refuse verdict from both readers, the same name bytes and length read, and
the same kind of refusal; and names written with compression must give
the same message bytes as dnspython's writer.

Intended differences, and only these, are tolerated (each is counted and
must actually occur, so the list cannot silently grow stale):
  * CHAIN: dnspython refuses a name read through more than 16 pointers
    ("pointer chain too long"); ours follows up to 127 (as many as a name
    can have labels) and refuses more as "bad compression pointer".
  * FURTHEST: after a pointer, dnspython takes the furthest byte the walk
    has read as the end of the name in place; when a pointer's target runs
    on past the pointer itself, that is beyond the name. Ours always moves
    past the name as it lies: up to and including its first pointer (or
    its root label). Checked against that rule here.
  * FIRST_FAULT: ours stops at the first label that takes a name past 255
    bytes ("name too long"); dnspython checks the length after the whole
    walk, so it may report a later fault of the same input instead. Both
    refuse; only the kind differs.
"""
import io
import os
import random
import subprocess

import dns.exception
import dns.name
import pytest

SEED = 20240611

LABELS = [b"www", b"WWW", b"Example", b"example", b"EXAMPLE", b"com", b"COM", b"org", b"a",
          b"B", b"mail", b"ns1", b"sub", b"xn--bcher-kva", b"_tcp", b"_sip", b"h\xc1gh",
          b"a.b", b"\x00\x01", b"x" * 63, b"y" * 62, b"\xff" * 20]


def wire(name: dns.name.Name) -> bytes:
    return name.to_wire()


def random_name(rng: random.Random, max_labels: int = 6) -> dns.name.Name:
    while True:
        labels = [rng.choice(LABELS) for _ in range(rng.randint(0, max_labels))]
        if sum(len(label) + 1 for label in labels) + 1 <= 255:
            return dns.name.Name(labels + [b""])


def compressed_message(rng: random.Random):
    """A header, then names written with dnspython's compression, each
    followed by four bytes of type and class: (message, name offsets)."""
    f = io.BytesIO()
    f.write(bytes(rng.randrange(256) for _ in range(12)))
    compress = {}
    offsets = []
    for _ in range(rng.randint(1, 12)):
        offsets.append(f.tell())
        random_name(rng).to_wire(f, compress)
        f.write(b"\x00\x01\x00\x01")
    return f.getvalue(), offsets


def pointer(offset: int) -> bytes:
    return bytes([0xC0 | (offset >> 8), offset & 0xFF])


def chain(hops: int):
    """The name a. at 0, then pointers each to the one before: reading the
    last follows `hops` pointers."""
    msg = wire(dns.name.from_text("a."))
    prev = 0
    for _ in range(hops):
        at = len(msg)
        msg += pointer(prev)
        prev = at
    return msg, prev


def long_name(total: int) -> bytes:
    """An uncompressed absolute name of exactly `total` bytes (total >= 2)."""
    out = b""
    left = total - 1
    while left > 0:
        n = min(63, left - 1) if left - 1 > 0 else 0
        if n == 0:  # one byte left cannot be a label: rebalance
            out = out[:-2] + b"\x01z"
            break
        out += bytes([n]) + b"q" * n
        left -= n + 1
    return out + b"\x00"


def hostile_cases():
    """Crafted faults; (message, start)."""
    cases = []
    q, offs = b"\x00" * 12 + wire(dns.name.from_text("host.example.")) + b"\x00\x01\x00\x01", [12]
    end = len(q)
    cases += [
        (q + pointer(12), end),                       # owner points at the question
        (q + pointer(17), end),                       # at a suffix
        (q + pointer(end), end),                      # at itself
        (q + pointer(end + 2) + b"\x01a\x00", end),   # forward
        (q + b"\x01a" + pointer(end), end),           # at its own first byte
        (q + b"\x01a" + pointer(end + 2), end),       # at the pointer itself
        (q + pointer(13), end),                       # into the middle of a label
        (q + pointer(0x3FFF), end),                   # past the message
        (q + b"\xc0", end),                           # cut short
        (q + pointer(end) + pointer(end - 2), end + 2),    # a loop of two
        (b"\xc0\x02\xc0\x00", 2),                     # two pointing at each other
        (b"\x01a" + pointer(4) + pointer(0), 4),      # pointer to a pointer forward
        (b"\x00" * 20 + pointer(30) + b"\x00" * 8 + pointer(20), 30),  # jump back then forward
        (b"\x03x" + pointer(0) + b"\x00", 2),        # the target runs on over the pointer
        ((b"\x3f" + b"q" * 63) * 4 + b"\x3f" + b"q" * 10, 0),    # past 255, then cut short
        ((b"\x3f" + b"q" * 63) * 4 + b"\x41\x00", 0),            # past 255, then a bad label
    ]
    for n in (62, 63):
        cases.append((bytes([n]) + b"a" * n + b"\x00", 0))
    for b in (0x40, 0x41, 0x7F, 0x80, 0xBF):
        cases.append((bytes([b]) + b"a" * 70 + b"\x00", 0))
    for total in (253, 254, 255, 256, 257):
        name = long_name(total)
        assert len(name) == total
        cases.append((name, 0))
        # The same name reached through a pointer: its last label and the
        # root lie first in the message, the other labels point at them.
        first = [0]
        while name[first[-1]] != 0:
            first.append(first[-1] + name[first[-1]] + 1)
        last = first[-2]
        tail = name[last:]
        cases.append((tail + name[:last] + pointer(0), len(tail)))
    # 127 one-byte labels (255 bytes, 128 labels), and one label more.
    for count in (127, 128):
        cases.append((b"\x01x" * count + b"\x00", 0))
    for hops in list(range(0, 140)) + [200, 500, 2000, 8000]:
        cases.append(chain(hops))
    # 127 labels, each after its own pointer: the most fragmented real name.
    frag = b"\x00"
    prev = 0
    for _ in range(127):
        at = len(frag)
        frag += b"\x01x" + pointer(prev)
        prev = at
    cases.append((frag, prev))
    return cases


def generated_cases(rng: random.Random):
    cases = []
    for _ in range(600):
        msg, offs = compressed_message(rng)
        for at in offs:
            cases.append((msg, at))
        # Mutations: a few bytes changed, biased towards length and pointer bytes.
        for _ in range(3):
            m = bytearray(msg)
            for _ in range(rng.randint(1, 3)):
                i = rng.randrange(len(m))
                m[i] = rng.choice([0x00, 0x3F, 0x40, 0xC0, 0xFF, rng.randrange(256),
                                   m[i] ^ (1 << rng.randrange(8))])
            cases.append((bytes(m), rng.choice(offs)))
            cases.append((bytes(m), rng.randrange(len(m))))
        # A truncation.
        cut = rng.randrange(1, len(msg))
        starts = [o for o in offs if o < cut]
        if starts:
            cases.append((msg[:cut], rng.choice(starts)))
    for _ in range(1500):
        n = rng.randint(1, 40)
        m = bytes(rng.choice([0x00, 0x01, 0x02, 0x3F, 0xC0, 0xC1, rng.randrange(256)])
                  for _ in range(n))
        cases.append((m, rng.randrange(n)))
    return cases


def write_cases(rng: random.Random):
    lists = []
    for _ in range(400):
        lists.append([random_name(rng) for _ in range(rng.randint(1, 20))])
    # A message that grows past 0x4000, where names can no longer be targets.
    big = []
    for i in range(1600):
        big.append(dns.name.Name([b"n%d" % i, b"m%d" % i, b"example", b""]))
    big += [dns.name.Name([b"n1599", b"M1599", b"EXAMPLE", b""]),
            dns.name.Name([b"x", b"m1598", b"example", b""]),
            dns.name.Name([b"n3", b"m3", b"example", b""])]
    lists.append(big)
    return lists


def length_in_place(msg: bytes, start: int) -> int:
    """Bytes of a readable name as it lies at start: its labels up to and
    including its first pointer or its root label."""
    at = start
    while msg[at] != 0 and msg[at] < 0xC0:
        at += msg[at] + 1
    return at - start + (2 if msg[at] >= 0xC0 else 1)


def ours(program, tmp_path, lines):
    cases = tmp_path / "cases"
    out = tmp_path / "out"
    cases.write_text("".join(line + "\n" for line in lines))
    env = dict(os.environ, TARN_NAME_WIRE_CASES=str(cases), TARN_NAME_WIRE_OUT=str(out))
    r = subprocess.run([str(program("dns_compress_test")), "--gtest_filter=CompressDriver.NameWire"],
                       env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    result = out.read_text().splitlines()
    assert len(result) == len(lines)
    return result


OUR_KINDS = {
    "bad compression pointer": "pointer",
    "bad label type": "label type",
    "unexpected end of input": "end",
    "name too long": "too long",
}


def theirs(msg: bytes, start: int):
    """dnspython's reading: ("ok", name bytes, consumed) or ("error", kind)."""
    try:
        name, consumed = dns.name.from_wire(msg, start)
    except dns.name.PointerChainTooLong:
        return ("error", "chain")
    except dns.name.BadPointer:
        return ("error", "pointer")
    except dns.name.BadLabelType:
        return ("error", "label type")
    except dns.name.NameTooLong:
        return ("error", "too long")
    except dns.exception.FormError:
        return ("error", "end")
    return ("ok", name.to_wire(), consumed)


def test_read_verdicts_agree(program, tmp_path):
    rng = random.Random(SEED)
    cases = hostile_cases() + generated_cases(rng)
    assert len(cases) > 5000
    got = ours(program, tmp_path, ["r %s %d" % (m.hex(), s) for m, s in cases])

    differences = {"CHAIN": 0, "FURTHEST": 0, "FIRST_FAULT": 0}
    accepted = refused = 0
    for (msg, start), line in zip(cases, got):
        word, *rest = line.split(" ", 1)
        other = theirs(msg, start)
        where = "message %s start %d: ours %r, dnspython %r" % (msg.hex(), start, line, other)
        if word == "ok":
            hexname, consumed = rest[0].split(" ")
            if other[0] == "error" and other[1] == "chain":
                differences["CHAIN"] += 1
                continue
            assert other[0] == "ok", where
            assert other[1].hex() == hexname, where
            assert int(consumed) == length_in_place(msg, start), where
            if other[2] != int(consumed):
                assert other[2] > int(consumed), where
                differences["FURTHEST"] += 1
            accepted += 1
            continue
        kind = OUR_KINDS.get(rest[0])
        assert kind is not None, where
        assert other[0] == "error", where
        refused += 1
        if kind != other[1]:
            if other[1] == "chain":
                differences["CHAIN"] += 1
            elif kind == "too long":
                differences["FIRST_FAULT"] += 1
            else:
                pytest.fail("refused for different reasons: " + where)
    # Both verdicts are well represented, and each listed difference occurs.
    assert accepted > 1000 and refused > 1000, (accepted, refused)
    assert differences["CHAIN"] > 0, differences
    assert differences["FURTHEST"] > 0, differences
    assert differences["FIRST_FAULT"] > 0, differences


def test_chain_limits(program, tmp_path):
    hops = [16, 17, 127, 128]
    cases = [chain(h) for h in hops]
    got = ours(program, tmp_path, ["r %s %d" % (m.hex(), s) for m, s in cases])
    assert [line.split(" ")[0] for line in got] == ["ok", "ok", "ok", "error"]
    assert got[3] == "error bad compression pointer"
    assert [theirs(m, s)[0] for m, s in cases] == ["ok", "error", "error", "error"]


def test_written_messages_match(program, tmp_path):
    rng = random.Random(SEED + 1)
    lists = write_cases(rng)
    got = ours(program, tmp_path, ["w " + ",".join(wire(n).hex() for n in names)
                                   for names in lists])
    for names, line in zip(lists, got):
        word, hexmsg = line.split(" ")
        assert word == "ok"
        f = io.BytesIO()
        f.write(b"\xee" * 12)  # the driver's header filler
        compress = {}
        offsets = []
        for n in names:
            offsets.append(f.tell())
            n.to_wire(f, compress)
        # Both writers point at the longest suffix already written, and a
        # suffix is recorded only where it is first written, so the bytes agree.
        assert hexmsg == f.getvalue().hex(), names
        msg = bytes.fromhex(hexmsg)
        for n, at in zip(names, offsets):
            back, _ = dns.name.from_wire(msg, at)
            assert back == n
    assert len(bytes.fromhex(got[-1].split(" ")[1])) > 0x4000
