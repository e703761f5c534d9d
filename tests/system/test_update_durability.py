"""An acknowledged update survives a crash, and a failed journal write
leaves nothing behind: kill -9 in the middle of an update storm from
several TSIG clients, then every acknowledged update is present after the
restart and every other one is there whole or not at all; a file-size
limit set on the running daemon makes the journal write fail, the update
is answered SERVFAIL, the journal keeps its bytes, the zone its data, and
later updates work again."""
import subprocess
import threading

import dns.exception
import dns.rcode
import pytest

from daemon_harness import Daemon
from update_support import rrset, send, serial, snapshot, start, update
from waits import until

KEYS = ("alpha", "beta", "gamma")
ALLOW = "allow-update { key alpha; key beta; key gamma; };"


def restart(d):
    """The same server again, with a fresh output file so that the wait
    for "running" sees this run's line."""
    d.output.rename(d.output.with_suffix(".out.1"))
    return Daemon(d.binary, d.workdir, d.conf.read_text(), d.port).start()


def storm_update(key, i):
    m = update(key=key)
    name = f"{key}-{i}"
    m.add(name, 60, "A", f"192.0.2.{i % 250 + 1}")
    m.add(name, 60, "TXT", f"update {i}")
    return m


def present(d, key, i):
    """(A present, TXT present) for one update of the storm."""
    name = f"{key}-{i}.example."
    return bool(rrset(d, name, "A")), bool(rrset(d, name, "TXT"))


def test_kill_during_storm(program, tmp_path):
    d = start(program, tmp_path, ALLOW)
    acked = {k: set() for k in KEYS}
    sent = {k: set() for k in KEYS}
    stop = threading.Event()

    def client(key):
        for i in range(100000):
            if stop.is_set():
                return
            sent[key].add(i)
            try:
                r = send(d, storm_update(key, i))
            except (OSError, EOFError, dns.exception.DNSException):
                return  # the server is gone: this one was never acknowledged
            if r.rcode() == dns.rcode.NOERROR:
                acked[key].add(i)

    threads = [threading.Thread(target=client, args=(k,)) for k in KEYS]
    for t in threads:
        t.start()
    try:
        assert until(lambda: sum(len(a) for a in acked.values()) >= 90, 120)
        d.proc.kill()
        d.proc.wait(timeout=30)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=60)
    # Acknowledgements cannot change any more: the process is gone.
    done = {k: set(a) for k, a in acked.items()}

    d2 = restart(d)
    try:
        for key in KEYS:
            for i in sorted(sent[key]):
                a, t = present(d2, key, i)
                if i in done[key]:
                    assert a and t, (key, i)
                else:
                    assert a == t, (key, i)  # all or nothing
        assert serial(d2) >= 10 + sum(len(a) for a in done.values())
    finally:
        d2.stop()


def test_journal_write_failure(program, tmp_path):
    d = start(program, tmp_path, ALLOW)
    try:
        m = update(key="alpha")
        m.add("first", 60, "A", "192.0.2.1")
        assert send(d, m).rcode() == dns.rcode.NOERROR
        jnl = tmp_path / "example.db.jnl"
        before = snapshot(d, tmp_path)
        size = jnl.stat().st_size
        # The limit leaves room for the log lines of the standard output
        # file, not for the update's 50 KB of records; past it every write
        # fails (the daemon ignores SIGXFSZ).
        limit = max(size, d.output.stat().st_size) + 4000
        subprocess.run(["prlimit", f"--pid={d.proc.pid}", f"--fsize={limit}:"], check=True)
        m = update(key="alpha")
        m.add("big", 60, "TXT", " ".join(f'"{i:03}{"x" * 250}"' for i in range(200)))
        m.delete("first", "A")
        assert send(d, m).rcode() == dns.rcode.SERVFAIL
        assert snapshot(d, tmp_path) == before
        assert jnl.stat().st_size == size
        assert "journal write failed" in d.text()

        subprocess.run(["prlimit", f"--pid={d.proc.pid}", "--fsize=unlimited:"], check=True)
        m = update(key="alpha")
        m.add("later", 60, "A", "192.0.2.2")
        assert send(d, m).rcode() == dns.rcode.NOERROR
        assert serial(d) == before[0] + 1
    finally:
        d.stop()
    # The journal replays cleanly: the failed change is nowhere.
    d2 = restart(d)
    try:
        assert rrset(d2, "later.example.", "A") == {(60, "192.0.2.2")}
        assert rrset(d2, "first.example.", "A") == {(60, "192.0.2.1")}
        assert rrset(d2, "big.example.", "TXT") == set()
    finally:
        d2.stop()
