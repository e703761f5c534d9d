"""The text zone-file reader against independent readers.

Verdicts (accept or refuse) on the fixture corpus lib/dns/tests/data/master/
agree with kzonecheck, ldns-read-zone, nsd-checkzone and dnspython's zone
reader, except for the differences listed in INTENDED; the records we load
equal the records dnspython loads, for the good fixtures and for generated
zones.
Our side is the dns_master_test driver (MasterDriver.Dump), which prints
"RESULT <text>" and one "owner ttl class type wire-hex" line per record.
"""
import os
import pathlib
import random
import shutil
import subprocess

import dns.rdataclass
import dns.zone
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = ROOT / "lib/dns/tests/data/master"
ORIGIN = "example."

# fixture -> peer -> why that peer's verdict differs from ours.
INTENDED = {
    "good_rfc1035_basic.db": {
        "ldns": "refuses the class-before-TTL order that RFC 1035 section 5.1 allows",
        "dnspython": "refuses the class-before-TTL order that RFC 1035 section 5.1 allows",
    },
    "bad_blank_owner_first.db": {
        "ldns": "takes the origin as the owner of a leading blank-owner line",
        "dnspython": "takes the origin as the owner of a leading blank-owner line",
        "nsd": "takes the origin as the owner of a leading blank-owner line",
    },
    "bad_class_mismatch.db": {"ldns": "accepts a record of another class"},
    "bad_soa_not_at_top.db": {
        "kzonecheck": "accepts an SOA below the apex (it reads it as another zone's data)",
        "ldns": "does no zone checks",
    },
    "bad_ttl_value.db": {"ldns": "reads the bad $TTL as 5 seconds"},
}

GOOD_RESULTS = ("success", "seen include file")


def ours(program, path):
    env = dict(os.environ, TARN_MASTER_DUMP=str(path), TARN_MASTER_ORIGIN=ORIGIN)
    out = subprocess.run([str(program("dns_master_test")), "--gtest_filter=MasterDriver.Dump"],
                         env=env, capture_output=True, text=True, timeout=120)
    result, records = None, set()
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            result = line[len("RESULT "):]
        elif result is not None and line.count(" ") == 4 and not line.startswith("["):
            records.add(line)
    assert result is not None, out.stdout + out.stderr
    return result in GOOD_RESULTS, records


def dnspython(path):
    try:
        zone = dns.zone.from_file(str(path), origin=ORIGIN, relativize=False, check_origin=False)
    except Exception:  # any refusal counts as a refusal
        return False, set()
    records = set()
    for name, node in zone.nodes.items():
        owner = name.to_text().lower()
        for rds in node.rdatasets:
            for rd in rds:
                records.add(f"{owner} {rds.ttl} {int(rds.rdclass)} {int(rds.rdtype)} "
                            f"{rd.to_wire().hex()}")
    return True, records


def kzonecheck(path):
    return subprocess.run(["kzonecheck", "-o", ORIGIN, str(path)], capture_output=True,
                          timeout=120).returncode == 0


def ldns(path):
    return subprocess.run(["ldns-read-zone", str(path)], capture_output=True,
                          timeout=120).returncode == 0


def nsd(path):
    return subprocess.run(["nsd-checkzone", ORIGIN, str(path)], capture_output=True,
                          timeout=120).returncode == 0


PEERS = {"dnspython": lambda p: dnspython(p)[0], "kzonecheck": kzonecheck, "ldns": ldns,
         "nsd": nsd}
# The executable each external peer needs; a missing one skips that peer.
BINARIES = {"kzonecheck": "kzonecheck", "ldns": "ldns-read-zone", "nsd": "nsd-checkzone"}
FIXTURES = sorted(p.name for p in CORPUS.glob("*.db"))


