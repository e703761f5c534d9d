"""keymend against Python's hashlib and base64, and noisefill's files,
options and failures."""
import base64
import hashlib
import os
import subprocess

import pytest


def run(prog, *args):
    return subprocess.run([str(prog), *args], capture_output=True, text=True, timeout=30)


def secret(n):
    # Distinct bytes so that a wrong slice or digest input shows.
    return bytes((i * 7 + 3) % 256 for i in range(n))


def b64(data):
    return base64.b64encode(data).decode()


# (algorithm word, secret length, digest replacing it or None for unchanged)
KEYMEND_CASES = [
    ("hmac-md5", 64, None),
    ("hmac-md5", 65, hashlib.md5),
    ("md5", 33, None),
    ("MD5", 1000, hashlib.md5),
    ("sha1", 20, None),
    ("sha1", 21, hashlib.sha1),
    ("HMAC-SHA1", 100, hashlib.sha1),
    ("sha224", 28, None),
    ("hmac-sha224", 29, hashlib.sha224),
    ("hmac-sha256", 32, None),
    ("hmac-sha256", 33, hashlib.sha256),
    ("SHA256", 1024, hashlib.sha256),
    ("sha384", 48, None),
    ("hmac-sha384", 49, hashlib.sha384),
    ("sha512", 64, None),
    ("Hmac-Sha512", 65, hashlib.sha512),
    ("md5", 0, None),
]


@pytest.mark.parametrize("alg,length,digest", KEYMEND_CASES)
def test_keymend_matches_hashlib(program, alg, length, digest):
    data = secret(length)
    r = run(program("keymend"), alg, b64(data))
    assert r.returncode == 0, r.stderr
    want = digest(data).digest() if digest else data
    assert r.stdout == b64(want) + "\n"
    assert r.stderr == ""


def test_keymend_skips_white_space_in_secret(program):
    data = secret(40)
    text = b64(data)
    spaced = " ".join(text[i:i + 5] for i in range(0, len(text), 5))
    spaced = spaced[:10] + "\t\r\n" + spaced[10:]
    r = run(program("keymend"), "sha256", spaced)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b64(hashlib.sha256(data).digest()) + "\n"


@pytest.mark.parametrize("args,stderr", [
    (["sha1", "!!!!"], "error: bad base64 encoding\n"),
    # The secret is checked before the algorithm word.
    (["nosuch", "!!!!"], "error: bad base64 encoding\n"),
    (["nosuch", "AAAA"], "unknown hmac/digest algorithm: nosuch\n"),
    (["md5", b64(secret(1025))], "error: ran out of space\n"),
])
def test_keymend_errors(program, args, stderr):
    r = run(program("keymend"), *args)
    assert r.returncode == 1
    assert r.stderr == stderr
    assert r.stdout == ""


@pytest.mark.parametrize("args", [[], ["md5"], ["md5", "AAAA", "extra"]])
def test_keymend_usage(program, args):
    prog = program("keymend")
    r = run(prog, *args)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == (f"Usage:\t{prog} algorithm secret\n"
                        "\talgorithm: (MD5 | SHA1 | SHA224 | SHA256 | SHA384 | SHA512)\n")


def test_keymend_accepts_the_largest_secret(program):
    data = secret(1024)
    r = run(program("keymend"), "md5", b64(data))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b64(hashlib.md5(data).digest()) + "\n"


USAGE = "usage: noisefill [-n 2..9] k file\n"


def test_noisefill_writes_reproducible_files(program, tmp_path):
    prog = program("noisefill")
    a, b = tmp_path / "a", tmp_path / "b"
    assert run(prog, "3", str(a)).returncode == 0
    assert run(prog, "3", str(b)).returncode == 0
    data = a.read_bytes()
    assert len(data) == 3 * 1024
    assert data == b.read_bytes()
    # Pseudo-random, not a constant fill: many distinct byte values.
    assert len(set(data)) > 200


def test_noisefill_numbered_files_continue_the_sequence(program, tmp_path):
    prog = program("noisefill")
    stem = tmp_path / "out"
    r = run(prog, "-n", "2", "2", str(stem))
    assert r.returncode == 0, r.stderr + r.stdout
    one, two = (tmp_path / "out1").read_bytes(), (tmp_path / "out2").read_bytes()
    assert len(one) == len(two) == 2048
    assert one != two
    assert not stem.exists()
    # The two files are the first 4096 bytes of one sequence.
    single = tmp_path / "single"
    assert run(prog, "4", str(single)).returncode == 0
    assert single.read_bytes() == one + two


def test_noisefill_empty_and_truncated(program, tmp_path):
    prog = program("noisefill")
    f = tmp_path / "f"
    f.write_bytes(b"x" * 5000)
    assert run(prog, "0", str(f)).returncode == 0
    assert f.read_bytes() == b""


@pytest.mark.parametrize("args,stderr", [
    (["-h"], USAGE),
    (["-n", "1", "1", "f"], USAGE),
    (["-n", "10", "1", "f"], USAGE),
    (["-n", "2x", "1", "f"], USAGE),
    (["4k", "f"], USAGE),
    (["1"], USAGE),
    (["1", "f", "g"], USAGE),
    (["-x", "1", "f"], "noisefill: invalid argument -x\n" + USAGE),
    (["-n"], "noisefill: invalid argument -n\n" + USAGE),
    (["-?", "1", "f"], USAGE),
])
def test_noisefill_usage_errors(program, tmp_path, args, stderr):
    r = subprocess.run([str(program("noisefill").resolve()), *args], capture_output=True, text=True,
                       cwd=tmp_path, timeout=30)
    assert r.returncode == 1
    assert r.stderr == stderr
    assert r.stdout == ""
    assert os.listdir(tmp_path) == []


def test_noisefill_unwritable_path(program, tmp_path):
    path = tmp_path / "missing" / "f"
    r = run(program("noisefill"), "1", str(path))
    assert r.returncode == 1
    assert r.stdout == f"failed to open {path}\n"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_noisefill_write_failure(program):
    r = run(program("noisefill"), "64", "/dev/full")
    assert r.returncode == 1
    assert r.stdout == "error writing to /dev/full\n"
