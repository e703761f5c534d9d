"""Address text of the lightweight-resolver library against the system's
own converters through Python's socket module: random and edge addresses
written by both give the same text, texts read by both give the same
bytes, and random texts are accepted or refused alike, apart from the few
forms where this library deliberately differs (INTENDED, each checked to
occur so that none hides a real difference)."""
import random
import re
import socket

from skiff_model import driver, run_driver

SEED = 1605
N = 10000

# Where our strict readers differ from the system's on purpose: both
# predicates take the text; the value is what ours answers.
INTENDED = {
    # Leading zeros in a dotted quad are read as decimal (010 is 10); the
    # system refuses them.
    "dotted quad with leading zeros": lambda op, t: op != "aton" and re.search(r"(^|[.:])0\d", t) is not None
    and ("." in t),
    # One colon after the last group only ends it.
    "colon after the last group": lambda op, t: op == "pton6" and len(t) >= 2 and t[-1] == ":"
    and t[-2] in "0123456789abcdefABCDEF" and system(op, t[:-1]) is not None,
}


def net(driver, requests):
    """requests: [(op, bytes)] -> the driver's answers."""
    out = run_driver(driver, "net", stdin="".join(f"{op} {arg.hex()}\n" for op, arg in requests))
    lines = out.splitlines()
    assert len(lines) == len(requests)
    return lines


def v6_bytes(rng):
    words = [0 if rng.random() < 0.45 else rng.choice([rng.getrandbits(16), 0xffff, 1])
             for _ in range(8)]
    return b"".join(w.to_bytes(2, "big") for w in words)


EDGE_V6 = [
    bytes(16), bytes(15) + b"\x01", b"\x00\x01" + bytes(14),
    bytes(10) + b"\xff\xff" + bytes([192, 0, 2, 1]),      # ::ffff:a.b.c.d
    bytes(12) + bytes([192, 0, 2, 1]),                     # ::a.b.c.d
    bytes.fromhex("00010000000000020000000000000003"),     # longest run
    bytes.fromhex("00010000000200000000000300040000"),     # first of equal runs
    bytes.fromhex("00010000000200000000000000000000"),
    bytes(10) + b"\xff\xfe" + bytes([1, 2, 3, 4]),         # not mapped
    bytes(8) + b"\x00\x00\xff\xff" + bytes(4),
    b"\xff" * 16,
]


def test_writers_match_the_system(driver):
    rng = random.Random(SEED)
    v4 = [bytes(rng.getrandbits(8) for _ in range(4)) for _ in range(N)] + [bytes(4), b"\xff" * 4]
    v6 = [v6_bytes(rng) for _ in range(N)] + EDGE_V6
    got = net(driver, [("ntop4", a) for a in v4] + [("ntop6", a) for a in v6])
    want = [socket.inet_ntop(socket.AF_INET, a) for a in v4] + \
           [socket.inet_ntop(socket.AF_INET6, a) for a in v6]
    assert got == want
    # And the texts read back to the same bytes, by ours and by the system.
    back = net(driver, [("pton4", t.encode()) for t in want[:len(v4)]] +
               [("pton6", t.encode()) for t in want[len(v4):]])
    assert back == [f"1 {a.hex()}" for a in v4 + v6]
    assert "::ffff:192.0.2.1" in want and "::192.0.2.1" in want and "1:0:0:2::3" in want


def mutate(rng, text):
    alphabet = "0123456789abcdefxX.: \t/"
    t = list(text)
    for _ in range(rng.randint(1, 3)):
        k = rng.randint(0, 3)
        if k == 0 and t:
            del t[rng.randrange(len(t))]
        elif k == 1:
            t.insert(rng.randint(0, len(t)), rng.choice(alphabet))
        elif k == 2 and t:
            t[rng.randrange(len(t))] = rng.choice(alphabet)
        else:
            t += list(rng.choice(["0", ".0", ":", "::", "0x1", "00"]))
    return "".join(t)


def v4_text(rng):
    parts = rng.randint(1, 4)
    out = []
    for i in range(parts):
        limit = 255 if i < parts - 1 else (1 << (8 * (5 - parts))) - 1
        v = rng.choice([rng.randint(0, 255), rng.randint(0, limit), limit, limit + 1])
        form = rng.choice(["d", "d", "x", "o"])
        out.append(str(v) if form == "d" else (hex(v) if form == "x" else "0" + oct(v)[2:]))
    return ".".join(out)


def system(op, text):
    try:
        if op == "aton":
            return socket.inet_aton(text)
        return socket.inet_pton(socket.AF_INET if op == "pton4" else socket.AF_INET6, text)
    except (OSError, ValueError):
        return None


def test_readers_match_the_system(driver):
    rng = random.Random(SEED + 1)
    texts = []
    for _ in range(N):
        kind = rng.random()
        if kind < 0.35:
            texts.append(("aton", v4_text(rng)))
        elif kind < 0.5:
            texts.append(("aton", mutate(rng, v4_text(rng))))
        elif kind < 0.6:
            texts.append(("pton4", socket.inet_ntop(socket.AF_INET, bytes(rng.getrandbits(8) for _ in range(4)))))
        elif kind < 0.7:
            texts.append(("pton4", mutate(rng, socket.inet_ntop(socket.AF_INET, bytes(rng.getrandbits(8) for _ in range(4))))))
        elif kind < 0.8:
            texts.append(("pton6", socket.inet_ntop(socket.AF_INET6, v6_bytes(rng))))
        else:
            texts.append(("pton6", mutate(rng, socket.inet_ntop(socket.AF_INET6, v6_bytes(rng)))))
    texts += [("aton", t) for t in ["127.1", "0x7f.1", "010.0.0.1", "10.1.2", "4294967295", "1.2.3.4 x",
                                     "08.1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.256", "1.2.65536",
                                     "1..2", ".1.2.3", "0x", "", "4294967296", "0x100000000",
                                     "040000000000", "1.99999999999"]]
    # The overflowing forms just above are refused on purpose (a part past
    # 32 bits once wrapped, and 4294967296 read as 0.0.0.0); the system's
    # reader refuses them too, so they need no entry in INTENDED.
    texts += [("pton6", t) for t in ["::", "::1", "1::", "::ffff:192.0.2.1", "1:2:3:4:5:6:7:8",
                                      ":1::2", "1:::2", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9",
                                      "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:", "::0001.2.3.4"]]
    texts += [("pton4", t) for t in ["010.001.002.003", "1.2.3", "1.2.3.4 ", "1.2.3.256"]]
    texts = [(op, t) for op, t in texts if "\x00" not in t]
    got = net(driver, [(op, t.encode()) for op, t in texts])
    differences = {name: 0 for name in INTENDED}
    for (op, text), answer in zip(texts, got):
        want = system(op, text)
        ours = bytes.fromhex(answer.split(" ", 1)[1]) if answer.startswith("1 ") else None
        assert answer.startswith("1 ") or answer.strip() == "0", answer
        if ours == want:
            continue
        # Ours accepts where the system refuses only in the intended forms,
        # and never the other way round; when both accept, bytes agree.
        assert want is None and ours is not None, (op, text, ours, want)
        reasons = [name for name, pred in INTENDED.items() if pred(op, text)]
        assert reasons, (op, text, ours)
        differences[reasons[0]] += 1
    assert all(differences.values()), differences
