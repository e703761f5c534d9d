"""Request intake and the client over UDP and TCP, against a running
tarnsrv on 127.0.0.1: EDNS (BADVERS, the 512 floor), error answers
(FORMERR, NOTIMP), dropped source ports and response datagrams, TCP
pipelining, the idle close and the TCP-client quota. dnspython is the peer;
one worker keeps the datagrams of a test in order."""
import os
import select
import signal
import socket
import struct
import subprocess
import time

import dns.edns
import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from waits import until
from daemon_harness import free_port

ZONE = """$TTL 300
@ IN SOA ns1 hostmaster 1 3600 900 604800 300
@ IN NS ns1
ns1 IN A 192.0.2.1
www IN A 192.0.2.10
txt IN TXT "%s"
""" % ("x" * 250)


PLAIN_ZONE = 'zone "example." { type master; file "example.db"; };'
# The zone in a view chosen by the address a request came to.
VIEWED_ZONE = ('view "lo" { match-destinations { 127.0.0.1; ::1; }; ' + PLAIN_ZONE + " };")


class Server:
    def __init__(self, binary, tmp, tcp_clients=10, v6=False):
        self.tmp = tmp
        self.port = free_port()
        (tmp / "example.db").write_text(ZONE)
        (tmp / "tarnsrv.conf").write_text(f"""
options {{
    directory "{tmp}";
    pid-file "{tmp}/tarnsrv.pid";
    session-keyfile "{tmp}/session.key";
    listen-on port {self.port} {{ 127.0.0.1; }};
    listen-on-v6 {f"port {self.port} {{ ::1; }}" if v6 else "{ none; }"};
    {"allow-query { 127.0.0.1; ::1; };" if v6 else ""}
    recursion no;
    tcp-clients {tcp_clients};
}};
{VIEWED_ZONE if v6 else PLAIN_ZONE}
""")
        self.log = open(tmp / "tarnsrv.log", "w+")
        self.proc = subprocess.Popen(
            [str(binary), "-g", "-n", "1", "-c", str(tmp / "tarnsrv.conf")],
            stdout=self.log, stderr=subprocess.STDOUT)
        q = dns.message.make_query("www.example.", "A")
        assert until(lambda: self.proc.poll() is not None or self._answers(q), 30), \
            "the server did not answer"
        assert self.proc.poll() is None, self.logtext()

    def _answers(self, q):
        try:
            dns.query.udp(q, "127.0.0.1", port=self.port, timeout=0.5)
            return True
        except Exception:
            return False

    def logtext(self):
        self.log.flush()
        return (self.tmp / "tarnsrv.log").read_text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(30)
        self.log.close()
        text = (self.tmp / "tarnsrv.log").read_text()
        assert "ERROR: AddressSanitizer" not in text and "runtime error" not in text, text
        assert "failed." not in text or "REQUIRE" not in text, text


@pytest.fixture
def server(program, tmp_path):
    s = Server(program("tarnsrv"), tmp_path)
    yield s
    s.stop()


@pytest.fixture
def server_tcp1(program, tmp_path):
    s = Server(program("tarnsrv"), tmp_path, tcp_clients=1)
    yield s
    s.stop()


@pytest.fixture
def server_both(program, tmp_path):
    s = Server(program("tarnsrv"), tmp_path, v6=True)
    yield s
    s.stop()


@pytest.mark.parametrize("family,address", [(socket.AF_INET, "127.0.0.1"),
                                            (socket.AF_INET6, "::1")])
def test_answers_go_back_to_each_sender(server_both, family, address):
    """Requests from several sockets of one family, interleaved: each
    answer comes back to the socket that asked, from the address asked,
    with the asker's id, and to no other socket. The server admits only
    the loopback addresses, and its zone is in a view for requests to
    them, so a sender's or a local address taken in wrong (an IPv6 one
    cut short reads as ::, which the kernel still delivers to loopback)
    is refused rather than answered."""
    socks = [socket.socket(family, socket.SOCK_DGRAM) for _ in range(3)]
    try:
        for s in socks:
            s.bind((address, 0))
            s.settimeout(10)
        for turn in range(4):
            ids = {}
            for i, s in enumerate(socks):
                q = dns.message.make_query("www.example.", "A", use_edns=turn % 2 - 1)
                q.id = 1000 * turn + i + 1
                ids[i] = q.id
                s.sendto(q.to_wire(), (address, server_both.port))
            for i, s in enumerate(socks):
                data, peer = s.recvfrom(65535)
                assert peer[0] == address and peer[1] == server_both.port
                r = dns.message.from_wire(data)
                assert r.id == ids[i]
                assert r.rcode() == dns.rcode.NOERROR
                assert r.answer[0].to_text() == "www.example. 300 IN A 192.0.2.10"
        for s in socks:
            r, _, _ = select.select([s], [], [], 0)
            assert not r, "an answer arrived twice or at the wrong socket"
    finally:
        for s in socks:
            s.close()