@pytest.mark.parametrize("fixture", FIXTURES)
def test_verdicts_agree_with_peers(program, fixture):
    path = CORPUS / fixture
    accepted, _ = ours(program, path)
    assert accepted == fixture.startswith("good_"), fixture
    missing = []
    for peer, verdict in PEERS.items():
        if peer in BINARIES and shutil.which(BINARIES[peer]) is None:
            missing.append(peer)  # still check the peers that are here
            continue
        theirs = verdict(path)
        if peer in INTENDED.get(fixture, {}):
            assert theirs != accepted, f"{peer} now agrees on {fixture}: drop the entry"
        else:
            assert theirs == accepted, f"{peer} disagrees on {fixture}"
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)}")


@pytest.mark.parametrize("fixture", [f for f in FIXTURES if f.startswith("good_")
                                     and "dnspython" not in INTENDED.get(f, {})])
def test_records_equal_dnspython(program, fixture):
    accepted, records = ours(program, CORPUS / fixture)
    ok, theirs = dnspython(CORPUS / fixture)
    assert accepted and ok
    assert records == theirs


def generated_zone(rng):
    """A zone in the forms every reader shares: $ORIGIN and $TTL changes,
    blank owners, parentheses, comments, escapes, delegations with glue."""
    lines = [f"$ORIGIN {ORIGIN}", "$TTL 3600",
             "@ IN SOA ns1 hostmaster ( 1 7200 3600 1209600 300 ) ; apex",
             "  NS ns1", "ns1 A 192.0.2.1"]
    for i in range(rng.randint(50, 300)):
        kind = rng.randrange(9)
        owner = f"n{i}" if rng.random() < 0.9 else f"n{i}.example."
        if kind == 0:
            lines.append(f"{owner} {rng.randint(1, 86400)} IN A 10.{i % 256}.{rng.randrange(256)}.{rng.randrange(256)}")
            lines.append(f"  AAAA 2001:db8::{i:x}")
        elif kind == 1:
            lines.append(f"{owner} MX {rng.randint(0, 65535)} n{rng.randrange(i + 1)}")
        elif kind == 2:
            text = "".join(rng.choice("abc xyz;()\\\"") for _ in range(rng.randint(0, 20)))
            text = text.replace("\\", "\\\\").replace('"', '\\"')
            lines.append(f'{owner} TXT "{text}" plain{i}')
        elif kind == 3:
            lines.append(f"d{i} NS ns.d{i}")
            lines.append(f"  NS ns2.d{i}.example.")
            lines.append(f"ns.d{i} A 10.1.{i % 256}.1")
            lines.append(f"ns2.d{i} A 10.1.{i % 256}.2")
        elif kind == 4:
            lines.append(f"_s{i}._tcp.{owner} SRV ( {rng.randint(0, 9)} {rng.randint(0, 9)}\n  5060 n{i} )")
        elif kind == 5:
            lines.append(f"$TTL {rng.randint(1, 100000)}")
            lines.append(f"{owner} CNAME n{rng.randrange(i + 1)}")
        elif kind == 6:
            lines.append(f"$ORIGIN sub{i}.{ORIGIN}")
            lines.append(f"x{i} A 10.2.{i % 256}.3")
            lines.append(f"$ORIGIN {ORIGIN}")
        elif kind == 7:
            lines.append(f"w{i}\\.dot\\065 HINFO \"cpu {i}\" os")
        else:
            lines.append(f"u{i} TYPE{65280 + i % 200} \\# 3 0a0b0c")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("seed", range(6))
def test_generated_zones_equal_dnspython(program, tmp_path, seed):
    path = tmp_path / f"generated_{seed}.db"
    path.write_text(generated_zone(random.Random(seed)))
    accepted, records = ours(program, path)
    ok, theirs = dnspython(path)
    assert accepted and ok
    assert records == theirs
    for peer in ("kzonecheck", "nsd"):
        if shutil.which(BINARIES[peer]):
            assert PEERS[peer](path), f"{peer} refuses generated zone {seed}"
