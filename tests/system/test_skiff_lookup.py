"""The lightweight-resolver client's blocking calls against a small server
on loopback written from the protocol's layout: every operation round
trips, a server's error result comes back with no response, replies from
elsewhere are ignored, a reply that fills the receive storage is refused,
replies to other requests make the request go out a bounded number of
times, and a silent server times out. Each is judged by the call's result
and by the datagrams the server counted."""
import socket
import struct
import threading

import pytest

from skiff_model import (GABN, GNBA, GRBN, HEADER, NOOP, RESPONSE, TIMEOUT, TOOLARGE, driver,
                         read_packet, run_driver, write_packet)


class Server:
    """A UDP server on a free loopback port. handler(request, server)
    returns [(socket, bytes)] to send back to the requester."""

    def __init__(self, handler, family=socket.AF_INET):
        self.host = "127.0.0.1" if family == socket.AF_INET else "::1"
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((self.host, 0))
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.2)
        self.handler = handler
        self.received = []
        self.extra = []
        self.stopping = False
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def other(self, host=None, port=0):
        """Another socket to answer from."""
        s = socket.socket(self.sock.family, socket.SOCK_DGRAM)
        s.bind((host or self.host, port))
        self.extra.append(s)
        return s

    def loop(self):
        while not self.stopping:
            try:
                data, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received.append(data)
            for s, reply in self.handler(data, self):
                s.sendto(reply, peer)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join(10)
        self.sock.close()
        for s in self.extra:
            s.close()


def header(data):
    return HEADER.unpack(data[:28])


def reply(request, opcode, record, result=0, serial_delta=0):
    h = header(request)
    return write_packet(opcode, True, record, serial=(h[3] + serial_delta) & 0xFFFFFFFF, result=result)


def call(driver, tmp_path, server, *args, timeout=30):
    conf = tmp_path / "resolv.conf"
    conf.write_text(f"skiffserver {server.host}\n")
    out = run_driver(driver, "lookup", conf, server.port, timeout, *args).splitlines()
    assert out[0].startswith("result=")
    return int(out[0].split("=")[1]), (out[1] if len(out) > 1 else "")


GABN_RECORD = {"flags": 0, "realname": b"www.example.", "aliases": [b"alias.example.", b"a2."],
               "addrs": [(1, bytes([192, 0, 2, 1])), (2, bytes.fromhex("20010db8" + "00" * 11 + "01"))]}


def body(desc):
    """The body words of a model description (the header words dropped)."""
    return " ".join(w for w in desc.split() if w.split("=")[0] not in (
        "length", "version", "pktflags", "serial", "opcode", "result", "recvlength", "authtype",
        "authlength"))


def test_noop_echoes(driver, tmp_path):
    def echo(req, srv):
        result, desc = read_packet(req)
        assert result == 0 and header(req)[4] == NOOP
        data = req[30:]
        return [(srv.sock, reply(req, NOOP, {"data": data}))]

    with Server(echo) as srv:
        result, out = call(driver, tmp_path, srv, "noop", "00ff10203040")
    assert result == 0
    assert out == "serial=1 data=00ff10203040"
    assert len(srv.received) == 1


@pytest.mark.parametrize("family", [socket.AF_INET, socket.AF_INET6], ids=["ipv4", "ipv6"])
def test_get_addresses(driver, tmp_path, family):
    def answer(req, srv):
        return [(srv.sock, reply(req, GABN, GABN_RECORD))]

    with Server(answer, family) as srv:
        result, out = call(driver, tmp_path, srv, "gabn", "a", 3)
    assert result == 0
    assert out == body(read_packet(write_packet(GABN, True, GABN_RECORD))[1])
    # The request: 40 bytes, exactly what the model writes for it.
    (req,) = srv.received
    h = header(req)
    assert len(req) == 40
    assert req == write_packet(GABN, False, {"flags": 0, "addrtypes": 3, "name": b"a"}, serial=h[3])