def udp(server, wire, sock=None):
    s = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(wire, ("127.0.0.1", server.port))
    s.settimeout(10)
    data = s.recv(65535)
    if sock is None:
        s.close()
    return dns.message.from_wire(data)


def answered(server, sock, wire):
    """Sends wire from sock, then a query from a second socket; with one
    worker the two are handled in order, so when the second is answered an
    answer to the first would already be waiting at sock."""
    sock.sendto(wire, ("127.0.0.1", server.port))
    sentinel = dns.message.make_query("www.example.", "A")
    dns.query.udp(sentinel, "127.0.0.1", port=server.port, timeout=10)
    r, _, _ = select.select([sock], [], [], 0)
    return bool(r)


def test_edns_and_error_answers(server):
    q = dns.message.make_query("www.example.", "A")
    q.use_edns(1)
    assert q.edns == 1
    r = udp(server, q.to_wire())
    assert r.rcode() == dns.rcode.BADVERS
    assert r.edns == 0

    # A UDP size below 512 is read as 512: a 300-byte answer is whole.
    q = dns.message.make_query("txt.example.", "TXT", use_edns=0, payload=100)
    r = udp(server, q.to_wire())
    assert r.rcode() == dns.rcode.NOERROR
    assert not r.flags & dns.flags.TC
    assert len(r.answer) == 1

    q = dns.message.make_query("www.example.", "A")
    q.set_opcode(dns.opcode.STATUS)
    assert udp(server, q.to_wire()).rcode() == dns.rcode.NOTIMP

    wire = bytearray(dns.message.make_query("www.example.", "A").to_wire())
    question = bytes(wire[12:])
    wire[5] = 2
    wire += question
    assert udp(server, bytes(wire)).rcode() == dns.rcode.FORMERR

    q = dns.message.make_query("www.example.", "TSIG")
    assert udp(server, q.to_wire()).rcode() == dns.rcode.FORMERR


def test_dropped_port_and_response_datagrams(server):
    q = dns.message.make_query("www.example.", "A")
    chargen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    chargen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    chargen.bind(("127.0.0.1", 19))
    assert not answered(server, chargen, q.to_wire())
    chargen.close()

    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    response = dns.message.make_response(q)
    assert not answered(server, peer, response.to_wire())
    # The same request from an ordinary port is answered.
    assert answered(server, peer, q.to_wire())
    peer.close()


def tcp_connect(server):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    return s


def tcp_read(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def tcp_message(s):
    head = tcp_read(s, 2)
    if head is None:
        return None
    body = tcp_read(s, struct.unpack("!H", head)[0])
    return None if body is None else dns.message.from_wire(body)


def closed(s, timeout):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_pipelined_tcp_queries_answered_in_order(server):
    s = tcp_connect(server)
    frames = b""
    ids = []
    for i in range(50):
        q = dns.message.make_query("www.example." if i % 2 == 0 else "nx.example.", "A")
        q.id = 2000 + i
        ids.append(q.id)
        w = q.to_wire()
        frames += struct.pack("!H", len(w)) + w
    s.sendall(frames)
    for i, want in enumerate(ids):
        r = tcp_message(s)
        assert r is not None, f"answer {i} missing"
        assert r.id == want
        assert r.rcode() == (dns.rcode.NOERROR if i % 2 == 0 else dns.rcode.NXDOMAIN)
    s.close()


def test_idle_tcp_connection_is_closed(server):
    s = tcp_connect(server)
    q = dns.message.make_query("www.example.", "A")
    w = q.to_wire()
    s.sendall(struct.pack("!H", len(w)) + w)
    assert tcp_message(s).id == q.id
    # Closed after 30 seconds without a request.
    assert closed(s, 45)
    s.close()


def test_tcp_clients_quota(server_tcp1):
    server = server_tcp1
    q = dns.message.make_query("www.example.", "A")
    w = q.to_wire()
    first = tcp_connect(server)
    first.sendall(struct.pack("!H", len(w)) + w)
    assert tcp_message(first).id == q.id

    second = tcp_connect(server)
    assert closed(second, 10)
    second.close()
    assert until(lambda: "no more TCP clients: quota reached" in server.logtext(), 10)

    first.close()

    def later_served():
        try:
            s = tcp_connect(server)
            s.sendall(struct.pack("!H", len(w)) + w)
            s.settimeout(2)
            r = tcp_message(s)
            s.close()
            return r is not None and r.id == q.id
        except OSError:
            return False

    assert until(later_served, 20)
