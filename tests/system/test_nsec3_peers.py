"""NSEC3 hashes, NSEC3 rings and NSEC chains against independent peers.

Our hashes must equal knsec3hash's, ldns-nsec3-hash's and dnspython's on
random names, salts and iteration counts. The dns_nsec3_driver_test driver
(NsecDriver.Run) chains a zone by adding its names one by one in a seeded
random order (with some removed and added back); the ring it leaves must
be exactly the one computed here with dnspython's hash and sorting, for
the zone of RFC 5155 appendix A and for generated zones, with and without
Opt-Out; the same for an NSEC chain. Chained and signed, the zone must
pass ldns-verify-zone and kzonecheck.
"""
import base64
import os
import random
import shutil
import subprocess

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import pytest

APPENDIX_A = """$ORIGIN example.
$TTL 3600
@ SOA ns1 bugs.x.w 1 3600 300 3600000 3600
@ NS ns1
@ NS ns2
@ MX 1 xx
@ NSEC3PARAM 1 0 12 aabbccdd
a NS ns1.a
a NS ns2.a
a DS 58470 5 1 3079F1593EBAD6DC121E202A8B766A6A4837206C
ns1.a A 192.0.2.5
ns2.a A 192.0.2.6
ai A 192.0.2.9
ai HINFO "KLH-10" "ITS"
ai AAAA 2001:db8::f00:baa9
c NS ns1.c
c NS ns2.c
ns1.c A 192.0.2.7
ns2.c A 192.0.2.8
ns1 A 192.0.2.1
ns2 A 192.0.2.2
*.w MX 1 ai
x.w MX 1 xx
x.y.w MX 1 xx
xx A 192.0.2.10
xx HINFO "KLH-10" "TOPS-20"
xx AAAA 2001:db8::f00:baaa
"""


def generated_zone(seed, salt, iterations):
    """A zone with names up to four labels deep, empty non-terminals,
    wildcards, secure and insecure delegations with glue below them."""
    rng = random.Random(seed)
    lines = ["$ORIGIN example.", "$TTL 3600",
             "@ SOA ns1 hostmaster 1 3600 300 3600000 3600", "@ NS ns1", "ns1 A 192.0.2.1",
             f"@ NSEC3PARAM 1 0 {iterations} {salt}"]
    labels = ["a", "b", "c", "mail", "www", "x", "y", "z1", "deep", "k9"]
    used = set()
    for _ in range(rng.randint(10, 40)):
        depth = rng.randint(1, 4)
        owner = ".".join(rng.choice(labels) for _ in range(depth))
        if owner in used:
            continue
        used.add(owner)
        kind = rng.random()
        if kind < 0.1:
            lines.append(f"*.{owner} TXT \"wild\"")
        elif kind < 0.2 and depth <= 2:
            lines.append(f"{owner} NS ns.{owner}")
            lines.append(f"ns.{owner} A 192.0.2.53")
            if rng.random() < 0.5:
                lines.append(f"{owner} DS 1 8 2 " + "ab" * 32)
        else:
            rtype = rng.choice(["A 192.0.2.7", "AAAA 2001:db8::7", "TXT \"t\"", "MX 5 ns1",
                                "TYPE1234 \\# 1 00"])
            lines.append(f"{owner} {rtype}")
    return "\n".join(lines) + "\n"


def run_driver(program, tmp_path, **env_vars):
    env = dict(os.environ)
    env.update({k: str(v) for k, v in env_vars.items()})
    run = subprocess.run([str(program("dns_nsec3_driver_test")), "--gtest_filter=NsecDriver.Run"],
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "[  SKIPPED ]" not in run.stdout


# ---- hashes ----

def random_name(rng):
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"
    labels = ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 20)))
              for _ in range(rng.randint(1, 5))]
    # A leading "-" would read as an option to the peer tools.
    return "x" * labels[0].startswith("-") + ".".join(labels) + "."


