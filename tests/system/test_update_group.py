"""Updates queued together for a zone are committed as one group: each
journaled in turn, the journal synced once, and every answer sent after
the sync. What a group leaves is exactly what one-at-a-time processing of
the same updates in the same order leaves: the serial, the journal's
bytes and the IXFR stream. A journal write that fails in a group leaves
the journal as it was, no unacknowledged change behind, and later updates
work."""
import os
import re
import signal
import socket
import struct
import subprocess
import threading

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype

from update_support import rrset, send, serial, start, update
from waits import until

ALLOW = "allow-update { 127.0.0.1; };"
CLIENTS = 8
GROUP_LINE = re.compile(r"journal synced once for (\d+) updates")


def small(c, i):
    m = update()
    m.add(f"c{c}-{i}", 60, "A", f"192.0.2.{(c * 31 + i) % 250 + 1}")
    return m


def refused_late(i):
    """An update refused only after it changed the group's version: an
    apex name server without an address fails the check after the
    changes; its changes must leave the group's version again."""
    m = update()
    m.add("example.", 300, "NS", f"lame{i}.example.")
    m.add(f"lame{i}-side", 60, "A", "192.0.2.99")
    return m


def stopped(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, "connection closed"
        data += chunk
    return data


def burst(d, msgs):
    """Sends every message from a socket of its own while the daemon is
    stopped, so that the updates wait together when it resumes; the
    answers' rcodes in the order of msgs."""
    os.kill(d.proc.pid, signal.SIGSTOP)
    try:
        assert until(lambda: stopped(d.proc.pid), 30)
        sent = threading.Semaphore(0)
        rcodes = [None] * len(msgs)

        def client(k):
            wire = msgs[k].to_wire()
            # What does not fit a plain UDP message goes over TCP; the
            # kernel completes the connection while the daemon is stopped.
            tcp = len(wire) > 512
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM if tcp else socket.SOCK_DGRAM)
            sock.settimeout(60)
            try:
                if tcp:
                    sock.connect(("127.0.0.1", d.port))
                    sock.sendall(struct.pack("!H", len(wire)) + wire)
                else:
                    sock.sendto(wire, ("127.0.0.1", d.port))
                sent.release()
                if tcp:
                    n = struct.unpack("!H", recv_exactly(sock, 2))[0]
                    wire = recv_exactly(sock, n)
                else:
                    wire, _ = sock.recvfrom(65535)
                r = dns.message.from_wire(wire)
                assert r.id == msgs[k].id
                rcodes[k] = r.rcode()
            finally:
                sock.close()

        threads = [threading.Thread(target=client, args=(k,)) for k in range(len(msgs))]
        for t in threads:
            t.start()
        for _ in msgs:
            assert sent.acquire(timeout=30)
    finally:
        os.kill(d.proc.pid, signal.SIGCONT)
    for t in threads:
        t.join(timeout=90)
    return rcodes


def groups(d):
    return [int(n) for n in GROUP_LINE.findall(d.text()[d.started_at:])]


def ixfr(d, since):
    records = []
    for m in dns.query.xfr("127.0.0.1", "example.", rdtype=dns.rdatatype.IXFR, serial=since,
                           port=d.port, lifetime=30, relativize=False):
        for rs in m.answer:
            records += [f"{rs.name} {rs.ttl} {dns.rdatatype.to_text(rs.rdtype)} {rd}" for rd in rs]
    return records


def applied_order(d, since):
    """The owners of the records the updates since `since` added, in the
    order the journal holds them."""
    return [r.split()[0] for r in ixfr(d, since) if " A " in r]


