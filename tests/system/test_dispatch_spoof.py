"""Answers to queries sent through a dispatch are taken only from the
queried address and port, with the query's id and question (RFC 5452).

A dnspython injector on 127.0.0.1 sees each query and, before the genuine
answer, sends four forgeries: from another address (127.0.0.2, the
server's port), from another port, with another id, and with the right id
but another question. The requester must get the genuine answer every
time. On a shared dispatch every forgery reaches the socket and counts in
"Mismatch"; an exclusive dispatch's socket is connected to the server, so
the kernel drops the first two and only the other two are counted.

Ids and source ports of 20,000 queries are checked against a uniform
spread with a chi-squared test.

The C++ side is the DispatchDriver.Run case of dns_dispatch_udp_test."""
import os
import socket
import subprocess
import threading

import dns.message
import dns.rrset
import pytest

GENUINE = "192.0.2.1"
FORGED = "6.6.6.6"


class Injector:
    """The server and its forgers, answering on a thread until stopped."""

    def __init__(self, forge=True):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other_port.bind(("127.0.0.1", 0))
        self.other_addr = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other_addr.bind(("127.0.0.2", self.port))
        self.forge = forge
        self.seen = []  # (id, source port) of every query
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def answer(self, query, address, qname=None):
        r = dns.message.make_response(query)
        if qname is not None:
            r.question = [dns.rrset.RRset(dns.name.from_text(qname), 1, 1)]
        r.answer.append(dns.rrset.from_text(query.question[0].name, 60, "IN", "A", address))
        return r

    def run(self):
        while not self.stop.is_set():
            try:
                wire, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            self.seen.append((int.from_bytes(wire[:2], "big"), peer[1]))
            if not self.forge:
                self.sock.sendto(wire[:2] + bytes([wire[2] | 0x80]) + wire[3:], peer)
                continue
            q = dns.message.from_wire(wire)
            forged = self.answer(q, FORGED).to_wire()
            self.other_addr.sendto(forged, peer)
            self.other_port.sendto(forged, peer)
            wrong_id = self.answer(q, FORGED)
            wrong_id.id = q.id ^ 0x5555
            self.sock.sendto(wrong_id.to_wire(), peer)
            self.sock.sendto(self.answer(q, FORGED, "evil.example.").to_wire(), peer)
            self.sock.sendto(self.answer(q, GENUINE).to_wire(), peer)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        for s in (self.sock, self.other_port, self.other_addr):
            s.close()


def run_driver(program, port, mode, count):
    env = dict(os.environ, DISPATCH_DRIVER_SERVER=f"127.0.0.1#{port}",
               DISPATCH_DRIVER_MODE=mode, DISPATCH_DRIVER_COUNT=str(count))
    out = subprocess.run([str(program("dns_dispatch_udp_test")), "--gtest_filter=DispatchDriver.Run"],
                         env=env, capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stdout + out.stderr
    answers, mismatch = [], None
    for line in out.stdout.splitlines():
        f = line.split()
        if f[:1] == ["answer"]:
            answers.append({"n": int(f[1]), "id": int(f[2]), "port": int(f[3]),
                            "result": " ".join(f[4:-1]), "a": f[-1]})
        elif f[:1] == ["mismatch"]:
            mismatch = int(f[1])
    assert "[  PASSED  ]" in out.stdout, out.stdout
    return answers, mismatch


@pytest.mark.parametrize("mode,counted", [("shared", 4), ("exclusive", 2)])
def test_forgeries_lose_to_the_genuine_answer(program, mode, counted):
    n = 50
    with Injector() as inj:
        answers, mismatch = run_driver(program, inj.port, mode, n)
    assert len(answers) == n
    assert all(a["result"] == "success" for a in answers), answers
    assert [a["a"] for a in answers] == [GENUINE] * n
    assert mismatch == counted * n


def chi2(counts):
    expect = sum(counts) / len(counts)
    return sum((c - expect) ** 2 / expect for c in counts)


# The chi-squared value of 63 degrees of freedom exceeded with p = 0.0001:
# a sound generator fails this once in ten thousand runs.
CHI2_63 = 112.0


@pytest.mark.parametrize("mode", ["exclusive", "shared"])
def test_ids_and_ports_of_20000_queries_are_uniform(program, mode):
    n = 20000
    with Injector(forge=False) as inj:
        answers, _ = run_driver(program, inj.port, mode, n)
        seen = list(inj.seen)
    assert len(answers) == n and len(seen) == n
    # The server saw what the driver says it sent.
    assert sorted(seen) == sorted((a["id"], a["port"]) for a in answers)
    ids = [0] * 64
    for qid, _ in seen:
        ids[qid >> 10] += 1
    assert chi2(ids) < CHI2_63, ids
    ports = [p for _, p in seen]
    if mode == "shared":
        assert len(set(ports)) == 1  # one socket, one random port
        assert 1024 <= ports[0] <= 65535
        return
    bins = [0] * 64
    for p in ports:
        assert 1024 <= p <= 65535
        bins[(p - 1024) * 64 // 64512] += 1
    assert chi2(bins) < CHI2_63, bins
    # A fresh random port per query: about 17,300 distinct of 64,512.
    assert len(set(ports)) > 15000