def test_hashes_agree_with_peers(program, tmp_path):
    if not shutil.which("knsec3hash") or not shutil.which("ldns-nsec3-hash"):
        pytest.skip("knsec3hash or ldns-nsec3-hash missing")
    rng = random.Random(5155)
    cases = []
    for i in range(120):
        salt = "".join(f"{rng.randrange(256):02x}" for _ in range(rng.choice([0, 1, 4, 8, 16, 32])))
        iterations = rng.choice([0, 1, 2, 10, 12, 100, 150, rng.randrange(500)])
        cases.append((random_name(rng), salt or "-", iterations))
    (tmp_path / "in").write_text("".join(f"{n} {s} {i}\n" for n, s, i in cases))
    run_driver(program, tmp_path, TARN_NSEC_DRIVER="hash", TARN_NSEC_IN=tmp_path / "in",
               TARN_NSEC_OUT=tmp_path / "out")
    ours = (tmp_path / "out").read_text().split()
    assert len(ours) == len(cases)
    for (name, salt, iterations), got in zip(cases, ours):
        label = got.split(".")[0]
        knot = subprocess.run(["knsec3hash", salt, "1", str(iterations), name],
                              capture_output=True, text=True, check=True).stdout.split()[0]
        ldns_args = ["ldns-nsec3-hash", "-t", str(iterations)]
        if salt != "-":
            ldns_args += ["-s", salt]
        ldns = subprocess.run(ldns_args + [name], capture_output=True, text=True,
                              check=True).stdout.strip().rstrip(".")
        py = dns.dnssec.nsec3_hash(name, None if salt == "-" else salt, iterations, 1)
        assert label == knot.upper() == ldns.upper() == py, (name, salt, iterations)


# ---- rings ----

def read_zone(path):
    """(owner, rdtype) -> [rdata] from the driver's "owner ttl IN type data"."""
    records = {}
    for line in path.read_text().splitlines():
        owner, _ttl, _cls, rtype, data = line.split(" ", 4)
        rdtype = dns.rdatatype.from_text(rtype)
        rd = dns.rdata.from_text(dns.rdataclass.IN, rdtype, data, origin=dns.name.root,
                                 relativize=False)
        records.setdefault((dns.name.from_text(owner), rdtype), []).append(rd)
    return records


def zone_names(records, origin):
    """The chained names with their types, and the insecure delegations."""
    types = {}
    for (owner, rdtype) in records:
        if rdtype in (dns.rdatatype.NSEC3, dns.rdatatype.RRSIG, dns.rdatatype.NSEC):
            continue
        if owner.is_subdomain(origin):
            types.setdefault(owner, set()).add(rdtype)
    cuts = [n for n, t in types.items() if dns.rdatatype.NS in t and n != origin]
    chained = {n: t for n, t in types.items()
               if not any(n != c and n.is_subdomain(c) for c in cuts)}
    insecure = {c for c in cuts if dns.rdatatype.DS not in chained[c]}
    return chained, insecure


def expected_nsec3(records, origin, salt, iterations, optout):
    chained, insecure = zone_names(records, origin)
    members = {}
    for name, t in chained.items():
        if name in insecure and optout:
            continue
        if name in chained and dns.rdatatype.NS in t and name != origin:
            bitmap = {x for x in t if x in (dns.rdatatype.NS, dns.rdatatype.DS)}
            if dns.rdatatype.DS in t:
                bitmap.add(dns.rdatatype.RRSIG)
        else:
            bitmap = set(t) | {dns.rdatatype.RRSIG}
        members[name] = bitmap
        # Empty non-terminals between the name and the origin.
        parent = name.parent() if name != origin else origin
        while parent != origin and parent not in chained:
            members.setdefault(parent, set())
            parent = parent.parent()
    ring = sorted((dns.dnssec.nsec3_hash(n, salt, iterations, 1), n) for n in members)
    out = set()
    for i, (h, name) in enumerate(ring):
        nxt = ring[(i + 1) % len(ring)][0]
        types = " ".join(sorted(dns.rdatatype.to_text(t) for t in members[name]))
        text = f"1 {1 if optout else 0} {iterations} {salt or '-'} {nxt} {types}"
        owner = dns.name.from_text(h, origin)
        out.add((owner, dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.NSEC3, text)))
    return out


