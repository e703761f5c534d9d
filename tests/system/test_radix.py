"""The radix tree's first-match answers against Python's ipaddress.

Python draws nested and overlapping IPv4/IPv6 prefixes (with host bits set
now and then, and the match-everything entry "any"), works out for each
query address the first added entry that contains it, and writes both to a
case file; the unit-test binary's Radix.CaseFileFromIndependentOracle reads
the file named by TARN_RADIX_CASES, replays it on a tree and compares.
"""
import ipaddress
import os
import random
import subprocess

import pytest

from conftest import build_dir

BASES = [
    ipaddress.ip_address("10.0.0.0"),
    ipaddress.ip_address("10.128.0.0"),
    ipaddress.ip_address("192.168.0.0"),
    ipaddress.ip_address("0.0.0.0"),
    ipaddress.ip_address("2001:db8::"),
    ipaddress.ip_address("2001:db8:8000::"),
    ipaddress.ip_address("a00::"),  # same leading byte as 10/8
    ipaddress.ip_address("::"),
]


def near(rng, base):
    """An address that shares a random number of leading bits with base."""
    bits = base.max_prefixlen
    keep = rng.randint(0, bits)
    mask = ((1 << keep) - 1) << (bits - keep)
    value = (int(base) & mask) | (rng.getrandbits(bits) & ~mask & ((1 << bits) - 1))
    return ipaddress.ip_address(value) if bits == 32 else ipaddress.IPv6Address(value)


def draw_entries(rng, count):
    entries = []
    for _ in range(count):
        if rng.random() < 0.003:
            entries.append("any")
            continue
        addr = near(rng, rng.choice(BASES))
        # Mostly longer prefixes: a few short ones early would otherwise
        # answer every query.
        low = 0 if rng.random() < 0.05 else addr.max_prefixlen // 3
        plen = rng.randint(low, addr.max_prefixlen)
        entries.append(f"{addr}/{plen}")  # host bits may be set on purpose
    return entries


def first_match(entries, addr):
    for i, e in enumerate(entries):
        if e == "any":
            return i
        net = ipaddress.ip_network(e, strict=False)
        if net.version == addr.version and addr in net:
            return i
    return None


def write_cases(path, rng, nentries, nqueries):
    entries = draw_entries(rng, nentries)
    lines = [f"add {e}" for e in entries]
    for _ in range(nqueries):
        if rng.random() < 0.7 and entries:
            pick = rng.choice(entries)
            if pick == "any":
                addr = near(rng, rng.choice(BASES))
            else:  # an address inside the picked entry
                net = ipaddress.ip_network(pick, strict=False)
                addr = net.network_address + rng.randrange(net.num_addresses)
        else:
            addr = near(rng, rng.choice(BASES))
        want = first_match(entries, addr)
        lines.append(f"find {addr} {'none' if want is None else want}")
    path.write_text("\n".join(lines) + "\n")
    return entries


@pytest.mark.parametrize("seed,nentries", [(1, 10), (2, 60), (3, 300), (4, 1000)])
def test_first_match_agrees_with_ipaddress(tmp_path, seed, nentries):
    binary = build_dir() / "lib" / "omu" / "omu_radix_test"
    if not binary.is_file():
        pytest.fail(f"omu_radix_test is not built in {build_dir()}")
    cases = tmp_path / "radix.cases"
    write_cases(cases, random.Random(seed), nentries, 2000)
    env = dict(os.environ, TARN_RADIX_CASES=str(cases))
    run = subprocess.run(
        [str(binary), "--gtest_filter=Radix.CaseFileFromIndependentOracle"],
        env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    assert "[  PASSED  ] 1 test" in run.stdout
    assert "SKIPPED" not in run.stdout
