"""An update that leaves an apex DNSKEY in an unsigned zone runs in a group
of its own; the updates queued with it wait for the next group. Whatever
it does to the zone, every request sent with it (updates and queries, on
the same UDP socket or on sockets of their own, one at a time or waiting
together) is answered, and the daemon goes on reading its socket."""
import os
import signal
import socket

import dns.message
import dns.rcode
import dns.update

from test_update_group import stopped
from update_support import serial, start, update
from waits import until

ALLOW = "allow-update { 127.0.0.1; };"
# A DNSKEY with the zone-key bit set and no key files for it beside the
# zone: the re-signing it asks for cannot happen.
DNSKEY = ("256 3 8 AwEAAe1pEK/QaqtLtZTl6yHlIgFE8sgfIUOBVgD6PpcobD6MzBA+vBPi3KtGGRYHoL/c7A20"
          "Ij/49HE1iWkerlPiYTzsEsmsoJgU5VbC33+O/H2A85R7i0xSCmlbZ36F9ouskpgWehUX6qxKBBiaiT"
          "DlgOZgnH/gIs3ZhSXwNph293af")
# The same with the zone-key bit clear: no signing asked for, so the
# update commits and the zone has an apex DNSKEY from then on.
PLAIN_DNSKEY = DNSKEY.replace("256 ", "0 ", 1)


def dnskey_update(rdata):
    m = update()
    m.add("example.", 300, "DNSKEY", rdata)
    return m


def small(tag):
    m = update()
    m.add(f"{tag}", 60, "A", "192.0.2.77")
    return m


def ask(tag):
    return dns.message.make_query(f"{tag}.example.", "A")


def exchange(port, msgs, stop_pid=None):
    """Sends every message from one UDP socket, back to back (with the
    daemon stopped meanwhile when stop_pid is given, so that they wait
    together), and returns the rcode of each answer by position; None
    where no answer came within the bound."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(30)
    ids = {}
    for k, m in enumerate(msgs):
        m.id = 1000 + k
        ids[m.id] = k
    try:
        if stop_pid is not None:
            os.kill(stop_pid, signal.SIGSTOP)
            assert until(lambda: stopped(stop_pid), 30)
        try:
            for m in msgs:
                sock.sendto(m.to_wire(), ("127.0.0.1", port))
        finally:
            if stop_pid is not None:
                os.kill(stop_pid, signal.SIGCONT)
        rcodes = [None] * len(msgs)
        while None in rcodes:
            try:
                wire, _ = sock.recvfrom(65535)
            except socket.timeout:
                break
            r = dns.message.from_wire(wire)
            assert r.id in ids
            assert rcodes[ids[r.id]] is None, "answered twice"
            rcodes[ids[r.id]] = r.rcode()
        return rcodes
    finally:
        sock.close()


def test_every_request_around_an_apex_dnskey_is_answered(program, tmp_path):
    d = start(program, tmp_path, ALLOW, args=("-g", "-d", "1"))
    try:
        base = serial(d)
        # One at a time on one socket: the key that cannot be signed with
        # fails, and the queries behind it are read and answered.
        for i in range(3):
            rcodes = exchange(d.port, [dnskey_update(DNSKEY), ask("www"), ask(f"n{i}")])
            assert rcodes == [dns.rcode.SERVFAIL, dns.rcode.NOERROR, dns.rcode.NXDOMAIN], rcodes
        # Waiting together: the key is neither first nor last of the queue,
        # so its group is cut before it and it is requeued.
        for i in range(3):
            msgs = [small(f"a{i}"), small(f"b{i}"), dnskey_update(DNSKEY), small(f"c{i}"),
                    ask("www")]
            rcodes = exchange(d.port, msgs, stop_pid=d.proc.pid)
            assert rcodes == [dns.rcode.NOERROR, dns.rcode.NOERROR, dns.rcode.SERVFAIL,
                              dns.rcode.NOERROR, dns.rcode.NOERROR], rcodes
        assert serial(d) == base + 3 * 3
        # A key that commits: the zone has an apex DNSKEY from then on, so
        # every later update runs alone; all of them are answered.
        msgs = [small("d"), dnskey_update(PLAIN_DNSKEY), small("e"), small("f"), ask("www")]
        rcodes = exchange(d.port, msgs, stop_pid=d.proc.pid)
        assert rcodes == [dns.rcode.NOERROR] * len(msgs), rcodes
        for i in range(3):
            msgs = [small(f"g{i}"), small(f"h{i}"), ask("www"), small(f"k{i}")]
            rcodes = exchange(d.port, msgs, stop_pid=d.proc.pid)
            assert rcodes == [dns.rcode.NOERROR] * len(msgs), rcodes
        assert serial(d) == base + 9 + 4 + 9
    finally:
        d.stop()