def got_nsec3(records):
    return {(owner, rd) for (owner, rdtype), rds in records.items()
            if rdtype == dns.rdatatype.NSEC3 for rd in rds}


CHAIN_CASES = [("appendix", 1, "aabbccdd", 12), ("appendix", 0, "aabbccdd", 12),
               ("appendix", 0x81, "aabbccdd", 12), ("appendix", 0, "", 0)] + \
              [("generated", flags, salt, it) for flags, salt, it in
               [(0, "beef", 3), (1, "0123456789abcdef", 10), (0x80, "", 0), (1, "", 1)]]


@pytest.mark.parametrize("zone,flags,salt,iterations", CHAIN_CASES)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_nsec3_ring_matches_dnspython(program, tmp_path, zone, flags, salt, iterations, seed):
    text = APPENDIX_A if zone == "appendix" else generated_zone(seed, salt or "-", iterations)
    text = text.replace("NSEC3PARAM 1 0 12 aabbccdd", f"NSEC3PARAM 1 0 {iterations} {salt or '-'}")
    (tmp_path / "in.zone").write_text(text)
    run_driver(program, tmp_path, TARN_NSEC_DRIVER="nsec3", TARN_NSEC_IN=tmp_path / "in.zone",
               TARN_NSEC_ORIGIN="example", TARN_NSEC_SEED=seed,
               TARN_NSEC_PARAMS=f"{flags} {iterations} {salt or '-'}",
               TARN_NSEC_OUT=tmp_path / "out.zone")
    records = read_zone(tmp_path / "out.zone")
    origin = dns.name.from_text("example.")
    want = expected_nsec3(records, origin, salt or None, iterations, bool(flags & 1))
    got = got_nsec3(records)
    assert got
    assert sorted(map(str, got - want)) == [] and sorted(map(str, want - got)) == []
    if zone == "appendix" and flags & 1 and salt:
        # The appendix's own ring: its eleven hashed owners.
        assert len(got) == 11


def expected_nsec(records, origin):
    chained, _ = zone_names(records, origin)
    names = sorted(chained)
    out = set()
    for i, name in enumerate(names):
        t = chained[name]
        if dns.rdatatype.NS in t and name != origin:
            t = {x for x in t if x in (dns.rdatatype.NS, dns.rdatatype.DS)}
        types = " ".join(dns.rdatatype.to_text(x) for x in
                         sorted(t | {dns.rdatatype.RRSIG, dns.rdatatype.NSEC}))
        nxt = names[(i + 1) % len(names)]
        out.add((name, dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.NSEC,
                                           f"{nxt} {types}")))
    return out


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_nsec_chain_matches_dnspython(program, tmp_path, seed):
    text = APPENDIX_A if seed == 0 else generated_zone(seed, "-", 0)
    (tmp_path / "in.zone").write_text(text.replace("NSEC3PARAM", "TXT \"was NSEC3PARAM\" ;"))
    run_driver(program, tmp_path, TARN_NSEC_DRIVER="nsec", TARN_NSEC_IN=tmp_path / "in.zone",
               TARN_NSEC_ORIGIN="example", TARN_NSEC_OUT=tmp_path / "out.zone")
    records = read_zone(tmp_path / "out.zone")
    origin = dns.name.from_text("example.")
    got = {(owner, rd) for (owner, rdtype), rds in records.items()
           if rdtype == dns.rdatatype.NSEC for rd in rds}
    want = expected_nsec(records, origin)
    assert got
    assert sorted(map(str, got - want)) == [] and sorted(map(str, want - got)) == []


