"""Domain-name text form against dnspython: thousands of generated and
hostile texts are read by both (text -> wire -> text), and random wire
names are written by both. Both must accept or refuse alike and, when both
accept, give the same wire bytes, absoluteness and text. The few places
where this system deliberately differs are listed in INTENDED below and
checked to occur, so that none hides a real difference."""
import os
import random
import subprocess

import dns.exception
import dns.name
import pytest

SEED = 4343
N_GENERATED = 4000
N_HOSTILE = 3000
N_WIRE = 2000

# Where this system's parser deliberately differs from dnspython's. Each
# entry: a predicate over (text, origin text or None, dnspython name or
# exception) and what we answer instead.
INTENDED = {
    # Empty text is not a name; dnspython reads it as the empty name (or
    # the origin).
    "empty text is refused": (
        lambda text, origin, peer: text == b"",
        "unexpected end of input",
    ),
    # "\[" opens a bit-string label, which is refused; dnspython reads a
    # plain "[".
    "bit-string label is refused": (
        lambda text, origin, peer: starts_bitstring(text),
        "bad label type",
    ),
    # A relative result that fills all 255 bytes leaves no room for an
    # origin or the root, and is refused; dnspython accepts relative names
    # of up to 255 bytes.
    "relative name filling 255 bytes is refused": (
        lambda text, origin, peer: isinstance(peer, dns.name.Name)
        and not peer.is_absolute()
        and wire_length(peer) == 255,
        "ran out of space",
    ),
}


def starts_bitstring(text: bytes) -> bool:
    """True when some label of the text starts with an escaped "[" (as
    our parser sees labels: only unescaped dots separate them)."""
    at_start = True
    i = 0
    while i < len(text):
        c = text[i : i + 1]
        if c == b"\\":
            if at_start and text[i + 1 : i + 2] == b"[":
                return True
            at_start = False
            i += 2
            continue
        at_start = c == b"."
        i += 1
    return False


def wire_length(name: dns.name.Name) -> int:
    return sum(len(label) + 1 for label in name.labels)


def to_wire(name: dns.name.Name) -> bytes:
    return b"".join(bytes([len(label)]) + label for label in name.labels)


def peer_parse(text: bytes, origin: bytes | None, downcase: bool):
    """dnspython's reading: a Name, or the exception it raised."""
    try:
        o = dns.name.from_text(origin, origin=None) if origin is not None else None
        name = dns.name.from_text(text, origin=o)
        return name.canonicalize() if downcase else name
    except (dns.exception.DNSException, ValueError, Exception) as e:  # noqa: BLE001
        # "\256" makes dnspython fail outside its own exceptions; any
        # failure is a refusal.
        return e


# ---- Case generators ----

PLAIN = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_*"
SPECIAL = b'"().;\\@$'


def random_label_text(rng: random.Random, length: int) -> bytes:
    """Text of a label of `length` bytes, mixing plain characters,
    backslash escapes and decimal escapes."""
    out = b""
    for _ in range(length):
        k = rng.random()
        if k < 0.70:
            out += bytes([rng.choice(PLAIN)])
        elif k < 0.80:
            out += b"\\" + bytes([rng.choice(SPECIAL)])
        elif k < 0.85:
            out += b"\\" + bytes([rng.choice(PLAIN.replace(b"0123456789", b""))])
        elif k < 0.97:
            out += b"\\%03d" % rng.randrange(256)
        else:
            out += bytes([rng.randrange(0x80, 0x100)])
    return out


def generated_cases(rng: random.Random):
    """Names built to sit on and around every limit."""
    origins = [None, b".", b"example.", b"Example.COM.", b"rel", b"a.b.rel",
               b"x" * 63 + b"." + b"y" * 63 + b"." + b"z" * 63 + b".",
               b"o" * 63 + b"." + b"p" * 63 + b"." + b"q" * 61]
    for _ in range(N_GENERATED):
        n = rng.choice([1, 1, 2, 3, 4, 5, 8, 20, 64, 127, 128])
        lengths = []
        for _ in range(n):
            lengths.append(rng.choice([1, 1, 2, 5, 10, 62, 63, 64]) if n < 10 else 1)
        # Push totals onto 254, 255 and 256 bytes now and then.
        if rng.random() < 0.25:
            target = rng.choice([253, 254, 255, 256])
            lengths = []
            remaining = target - 1
            while remaining > 1:
                take = min(63, remaining - 1)
                if remaining - 1 - take == 1:
                    take -= 1
                lengths.append(take)
                remaining -= take + 1
        labels = [random_label_text(rng, length) for length in lengths]
        text = b".".join(labels)
        k = rng.random()
        if k < 0.45:
            text += b"."
        elif k < 0.50:
            # An empty label somewhere.
            i = rng.randrange(len(labels) + 1)
            text = b".".join(labels[:i] + [b""] + labels[i:])
        origin = rng.choice(origins)
        yield text, origin, rng.random() < 0.2
    for fixed in [b".", b"..", b".a", b"a..", b"@", b"@a", b"a@", b"@.", b"\\@", b"",
                  b"\\[x].", b"a\\[.", b"\\", b"a\\", b"a\\1", b"a\\12", b"\\256.",
                  b"\\999", b"\\12x", b"*", b"*.", b"\\.", b"\\..", b"a\\.b"]:
        for origin in [None, b"example.", b"rel"]:
            yield fixed, origin, False


