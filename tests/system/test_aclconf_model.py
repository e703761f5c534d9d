"""Access lists built from configuration text against a first-match model.

The lists of test_acl_model's draw (prefixes of both families, any/none,
keys, negations, named lists naming earlier ones, localhost/localnets) are
written as acl statements of a daemon configuration; the model works out
each answer from the written order alone, and omucfg_aclconf_test's
AclConf.CaseFileFromIndependentModel converts the statements and matches
them.
"""
import ipaddress
import os
import random
import subprocess

import pytest

from conftest import build_dir
from test_acl_model import BASES, KEYS, answer, draw_list, draw_prefix, near


def entry_text(tok, lists, rng):
    neg = tok.startswith("!")
    t = tok[1:] if neg else tok
    if t.startswith("key:"):
        t = f'key "{t[4:]}"'
    elif t.startswith("@") and rng.random() < 0.4:
        # The same list written in place, in braces, means the same.
        t = "{ " + " ".join(entry_text(e, lists, rng) + ";" for e in lists[t[1:]]) + " }"
    elif t.startswith("@"):
        t = t[1:]
    elif random.Random(t).random() < 0.3 and t in ("any", "none", "localhost", "localnets"):
        t = t.upper()  # keywords are matched in any case
    return ("! " if neg else "") + t


def write_cases(path, rng, nlists, length, nqueries):
    lists = {"lh": ["127.0.0.1", "::1", "!127.0.0.0/8", "::ffff:10.0.0.0/104"],
             "ln": [draw_prefix(rng) for _ in range(6)] + ["!" + draw_prefix(rng)]}
    names = []
    for i in range(nlists):
        name = f"l{i}"
        lists[name] = draw_list(rng, names, rng.randint(0, length))
        names.append(name)
    env = {"mapped": rng.random() < 0.5, "localhost": "lh", "localnets": "ln"}
    lines = []
    for name, entries in lists.items():
        body = " ".join(entry_text(e, lists, rng) + ";" for e in entries)
        lines.append(f"acl {name} {{ {body} }};")
    lines.append("end")
    lines += ["env localhost lh", "env localnets ln", f"env mapped {int(env['mapped'])}"]
    sources = [e.lstrip("!") for ents in lists.values() for e in ents
               if not e.lstrip("!").startswith(("key:", "@")) and e.lstrip("!") not in
               ("any", "none", "localhost", "localnets")]
    wants = set()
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
        sign = "+" if want > 0 else "-" if want < 0 else "0"
        wants.add(sign)
        lines.append(f"match {name} {addr} {key or '-'} {sign}")
    path.write_text("\n".join(lines) + "\n")
    return wants


@pytest.mark.parametrize("seed,nlists,length", [(11, 5, 4), (12, 20, 8), (13, 40, 20), (14, 10, 60)])
def test_configured_acls_agree_with_first_match_model(tmp_path, seed, nlists, length):
    binary = build_dir() / "lib" / "omucfg" / "omucfg_aclconf_test"
    if not binary.is_file():
        pytest.fail(f"omucfg_aclconf_test is not built in {build_dir()}")
    cases = tmp_path / "aclconf.cases"
    wants = write_cases(cases, random.Random(seed), nlists, length, 3000)
    assert wants == {"+", "-", "0"}
    run = subprocess.run(
        [str(binary), "--gtest_filter=AclConf.CaseFileFromIndependentModel"],
        env=dict(os.environ, TARN_ACLCONF_CASES=str(cases)),
        capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    assert "[  PASSED  ] 1 test" in run.stdout
    assert "SKIPPED" not in run.stdout