# ---- signed zones ----

@pytest.mark.parametrize("mode,flags,seed", [("nsec3", 1, 1), ("nsec3", 0, 2), ("nsec3", 1, 3),
                                             ("nsec", 0, 1), ("nsec", 0, 4)])
def test_signed_zone_passes_peers(program, tmp_path, mode, flags, seed):
    for tool in ("ldns-verify-zone", "kzonecheck"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} missing")
    text = APPENDIX_A if seed == 1 else generated_zone(seed, "aabbccdd", 12)
    if mode == "nsec":
        text = text.replace("NSEC3PARAM", "TXT \"was NSEC3PARAM\" ;")
    (tmp_path / "in.zone").write_text(text)
    run_driver(program, tmp_path, TARN_NSEC_DRIVER=mode, TARN_NSEC_IN=tmp_path / "in.zone",
               TARN_NSEC_ORIGIN="example", TARN_NSEC_SEED=seed, TARN_NSEC_SIGN=1,
               TARN_NSEC_PARAMS=f"{flags} 12 aabbccdd", TARN_NSEC_OUT=tmp_path / "signed.zone")
    signed = tmp_path / "signed.zone"
    ldns = subprocess.run(["ldns-verify-zone", str(signed)], capture_output=True, text=True)
    assert ldns.returncode == 0, ldns.stdout + ldns.stderr
    knot = subprocess.run(["kzonecheck", "-d", "on", "-o", "example.", str(signed)],
                          capture_output=True, text=True)
    assert knot.returncode == 0, knot.stdout + knot.stderr
    # The check can fail: a zone missing one chain record is refused.
    lines = signed.read_text().splitlines()
    victim = next(i for i, l in enumerate(lines) if f" IN {mode.upper()} " in l)
    broken = tmp_path / "broken.zone"
    broken.write_text("\n".join(lines[:victim] + lines[victim + 1:]) + "\n")
    assert subprocess.run(["ldns-verify-zone", str(broken)], capture_output=True).returncode != 0


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_nsec3_ring_matches_ldns_signzone(program, tmp_path, seed):
    """Without Opt-Out our ring must be ldns-signzone -n's for the same
    zone and parameters (ldns's Opt-Out keeps insecure delegations in the
    ring, which RFC 5155 appendix A leaves out, so only plain chains are
    compared)."""
    for tool in ("ldns-signzone", "ldns-keygen"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} missing")
    text = APPENDIX_A if seed == 1 else generated_zone(seed, "aabbccdd", 12)
    (tmp_path / "in.zone").write_text(text)
    key = subprocess.run(["ldns-keygen", "-a", "RSASHA256", "-b", "1024", "example"],
                         cwd=tmp_path, capture_output=True, text=True, check=True).stdout.strip()
    subprocess.run(["ldns-signzone", "-n", "-s", "aabbccdd", "-t", "12", "-f", "ldns.zone",
                    "in.zone", key], cwd=tmp_path, capture_output=True, check=True)
    run_driver(program, tmp_path, TARN_NSEC_DRIVER="nsec3", TARN_NSEC_IN=tmp_path / "in.zone",
               TARN_NSEC_ORIGIN="example", TARN_NSEC_SEED=seed, TARN_NSEC_SIGN=1,
               TARN_NSEC_PARAMS="0 12 aabbccdd", TARN_NSEC_OUT=tmp_path / "ours.zone")
    theirs = set()
    for line in (tmp_path / "ldns.zone").read_text().splitlines():
        f = line.split(None, 4)
        if len(f) == 5 and f[3] == "NSEC3":
            theirs.add((dns.name.from_text(f[0]),
                        dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.NSEC3, f[4])))
    ours = got_nsec3(read_zone(tmp_path / "ours.zone"))
    assert theirs
    assert sorted(map(str, ours - theirs)) == [] and sorted(map(str, theirs - ours)) == []