def hostile_cases(rng: random.Random):
    """Short random texts over the characters that matter to the parser."""
    alphabet = [b".", b"\\", b"@", b"0", b"1", b"2", b"5", b"9", b"[", b"a", b"Z",
                b"\x00", b"\xff", b" ", b"\\0", b"\\2", b"\\25"]
    for _ in range(N_HOSTILE):
        text = b"".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))
        yield text, rng.choice([None, b"example.", b"rel"]), rng.random() < 0.3


# ---- The driver ----

def run_driver(program, tmp_path, lines):
    cases = tmp_path / "cases.txt"
    answers = tmp_path / "answers.txt"
    cases.write_text("\n".join(lines) + "\n")
    env = dict(os.environ, TARN_NAME_CASES=str(cases), TARN_NAME_ANSWERS=str(answers))
    proc = subprocess.run([str(program("dns_name_test")), "--gtest_filter=NameTextDriver.Run"],
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "[  SKIPPED ]" not in proc.stdout
    out = answers.read_text().splitlines()
    assert len(out) == len(lines)
    return out


def test_text_to_wire_to_text(program, tmp_path):
    rng = random.Random(SEED)
    cases = list(generated_cases(rng)) + list(hostile_cases(rng))
    lines = []
    for text, origin, downcase in cases:
        lines.append("T %s %s %d" % (text.hex() or "-", origin.hex() if origin is not None else "-",
                                     1 if downcase else 0))
    answers = run_driver(program, tmp_path, lines)

    mismatches = []
    seen = {key: 0 for key in INTENDED}
    accepted = refused = 0
    for (text, origin, downcase), answer in zip(cases, answers):
        peer = peer_parse(text, origin, downcase)
        parts = answer.split(" ")
        ours_ok = parts[0] == "OK"
        peer_ok = isinstance(peer, dns.name.Name)
        intended = [key for key, (pred, _) in INTENDED.items() if pred(text, origin, peer)]
        if intended and peer_ok and not ours_ok:
            key = intended[0]
            if " ".join(parts[1:]) != INTENDED[key][1]:
                mismatches.append((text, origin, "intended refusal with another result", answer))
            seen[key] += 1
            continue
        if ours_ok != peer_ok:
            mismatches.append((text, origin, repr(peer), answer))
            continue
        if not ours_ok:
            refused += 1
            continue
        accepted += 1
        wire = bytes.fromhex(parts[1]) if parts[1] != "-" else b""
        absolute = parts[2] == "1"
        ours_text = parts[3]
        if wire != to_wire(peer) or absolute != peer.is_absolute() or ours_text != peer.to_text():
            mismatches.append((text, origin, peer.to_text() + " " + to_wire(peer).hex(), answer))
    assert not mismatches, "\n".join(repr(m) for m in mismatches[:20])
    # Both verdicts are well represented, and every listed difference occurs.
    assert accepted > 1000 and refused > 1000, (accepted, refused)
    print("accepted", accepted, "refused", refused, "intended", seen)
    assert all(seen.values()), seen


def file_text(labels) -> str:
    """The file-name form, written independently of the code under test."""
    if labels == (b"",):
        return "."
    out = []
    for label in labels:
        s = ""
        for c in label:
            ch = chr(c)
            if ch.isascii() and (ch.isalnum() or ch in "-_"):
                s += ch.lower()
            else:
                s += "%%%02X" % c
        out.append(s)
    return ".".join(out)


def test_wire_to_text(program, tmp_path):
    rng = random.Random(SEED + 1)
    names = [(b"",), (b"a", b""), (b"*", b"Example", b""), (b"\x00\xff.\\ ", b"")]
    while len(names) < N_WIRE:
        labels = []
        total = 1
        for _ in range(rng.randrange(1, 8)):
            n = rng.choice([1, 3, 10, 63])
            if total + n + 1 > 255:
                break
            labels.append(bytes(rng.randrange(256) for _ in range(n)))
            total += n + 1
        if rng.random() < 0.7:
            labels.append(b"")
        names.append(tuple(labels))
    lines = ["W " + to_wire(dns.name.Name(labels)).hex() for labels in names]
    answers = run_driver(program, tmp_path, lines)
    for labels, answer in zip(names, answers):
        peer = dns.name.Name(labels)
        ok, text, text_nodot, ftext = answer.split(" ")
        assert ok == "OK"
        assert text == peer.to_text(), labels
        assert text_nodot == peer.to_text(omit_final_dot=True), labels
        assert len(text) < 1024
        # The text reads back, by the peer, as the same labels.
        back = dns.name.from_text(text.encode(), origin=None)
        assert back.labels == peer.labels
        if peer.is_absolute():
            assert ftext == file_text(labels), labels
        else:
            assert ftext == "-"