def test_group_matches_one_at_a_time(program, tmp_path):
    (tmp_path / "g").mkdir()
    (tmp_path / "s").mkdir()
    g = start(program, tmp_path / "g", ALLOW, args=("-g", "-d", "1"))
    sent = {}
    try:
        # Bursts until one was committed as a group of several (the
        # daemon's threads decide how many are queued by the time the
        # zone's task starts), each update answered NOERROR.
        for i in range(20):
            msgs = [small(c, i) for c in range(CLIENTS)]
            rcodes = burst(g, msgs[:CLIENTS // 2] + [refused_late(i)] + msgs[CLIENTS // 2:])
            assert rcodes == [dns.rcode.NOERROR] * (CLIENTS // 2) + [dns.rcode.REFUSED] + \
                [dns.rcode.NOERROR] * (CLIENTS // 2)
            sent.update({f"c{c}-{i}.example.": m for c, m in enumerate(msgs)})
            if max(groups(g)) > 1:
                break
        sizes = groups(g)
        assert max(sizes) > 1, sizes
        # Every update is in exactly one synced group.
        assert sum(sizes) == len(sent)
        order = applied_order(g, 10)
        assert sorted(order) == sorted(sent)
        assert serial(g) == 10 + len(sent)
        for name in sent:
            assert rrset(g, name, "A"), name
        assert rrset(g, "example.", "NS") == {(300, "ns1.example."), (300, "ns2.example.")}
        assert rrset(g, "lame0-side.example.", "A") == set()
        gstream = ixfr(g, 10)
    finally:
        g.stop()
    gjournal = (tmp_path / "g" / "example.db.jnl").read_bytes()

    # The same updates one at a time, in the order the group applied them.
    s = start(program, tmp_path / "s", ALLOW, args=("-g", "-d", "1"))
    try:
        for name in order:
            assert send(s, sent[name]).rcode() == dns.rcode.NOERROR
        assert send(s, refused_late(0)).rcode() == dns.rcode.REFUSED
        assert serial(s) == 10 + len(sent)
        assert ixfr(s, 10) == gstream
        # A lone update is a group of one, committed at once (the refused
        # one syncs nothing).
        assert groups(s) == [1] * len(sent)
    finally:
        s.stop()
    assert (tmp_path / "s" / "example.db.jnl").read_bytes() == gjournal


def test_write_failure_in_a_group(program, tmp_path):
    d = start(program, tmp_path, ALLOW)
    jnl = tmp_path / "example.db.jnl"
    try:
        m = update()
        m.add("first", 60, "A", "192.0.2.1")
        assert send(d, m).rcode() == dns.rcode.NOERROR
        size = jnl.stat().st_size
        # Room for the small updates' transactions and the log lines, not
        # for the big one's 50 KB; past the limit every write fails (the
        # daemon ignores SIGXFSZ).
        limit = max(size, d.output.stat().st_size) + 16000
        assert limit - size < 45000
        subprocess.run(["prlimit", f"--pid={d.proc.pid}", f"--fsize={limit}:"], check=True)
        big = update()
        big.add("big", 60, "TXT", " ".join(f'"{i:03}{"x" * 250}"' for i in range(200)))
        big.delete("first", "A")
        failed_with_big = False
        for i in range(20):
            before_serial, before_bytes = serial(d), jnl.read_bytes()
            msgs = [small(0, i), small(1, i), big, small(2, i)]
            rcodes = burst(d, msgs)
            assert rcodes[2] == dns.rcode.SERVFAIL
            acked = {f"c{c}-{i}.example." for c, r in zip((0, 1, None, 2), rcodes)
                     if c is not None and r == dns.rcode.NOERROR}
            assert all(r in (dns.rcode.NOERROR, dns.rcode.SERVFAIL) for r in rcodes)
            # Exactly the acknowledged updates got in, as transactions of
            # their own; a burst with none leaves the journal's bytes.
            assert serial(d) == before_serial + len(acked)
            assert sorted(applied_order(d, before_serial)) == sorted(acked)
            if not acked:
                assert jnl.read_bytes() == before_bytes
            for c in (0, 1, 2):
                name = f"c{c}-{i}.example."
                assert bool(rrset(d, name, "A")) == (name in acked), name
            assert rrset(d, "big.example.", "TXT") == set()
            assert rrset(d, "first.example.", "A") == {(60, "192.0.2.1")}
            # A small update fails only when it shared the big one's group.
            if len(acked) < 3:
                failed_with_big = True
                break
        assert failed_with_big
        assert "journal write failed" in d.text()

        subprocess.run(["prlimit", f"--pid={d.proc.pid}", "--fsize=unlimited:"], check=True)
        now = serial(d)
        m = update()
        m.add("later", 60, "A", "192.0.2.2")
        assert send(d, m).rcode() == dns.rcode.NOERROR
        assert serial(d) == now + 1
    finally:
        d.stop()
