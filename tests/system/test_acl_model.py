"""Access-list answers against a first-match model over Python's ipaddress.

Python draws random lists (IPv4 and IPv6 prefixes, any/none, keys,
negations, nested lists, localhost/localnets), works out each answer from
the written order alone (the first entry that matches decides; a nested
list or an environment list matches only when its own answer is
positive; with match-mapped an IPv4-mapped IPv6 address counts as IPv4),
and writes lists, environment and expected answers to a case file that
dns_acl_test's Acl.CaseFileFromIndependentModel replays.
"""
import ipaddress
import os
import random
import subprocess

import pytest

from conftest import build_dir

BASES = [ipaddress.ip_address(a) for a in (
    "10.0.0.0", "10.128.0.0", "192.0.2.0", "127.0.0.1", "0.0.0.0",
    "2001:db8::", "2001:db8:8000::", "a00::", "::1", "::ffff:10.0.0.0",
    "::ffff:192.0.2.0")]
KEYS = ["k1.example", "k2.example", "k3"]


def near(rng, base):
    bits = base.max_prefixlen
    keep = rng.randint(0, bits)
    mask = ((1 << keep) - 1) << (bits - keep)
    value = (int(base) & mask) | (rng.getrandbits(bits) & ~mask & ((1 << bits) - 1))
    return ipaddress.IPv4Address(value) if bits == 32 else ipaddress.IPv6Address(value)


def draw_prefix(rng):
    addr = near(rng, rng.choice(BASES))
    plen = rng.randint(addr.max_prefixlen // 4, addr.max_prefixlen)
    return f"{addr}/{plen}"


def draw_list(rng, nested_names, n):
    entries = []
    for _ in range(n):
        r = rng.random()
        neg = rng.random() < 0.3
        if r < 0.6:
            tok = draw_prefix(rng)
        elif r < 0.65:
            tok, neg = rng.choice(["any", "none"]), False
        elif r < 0.8:
            tok = "key:" + rng.choice(KEYS)
        elif r < 0.9 and nested_names:
            tok = "@" + rng.choice(nested_names)
        else:
            tok = rng.choice(["localhost", "localnets"])
        entries.append(("!" if neg else "") + tok)
    return entries


def as_v4(addr, mapped):
    if mapped and addr.version == 6 and addr.ipv4_mapped is not None:
        return addr.ipv4_mapped
    return addr


def answer(lists, env, name, addr, key):
    """+1, -1 or 0: the first matching entry's sign, by written order."""
    look = as_v4(addr, env["mapped"])
    for tok in lists[name]:
        neg = tok.startswith("!")
        t = tok[1:] if neg else tok
        sign = -1 if neg else 1
        if t == "any":
            return sign
        if t == "none":
            return -sign
        if t.startswith("key:"):
            if key is not None and key.lower() == t[4:].lower():
                return sign
            continue
        if t.startswith("@") or t in ("localhost", "localnets"):
            inner = t[1:] if t.startswith("@") else env[t]
            if inner is not None and answer(lists, env, inner, addr, key) > 0:
                return sign
            continue
        net = ipaddress.ip_network(t, strict=False)
        if net.version == look.version and look in net:
            return sign
    return 0


def write_cases(path, rng, nlists, length, nqueries):
    lists, lines = {}, []
    # The environment's lists come first so that lists can name them.
    lists["lh"] = ["127.0.0.1", "::1", "!127.0.0.0/8", "::ffff:10.0.0.0/104"]
    lists["ln"] = [draw_prefix(rng) for _ in range(6)] + ["!" + draw_prefix(rng)]
    names = []
    for i in range(nlists):
        name = f"l{i}"
        lists[name] = draw_list(rng, names, rng.randint(0, length))
        names.append(name)
    env = {"mapped": rng.random() < 0.5, "localhost": "lh", "localnets": "ln"}
    for name, entries in lists.items():
        lines.append(f"acl {name} {' '.join(entries)}")
    lines += ["env localhost lh", "env localnets ln", f"env mapped {int(env['mapped'])}"]
    sources = [e.lstrip("!") for ents in lists.values() for e in ents
               if "/" in e or e.count(".") == 3 or ":" in e and not e.startswith(("key:", "!key:"))]
    for _ in range(nqueries):
        name = rng.choice(names)
        if rng.random() < 0.6 and sources:
            net = ipaddress.ip_network(rng.choice(sources), strict=False)
            addr = net.network_address + rng.randrange(min(net.num_addresses, 1 << 62))
        else:
            addr = near(rng, rng.choice(BASES))
        if addr.version == 4 and rng.random() < 0.2:
            addr = ipaddress.IPv6Address("::ffff:" + str(addr))
        key = rng.choice(KEYS + [None, None]) if rng.random() < 0.5 else None
        if key is not None and rng.random() < 0.3:
            key = key.upper()
        want = answer(lists, env, name, addr, key)
        lines.append(f"match {name} {addr} {key or '-'} {'+' if want > 0 else '-' if want < 0 else '0'}")
    path.write_text("\n".join(lines) + "\n")
    return lines


@pytest.mark.parametrize("seed,nlists,length", [(1, 5, 4), (2, 20, 8), (3, 40, 20), (4, 10, 60)])
def test_acl_answers_agree_with_first_match_model(tmp_path, seed, nlists, length):
    binary = build_dir() / "lib" / "dns" / "dns_acl_test"
    if not binary.is_file():
        pytest.fail(f"dns_acl_test is not built in {build_dir()}")
    cases = tmp_path / "acl.cases"
    lines = write_cases(cases, random.Random(seed), nlists, length, 3000)
    # The draw must exercise every answer, or the comparison proves little.
    wants = {ln.rsplit(" ", 1)[1] for ln in lines if ln.startswith("match")}
    assert wants == {"+", "-", "0"}
    env = dict(os.environ, TARN_ACL_CASES=str(cases))
    run = subprocess.run(
        [str(binary), "--gtest_filter=Acl.CaseFileFromIndependentModel"],
        env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    assert "[  PASSED  ] 1 test" in run.stdout
    assert "SKIPPED" not in run.stdout
