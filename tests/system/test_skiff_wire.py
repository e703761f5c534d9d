"""Lightweight-resolver packets between our library and an independent
model written with `struct`: what we render the model reads (header,
direction bit and bodies), what the model writes we parse, and the results
of truncated packets, trailing bytes and the wrong direction agree."""
import random

from skiff_model import (FAILURE, GABN, GNBA, GRBN, NOOP, SUCCESS, TRAILINGDATA, UNEXPECTEDEND,
                         driver, read_packet, run_driver, write_packet)

SEED = 1643
N = 1500

OPS = [(NOOP, False), (NOOP, True), (GABN, False), (GABN, True), (GNBA, False), (GNBA, True),
       (GRBN, False), (GRBN, True)]


def rbytes(rng, maxlen, text=False):
    n = rng.randint(0, maxlen)
    return bytes(rng.randint(1 if text else 0, 255) for _ in range(n))


def record(rng, opcode, response):
    u32 = lambda: rng.getrandbits(32)
    u16 = lambda: rng.getrandbits(16)
    if opcode == NOOP:
        return {"data": rbytes(rng, 60)}
    if opcode == GABN and not response:
        return {"flags": u32(), "addrtypes": u32(), "name": rbytes(rng, 40, text=True)}
    if opcode == GABN:
        return {"flags": u32(), "realname": rbytes(rng, 40),
                "aliases": [rbytes(rng, 20) for _ in range(rng.randint(0, 4))],
                "addrs": [(rng.choice([1, 2, u32()]), rbytes(rng, 16)) for _ in range(rng.randint(0, 5))]}
    if opcode == GNBA and not response:
        return {"flags": u32(), "addr": (rng.choice([1, 2, u32()]), rbytes(rng, 16))}
    if opcode == GNBA:
        return {"flags": u32(), "realname": rbytes(rng, 40),
                "aliases": [rbytes(rng, 20) for _ in range(rng.randint(0, 4))]}
    if not response:
        return {"flags": u32(), "rdclass": u16(), "rdtype": u16(), "name": rbytes(rng, 40, text=True)}
    return {"flags": u32(), "rdclass": u16(), "rdtype": u16(), "ttl": u32(), "realname": rbytes(rng, 40),
            "rdatas": [rbytes(rng, 30) for _ in range(rng.randint(0, 4))],
            "sigs": [rbytes(rng, 30) for _ in range(rng.randint(0, 3))]}


def parse_all(driver, lines):
    out = run_driver(driver, "parse", stdin="".join(l + "\n" for l in lines)).splitlines()
    assert len(out) == len(lines)
    return [tuple(o.split("\t", 1)) for o in out]


def test_model_reads_what_we_render(driver):
    lines = run_driver(driver, "gen", SEED, N).splitlines()
    assert len(lines) == N
    seen = set()
    for line in lines:
        desc, packet = line.split("\t")
        data = bytes.fromhex(packet)
        result, model = read_packet(data)
        assert result == SUCCESS, (desc, packet)
        assert model == desc
        # The header's length is the whole packet, and version and auth are 0.
        fields = dict(w.split("=", 1) for w in desc.split())
        assert int(fields["length"]) == len(data)
        assert fields["version"] == fields["authtype"] == fields["authlength"] == "0"
        seen.add((int(fields["opcode"]), int(fields["pktflags"]) & 1))
    assert len(seen) == 8, seen


def test_we_parse_what_the_model_writes(driver):
    rng = random.Random(SEED)
    packets = []
    for _ in range(N):
        opcode, response = rng.choice(OPS)
        packets.append(write_packet(opcode, response, record(rng, opcode, response),
                                    serial=rng.getrandbits(32), result=rng.getrandbits(32) if response else 0,
                                    recvlength=rng.getrandbits(32), flags=rng.getrandbits(16)))
    got = parse_all(driver, [p.hex() for p in packets])
    for packet, (result, desc) in zip(packets, got):
        want_result, want_desc = read_packet(packet)
        assert want_result == SUCCESS
        assert (int(result), desc) == (SUCCESS, want_desc), packet.hex()


def test_short_trailing_and_wrong_direction(driver):
    rng = random.Random(SEED + 1)
    lines, wants = [], []
    for _ in range(600):
        opcode, response = rng.choice(OPS)
        p = bytearray(write_packet(opcode, response, record(rng, opcode, response)))
        kind = rng.choice(["cut", "trail", "trail-unlisted", "direction"])
        if kind == "cut":
            # Body cut short, header length patched to match: every byte
            # of a body is needed, so the parse runs out.
            p = p[:rng.randint(28, len(p) - 1)]
            p[0:4] = len(p).to_bytes(4, "big")
            lines.append(p.hex())
            wants.append(UNEXPECTEDEND)
        elif kind == "trail":
            p += bytes([rng.randint(0, 255)])
            p[0:4] = len(p).to_bytes(4, "big")
            lines.append(p.hex())
            wants.append(TRAILINGDATA)
        elif kind == "trail-unlisted":
            # The header's length does not count the extra byte: it is
            # trailing data all the same.
            p += b"\x00"
            lines.append(p.hex())
            wants.append(TRAILINGDATA)
        else:
            # A parser of the other direction refuses the packet.
            lines.append(("request " if response else "response ") + p.hex())
            wants.append(FAILURE)
        if kind != "direction":
            assert read_packet(bytes(p))[0] == wants[-1]
    for (result, desc), want, line in zip(parse_all(driver, lines), wants, lines):
        assert int(result) == want, line
        assert desc == ""


def test_one_letter_request_is_40_bytes(driver):
    packet = write_packet(GABN, False, {"flags": 0, "addrtypes": 3, "name": b"a"})
    assert len(packet) == 40
    assert parse_all(driver, [packet.hex()]) == [("0", read_packet(packet)[1])]
