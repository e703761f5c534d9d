"""tarnsrv-ledger prints a zone journal: each transaction's deleted and
added records, which must be the changes written. The journal is written
through the journal library (checktool_ledger_journal_test) from changes
made here; every printed record is read back with dnspython.
"""
import os
import subprocess

import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.name
import pytest

from conftest import build_dir


def soa(serial):
    return ("example.", 3600, "SOA", f"ns.example. hostmaster.example. {serial} 3600 600 86400 300")


# Each transaction: (deleted, added), records as (owner, ttl, type, data).
TRANSACTIONS = [
    ([soa(1)], [soa(2),
                ("www.example.", 300, "A", "192.0.2.1"),
                ("www.example.", 300, "AAAA", "2001:db8::1"),
                ("a\\.dot.example.", 60, "TXT", '"with \\"quotes\\" and ; semicolon" "\\255"'),
                ("_sip._tcp.example.", 300, "SRV", "0 5 5060 sip.example.net."),
                ("mx.example.", 300, "MX", "10 mail.example.net."),
                ("*.wild.example.", 300, "CNAME", "www.example."),
                ("private.example.", 300, "TYPE65280", "\\# 3 010203")]),
    ([soa(2), ("www.example.", 300, "A", "192.0.2.1"),
      ("mx.example.", 300, "MX", "10 mail.example.net.")],
     [soa(3), ("www.example.", 600, "A", "192.0.2.2"),
      ("sub.example.", 300, "NS", "ns.sub.example."),
      ("ns.sub.example.", 300, "A", "192.0.2.53")]),
    ([soa(3)], [soa(4)]),
]


def rdata_key(owner, ttl, rtype, data):
    t = dns.rdatatype.from_text(rtype)
    rd = dns.rdata.from_text(dns.rdataclass.IN, t, data, origin=dns.name.root)
    return (dns.name.from_text(owner), int(ttl), t, rd.to_digestable(dns.name.root))


def helper_env(tmp_path, transactions):
    changes = tmp_path / "changes"
    lines = []
    for deleted, added in transactions:
        lines += [f"del {o} {t} {ty} {d}" for o, t, ty, d in deleted]
        lines += [f"add {o} {t} {ty} {d}" for o, t, ty, d in added]
        lines.append("commit")
    changes.write_text("\n".join(lines) + "\n")
    journal = tmp_path / "example.db.jnl"
    helper = build_dir() / "bin" / "check" / "checktool_ledger_journal_test"
    assert helper.is_file(), f"{helper} is not built"
    env = dict(os.environ, TARN_LEDGER_CHANGES=str(changes), TARN_LEDGER_JOURNAL=str(journal))
    run = subprocess.run([str(helper)], env=env, capture_output=True, text=True)
    assert run.returncode == 0 and "[  SKIPPED ]" not in run.stdout, run.stdout
    assert journal.is_file()
    return journal


@pytest.fixture
def ledger(program):
    binary = program("tarnsrv-ledger")

    def run(*args):
        return subprocess.run([str(binary), *map(str, args)], capture_output=True, text=True)

    return run


def test_prints_each_transaction_as_written(ledger, tmp_path):
    journal = helper_env(tmp_path, TRANSACTIONS)
    run = ledger(journal)
    assert run.returncode == 0, run.stderr
    # A transaction begins where an SOA is deleted.
    printed = []
    for line in run.stdout.splitlines():
        op, owner, ttl, rclass, rtype, data = line.split(None, 5)
        assert rclass == "IN" and op in ("add", "del"), line
        if op == "del" and rtype == "SOA":
            printed.append((set(), set()))
        printed[-1][0 if op == "del" else 1].add(rdata_key(owner, ttl, rtype, data))
    expected = [({rdata_key(*r) for r in d}, {rdata_key(*r) for r in a}) for d, a in TRANSACTIONS]
    assert printed == expected


def test_missing_corrupt_and_usage(ledger, tmp_path):
    run = ledger(tmp_path / "none.jnl")
    assert (run.returncode, run.stdout, run.stderr) == (1, "", "no journal\n")

    journal = helper_env(tmp_path, TRANSACTIONS)
    whole = journal.read_bytes()
    # Cut inside the last transaction: the header promises more than there is.
    cut = tmp_path / "cut.jnl"
    cut.write_bytes(whole[:-10])
    run = ledger(cut)
    assert run.returncode == 1
    assert f"{cut}: cannot print: journal file corrupt" in run.stderr, run.stderr
    # Not a journal at all.
    junk = tmp_path / "junk.jnl"
    junk.write_bytes(b"this is no journal file\n" * 20)
    run = ledger(junk)
    assert run.returncode == 1 and run.stdout == ""
    assert f"journal open failure: unexpected error: {junk}" in run.stderr.splitlines()

    for args in ([], [journal, journal]):
        run = ledger(*args)
        assert run.returncode == 1 and run.stdout.startswith("usage: ")
        assert run.stdout.endswith(" journal\n") and run.stderr == ""
