"""Our digests and HMACs against Python's hashlib and hmac: random messages
of random lengths, fed in pieces split at random points, random keys
(shorter than, equal to and longer than the block), truncated MACs, and
verification of good and tampered MACs.

The digest unit-test program answers a file of requests when
TARN_DIGEST_REQUESTS and TARN_DIGEST_RESULTS are set (its PeerDriver test;
the line format is described there)."""
import hashlib
import hmac
import os
import random
import subprocess

ALGS = {  # name: (block length, MAC length)
    "md5": (64, 16),
    "sha1": (64, 20),
    "sha224": (64, 28),
    "sha256": (64, 32),
    "sha384": (128, 48),
    "sha512": (128, 64),
}


def hx(b: bytes) -> str:
    return b.hex() if b else "-"


def random_cuts(rng: random.Random, n: int) -> str:
    if n == 0 or rng.random() < 0.2:
        return "-"
    cuts = sorted(rng.randint(0, n) for _ in range(rng.randint(1, 6)))
    return ",".join(str(c) for c in cuts)


def random_length(rng: random.Random, block: int) -> int:
    # Mostly near block boundaries, where padding decides; some long ones.
    r = rng.random()
    if r < 0.5:
        return max(0, rng.randint(0, 3) * block + rng.randint(-9, 9))
    if r < 0.9:
        return rng.randint(0, 1000)
    return rng.randint(1000, 20000)


def run(driver, tmp_path, requests):
    req = tmp_path / "requests"
    res = tmp_path / "results"
    req.write_text("".join(line + "\n" for line, _ in requests))
    env = dict(os.environ, TARN_DIGEST_REQUESTS=str(req), TARN_DIGEST_RESULTS=str(res))
    proc = subprocess.run(
        [str(driver), "--gtest_filter=PeerDriver.*"],
        env=env, capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert f"answered {len(requests)} requests" in proc.stdout
    got = res.read_text().splitlines()
    assert len(got) == len(requests)
    for (line, want), answer in zip(requests, got):
        assert answer == want, line[:200]


def test_digests_match_hashlib(program, tmp_path):
    rng = random.Random(0x5eed1)
    requests = []
    for alg, (block, _) in ALGS.items():
        for _ in range(60):
            msg = rng.randbytes(random_length(rng, block))
            requests.append((f"digest {alg} {hx(msg)} {random_cuts(rng, len(msg))}",
                             hashlib.new(alg, msg).hexdigest()))
    run(program("omu_digest_test"), tmp_path, requests)


def test_hmacs_match_python_hmac(program, tmp_path):
    rng = random.Random(0x5eed2)
    requests = []
    for alg, (block, maclen) in ALGS.items():
        for i in range(50):
            keylen = rng.choice([0, 1, block - 1, block, block + 1, rng.randint(0, 3 * block)])
            key = rng.randbytes(keylen)
            msg = rng.randbytes(random_length(rng, block))
            mac = hmac.new(key, msg, alg).digest()
            cuts = random_cuts(rng, len(msg))
            n = maclen if i % 3 else rng.randint(1, maclen)
            requests.append((f"sign {alg} {hx(key)} {hx(msg)} {cuts} {n}", mac[:n].hex()))
            # Verify a good MAC (possibly truncated) and a tampered one.
            good = mac[:n]
            requests.append((f"verify {alg} {hx(key)} {hx(msg)} {cuts} {good.hex()}", "1"))
            pos = rng.randrange(n)
            bad = bytearray(good)
            bad[pos] ^= 1 << rng.randrange(8)
            requests.append((f"verify {alg} {hx(key)} {hx(msg)} {cuts} {bytes(bad).hex()}", "0"))
    run(program("omu_digest_test"), tmp_path, requests)
