"""TTL and DNSSEC time texts of the DNS library checked against `date -u` and
Python's calendar.timegm on random instants of the years 1970 to 9999, and
TTL texts against an independent reading and writing of the units."""
import calendar
import os
import random
import subprocess

import pytest

MAX64 = 253402300799  # 9999-12-31 23:59:59 UTC
UNITS = [("w", "week", 604800), ("d", "day", 86400), ("h", "hour", 3600),
         ("m", "minute", 60), ("s", "second", 1)]


def answers(program, tmp_path, cases):
    """Runs the library's text driver over `cases`, one answer per case."""
    src = tmp_path / "cases"
    dst = tmp_path / "answers"
    src.write_text("".join(c + "\n" for c in cases))
    env = dict(os.environ, TARN_TTLTIME_CASES=str(src), TARN_TTLTIME_ANSWERS=str(dst))
    r = subprocess.run([str(program("dns_time_test")), "--gtest_filter=TimeDriver.*"],
                       env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "1 test" in r.stdout and "SKIPPED" not in r.stdout, r.stdout
    out = dst.read_text().splitlines()
    assert len(out) == len(cases)
    return out


def date_u(instants):
    """YYYYMMDDHHMMSS of each instant by `date -u`, in one run."""
    r = subprocess.run(["date", "-u", "-f", "-", "+%Y%m%d%H%M%S"], capture_output=True,
                       text=True, input="".join(f"@{t}\n" for t in instants), check=True)
    out = r.stdout.splitlines()
    assert len(out) == len(instants)
    return out


def instants(rng, n):
    picks = [0, 1, 59, 86399, 946684800, 951782400, 2**31 - 1, 2**31, 2**32 - 1, 2**32,
             4107542400, MAX64 - 1, MAX64]
    return picks + [rng.randint(0, MAX64) for _ in range(n)] + \
        [rng.randint(0, 2**33) for _ in range(n // 4)]


@pytest.fixture
def rng():
    seed = int(os.environ.get("TARN_SEED", random.randrange(2**32)))
    print("seed", seed)
    return random.Random(seed)


def test_time64_text_matches_date(program, tmp_path, rng):
    ts = instants(rng, 3000)
    got = answers(program, tmp_path, [f"t64 {t}" for t in ts] + ["t64 253402300800"])
    assert got[-1] == "ERR out of range"
    want = date_u(ts)
    bad = [(t, g, w) for t, g, w in zip(ts, got, want) if g != w]
    assert not bad, bad[:10]


def test_time64_text_reads_back_as_timegm(program, tmp_path, rng):
    ts = instants(rng, 3000)
    texts = date_u(ts)
    got = answers(program, tmp_path, [f"f64 {x}" for x in texts])
    for t, x, g in zip(ts, texts, got):
        tm = (int(x[:4]), int(x[4:6]), int(x[6:8]), int(x[8:10]), int(x[10:12]), int(x[12:]))
        assert calendar.timegm(tm) == t
        assert g == str(t), (x, g)


def random_fields(rng):
    """A 14-digit text with each field sometimes just outside its range."""
    y = rng.choice([rng.randint(1970, 9999), rng.randint(1000, 1969), 1970, 9999, 2000, 2100,
                    rng.choice(range(1972, 9999, 4))])
    mo = rng.choice([rng.randint(1, 12), 2, 2, 0, 13])
    d = rng.choice([rng.randint(1, 28), 28, 29, 29, 30, 31, 0, 32])
    h = rng.choice([rng.randint(0, 23), 23, 24])
    mi = rng.choice([rng.randint(0, 59), 59, 60])
    s = rng.choice([rng.randint(0, 59), 59, 60, 61])
    return y, mo, d, h, mi, s


def test_time64_reading_matches_timegm(program, tmp_path, rng):
    fields = [random_fields(rng) for _ in range(4000)]
    got = answers(program, tmp_path, ["f64 %04d%02d%02d%02d%02d%02d" % f for f in fields])
    for (y, mo, d, h, mi, s), g in zip(fields, got):
        ok = (1970 <= y <= 9999 and 1 <= mo <= 12 and h <= 23 and mi <= 59 and s <= 60
              and 1 <= d <= calendar.monthrange(y, mo)[1])
        # timegm counts a second of 60 as the next minute's first, as the
        # library does.
        want = str(calendar.timegm((y, mo, d, h, mi, s))) if ok else "ERR out of range"
        assert g == want, ((y, mo, d, h, mi, s), g, want)


def test_time64_reading_refuses_bad_shapes(program, tmp_path):
    shapes = ["2000010100000", "200001010000000", "2000010100000x", "2000-01-010000",
              "+2000010100000", " 2000010100000", "20000101 00000", "0x000101000000"]
    got = answers(program, tmp_path, [f"f64 {x}" for x in shapes])
    assert got == ["ERR syntax error"] * len(shapes)


def test_time32_is_placed_around_now(program, tmp_path, rng):
    cases = []
    for _ in range(3000):
        now = rng.randint(0, 2**32 - 1)
        value = rng.choice([rng.randint(0, 2**32 - 1), now, (now - 2**31 + 1) % 2**32,
                            (now - 2**31) % 2**32, (now + 2**31) % 2**32])
        cases.append((value, now))
    cases.append((1000000000, 1000000000))
    got = answers(program, tmp_path, [f"t32 {v} {n}" for v, n in cases])
    want_t = []
    for value, now in cases:
        # The earliest time agreeing with value modulo 2^32 at or after
        # now - (2^31 - 1); times before 1970 do not exist here.
        t = value
        while t < now - (2**31 - 1):
            t += 2**32
        assert t >= 0 and t % 2**32 == value
        assert t < max(now - (2**31 - 1), 0) + 2**32
        want_t.append(t)
    want = date_u(want_t)
    assert got[-1] == "20010909014640"
    bad = [(c, g, w) for c, g, w in zip(cases, got, want) if g != w]
    assert not bad, bad[:10]


def ttl_terse(t):
    parts = []
    for i, (letter, _, size) in enumerate(UNITS):
        n = t // size if i == 0 else (t % UNITS[i - 1][2]) // size
        if n or (letter == "s" and not parts):
            parts.append(f"{n}{letter}")
    text = "".join(parts)
    return text.upper() if len(parts) == 1 else text


def ttl_verbose(t):
    parts = []
    for i, (letter, word, size) in enumerate(UNITS):
        n = t // size if i == 0 else (t % UNITS[i - 1][2]) // size
        if n or (letter == "s" and not parts):
            parts.append(f"{n} {word}" + ("" if n == 1 else "s"))
    return " ".join(parts)


def test_ttl_writing(program, tmp_path, rng):
    values = [0, 1, 59, 60, 3600, 3661, 86400, 604800, 691200, 2**31, 2**32 - 1] + \
        [rng.randint(0, 2**32 - 1) for _ in range(3000)] + \
        [rng.randint(0, 10**6) for _ in range(1000)]
    got = answers(program, tmp_path, [f"ttl {v}" for v in values])
    for v, g in zip(values, got):
        assert g == f"{ttl_terse(v)}|{ttl_verbose(v)}", v
    assert got[-len(values) + 10] == "7101w3d6h28m15s|7101 weeks 3 days 6 hours 28 minutes 15 seconds"


def random_ttl_text(rng):
    """A duration text and its value, or None when it must be refused."""
    kind = rng.random()
    if kind < 0.15:
        n = rng.choice([rng.randint(0, 2**32 - 1), rng.randint(2**32, 10**12), 0])
        return str(n), (n if n < 2**32 else None)
    pieces = []
    total = 0
    for _ in range(rng.randint(1, 6)):
        letter, _, size = rng.choice(UNITS)
        n = rng.choice([rng.randint(0, 99), rng.randint(0, 2**32 // size + 2),
                        rng.randint(0, 2**32 - 1)])
        pieces.append(f"{n}{rng.choice([letter, letter.upper()])}")
        total += n * size
    text = "".join(pieces)
    value = total if total < 2**32 else None
    if kind > 0.9:  # a bare number after the pieces
        n = rng.randint(0, 1000)
        text += str(n)
        value = n if value == 0 else None
    if len(text) > 63:
        value = None
    return text, value


def test_ttl_reading(program, tmp_path, rng):
    cases = [random_ttl_text(rng) for _ in range(5000)]
    cases += [("1000000w", None), ("4294967295s1s", None), ("7101w3d6h28m15s", 2**32 - 1),
              ("7101w3d6h28m16s", None), ("1h30", None), ("1hh", None), ("0h30", 30),
              ("1w2d3h4m5s", 788645), ("1x", None), ("h", None)]
    got = answers(program, tmp_path, [f"rttl {t}" for t, _ in cases])
    for (text, value), g in zip(cases, got):
        assert g == (str(value) if value is not None else "ERR bad ttl"), text
