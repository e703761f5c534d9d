"""The resolver cache's dump file against independent zone readers.

A cache file is loaded into our resolver cache and written again by the
cache's last detach (the dns_cache_test driver CacheDumpDriver.LoadAndDump).
The dump must be private to its owner (mode 0600), readable by ldns-read-zone
and dnspython to the same records as the original, and our own cache must
load it back to the records it first held, each with at most answer trust.

The dump starts with our "$DATE" directive (the dump time, from which a
reload ages every TTL). Neither independent reader knows that directive, so
the one line it takes is checked for its exact form and handed to them as a
comment; every other line must be theirs to read.
"""
import os
import re
import stat
import subprocess

import dns.rdataclass
import dns.rdatatype
import dns.zone
import pytest

# TTLs may drop by the seconds between load and dump (the reload ages them).
TTL_SLACK = 5

FIXTURES = {
    "plain": (
        "a.example. 3600 IN A 192.0.2.1\n"
        "a.example. 3600 IN A 192.0.2.2\n"
        "example. 86400 IN NS ns.example.\n"
        "ns.example. 86400 IN AAAA 2001:db8::1\n"
        "mx.example. 300 IN MX 10 mail.example.\n"
    ),
    "texts_and_names": (
        'txt.example. 600 IN TXT "hello world" "second \\"quoted\\" string"\n'
        "alias.example. 900 IN CNAME target.example.org.\n"
        "_sip._udp.example. 1200 IN SRV 10 60 5060 sip.example.\n"
        "sp\\ ace.example. 700 IN A 192.0.2.7\n"
        "dot\\.in\\.label.example. 800 IN A 192.0.2.8\n"
        "*.wild.example. 500 IN A 192.0.2.9\n"
        "4.3.2.1.in-addr.arpa. 3600 IN PTR host.example.\n"
    ),
    "dnssec_types": (
        "example. 3600 IN DS 12345 8 2 "
        "49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE5C1C8BE4E6A7F4A4F4D1B3A2\n"
        "example. 3600 IN DNSKEY 257 3 8 AwEAAag/tKdIhZ9zS4XbWg==\n"
        "n.example. 3600 IN NSEC z.example. A NS SOA RRSIG NSEC\n"
    ),
}


def drive(program, src, out):
    """Loads src into a cache whose last detach dumps to out; returns the
    records the cache held: {(owner hex, type, rdata hex): (ttl, trust)}."""
    env = dict(os.environ, TARN_CACHEDUMP_IN=str(src), TARN_CACHEDUMP_OUT=str(out))
    run = subprocess.run([str(program("dns_cache_test")),
                          "--gtest_filter=CacheDumpDriver.LoadAndDump"],
                         env=env, capture_output=True, text=True, timeout=120)
    why = f"{src}:\n{run.stdout}\n{run.stderr}"
    assert run.returncode == 0, why
    lines = run.stdout.splitlines()
    assert "LOAD success" in lines, why
    assert "DONE" in lines, why
    records = {}
    for line in lines:
        if line.startswith("RR "):
            _, owner, ttl, typ, trust, data = line.split(" ")
            records[(owner, int(typ), data)] = (int(ttl), trust)
    return records


def for_readers(dump, tmp_path):
    """The dump with its one $DATE line turned into a comment."""
    text = dump.read_text()
    lines = text.splitlines(keepends=True)
    assert re.fullmatch(r"\$DATE \d{14}\n", lines[0]), lines[0]
    assert not any(line.startswith("$") for line in lines[1:])
    out = tmp_path / (dump.name + ".readers")
    out.write_text("; " + lines[0] + "".join(lines[1:]))
    return out


def ldns_records(path):
    """{(owner, type, rdata text): ttl} as ldns-read-zone reads path."""
    run = subprocess.run(["ldns-read-zone", str(path)], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, f"ldns-read-zone {path}: {run.stderr}"
    records = {}
    for line in run.stdout.splitlines():
        if not line.strip() or line.startswith(";"):
            continue
        owner, ttl, cls, typ, data = line.split(None, 4)
        assert cls == "IN", line
        records[(owner.lower(), typ, data)] = int(ttl)
    return records


def dnspython_records(path):
    """{(owner, type, rdata text): ttl} as dnspython reads path."""
    zone = dns.zone.from_text(path.read_text(), origin=".", relativize=False,
                              check_origin=False)
    records = {}
    for name, rdataset in zone.iterate_rdatasets():
        for rdata in rdataset:
            key = (name.to_text().lower(), dns.rdatatype.to_text(rdataset.rdtype),
                   rdata.to_text())
            records[key] = rdataset.ttl
    return records


def same_ttls(original, dumped):
    """Same records; each dumped TTL at most TTL_SLACK below the original."""
    assert set(dumped) == set(original)
    for key, ttl in original.items():
        assert ttl - TTL_SLACK <= dumped[key] <= ttl, (key, ttl, dumped[key])


@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_cache_dump_reads_back(program, tmp_path, name):
    src = tmp_path / f"{name}.db"
    src.write_text(FIXTURES[name])
    first = tmp_path / f"{name}.dump1"
    second = tmp_path / f"{name}.dump2"

    loaded = drive(program, src, first)
    assert loaded, "nothing loaded"
    # Read from a file, nothing is trusted more than an answer.
    assert {trust for _, trust in loaded.values()} == {"answer"}

    # The dump is its owner's alone, and no temporary file stays behind.
    mode = stat.S_IMODE(first.stat().st_mode)
    assert mode == 0o600, oct(mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([src.name, first.name])

    # Independent readers read the dump to the records of the original.
    readable = for_readers(first, tmp_path)
    same_ttls(ldns_records(src), ldns_records(readable))
    same_ttls(dnspython_records(src), dnspython_records(readable))

    # Our cache reads its own dump back to what it held.
    again = drive(program, first, second)
    assert set(again) == set(loaded)
    for key, (ttl, trust) in loaded.items():
        assert trust == again[key][1] == "answer"
        assert ttl - TTL_SLACK <= again[key][0] <= ttl, (key, ttl, again[key])


def test_cache_dump_replaces_atomically(program, tmp_path):
    """A dump over an existing, world-readable file replaces it whole with a
    private one (a rename, not a rewrite in place)."""
    src = tmp_path / "src.db"
    src.write_text(FIXTURES["plain"])
    out = tmp_path / "out.db"
    out.write_text("old contents\n")
    os.chmod(out, 0o644)
    inode = out.stat().st_ino
    drive(program, src, out)
    assert stat.S_IMODE(out.stat().st_mode) == 0o600
    assert out.stat().st_ino != inode
    assert "old contents" not in out.read_text()
    assert "192.0.2.2" in out.read_text()