def test_get_name(driver, tmp_path):
    record = {"flags": 0, "realname": b"host.example.", "aliases": [b"other.example."]}

    def answer(req, srv):
        result, desc = read_packet(req)
        assert result == 0
        assert "addr=2/16/" + "20010db8" + "00" * 11 + "07" in desc
        return [(srv.sock, reply(req, GNBA, record))]

    with Server(answer) as srv:
        result, out = call(driver, tmp_path, srv, "gnba", 2, "20010db8" + "00" * 11 + "07")
    assert result == 0
    assert out == body(read_packet(write_packet(GNBA, True, record))[1])


def test_get_rdata_with_signatures(driver, tmp_path):
    record = {"flags": 0, "rdclass": 1, "rdtype": 1, "ttl": 3600, "realname": b"www.example.",
              "rdatas": [bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2])], "sigs": [b"\x00\x01sig-bytes"]}

    def answer(req, srv):
        flags, rdclass, rdtype = struct.unpack(">IHH", req[28:36])
        assert (flags, rdclass, rdtype) == (0x80, 1, 1)
        return [(srv.sock, reply(req, GRBN, record))]

    with Server(answer) as srv:
        result, out = call(driver, tmp_path, srv, "grbn", "www.example.", 1, 1, 0x80)
    assert result == 0
    assert out == body(read_packet(write_packet(GRBN, True, record))[1])


def test_error_result_leaves_no_response(driver, tmp_path):
    def notfound(req, srv):
        h = header(req)
        return [(srv.sock, HEADER.pack(28, 0, RESPONSE, h[3], h[4], 3, 16384, 0, 0))]

    with Server(notfound) as srv:
        result, out = call(driver, tmp_path, srv, "gabn", "missing.example.", 1)
    assert (result, out) == (3, "")
    assert len(srv.received) == 1


def test_replies_from_elsewhere_are_ignored(driver, tmp_path):
    wrong = dict(GABN_RECORD, realname=b"wrong.")

    def answer(req, srv):
        other_port = srv.other()
        other_host = srv.other("127.0.0.2", srv.port)
        return [(other_port, reply(req, GABN, wrong)), (other_host, reply(req, GABN, wrong)),
                (srv.sock, reply(req, GABN, GABN_RECORD))]

    with Server(answer) as srv:
        result, out = call(driver, tmp_path, srv, "gabn", "a", 3)
    assert result == 0
    assert "realname=" + b"www.example.".hex() in out
    assert len(srv.received) == 1


def test_reply_filling_the_storage_is_too_large(driver, tmp_path):
    def huge(req, srv):
        r = bytearray(reply(req, GABN, GABN_RECORD))
        r += bytes(16384 - len(r))
        return [(srv.sock, bytes(r))]

    with Server(huge) as srv:
        result, out = call(driver, tmp_path, srv, "gabn", "a", 3)
    assert (result, out) == (TOOLARGE, "")


@pytest.mark.parametrize("stray", ["serial", "opcode"])
def test_stray_replies_resend_a_bounded_number_of_times(driver, tmp_path, stray):
    def answer(req, srv):
        if stray == "serial":
            return [(srv.sock, reply(req, GABN, GABN_RECORD, serial_delta=1))]
        return [(srv.sock, reply(req, GNBA, {"flags": 0, "realname": b"x", "aliases": []}))]

    with Server(answer) as srv:
        result, out = call(driver, tmp_path, srv, "gabn", "a", 3)
    assert (result, out) == (TIMEOUT, "")
    # The request and three resends, all alike.
    assert len(srv.received) == 4
    assert len(set(srv.received)) == 1


def test_silent_server_times_out(driver, tmp_path):
    with Server(lambda req, srv: []) as srv:
        result, out = call(driver, tmp_path, srv, "grbn", "www.example.", 1, 1, 0, timeout=1)
    assert (result, out) == (TIMEOUT, "")
    assert len(srv.received) == 1
