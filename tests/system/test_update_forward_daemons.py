"""Updates forwarded by a tarnsrv secondary to its primary. A second tarnsrv
is the primary: an update sent to the secondary changes it and the answer
comes back with the client's own id. With the primary down the client gets
SERVFAIL. A hand-made primary whose answer is larger than the client's UDP
size shows that the client gets the header and question with TC, and the
whole answer when it asks again over TCP."""
import socket
import struct
import threading

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rrset
import dns.update
import pytest

from conftest import build_dir
from daemon_harness import Daemon, base_options, free_port
from waits import until

TARNSRV = build_dir() / "bin" / "tarnsrv" / "tarnsrv"


def zone_text(origin):
    return f"""$ORIGIN {origin}
$TTL 300
@ SOA ns1 hostmaster 1 3600 600 86400 300
@ NS ns1
ns1 A 192.0.2.1
"""


class BigPrimary:
    """Answers every message, over UDP and TCP, with its reply padded by
    TXT records to about 2 KB (SOA queries of the secondary's refresh
    too: the zone never loads, which forwarding does not need)."""

    def __init__(self):
        self.port = free_port()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", self.port))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", self.port))
        self.tcp.listen(8)
        self.updates = 0
        self.running = True
        for target in (self.serve_udp, self.serve_tcp):
            threading.Thread(target=target, daemon=True).start()

    def answer(self, wire):
        q = dns.message.from_wire(wire)
        if q.opcode() == dns.opcode.UPDATE:
            self.updates += 1
        r = dns.message.make_response(q)
        r.additional.append(dns.rrset.from_text(
            "pad.big.test.", 0, "IN", "TXT", *[f'"{i:03d}{"p" * 40}"' for i in range(45)]))
        return r.to_wire()

    def serve_udp(self):
        while self.running:
            try:
                wire, peer = self.udp.recvfrom(65535)
                self.udp.sendto(self.answer(wire), peer)
            except Exception:  # noqa: BLE001 - closed at the end, or garbage
                if not self.running:
                    return

    def serve_tcp(self):
        while self.running:
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                return
            with conn:
                try:
                    n = struct.unpack("!H", conn.recv(2, socket.MSG_WAITALL))[0]
                    out = self.answer(conn.recv(n, socket.MSG_WAITALL))
                    conn.sendall(struct.pack("!H", len(out)) + out)
                except Exception:  # noqa: BLE001 - a peer that went away
                    pass

    def close(self):
        self.running = False
        self.udp.close()
        self.tcp.close()


@pytest.fixture(scope="module")
def daemons(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("fwd")
    big = BigPrimary()
    pport, sport, dead = free_port(), free_port(), free_port()
    (tmp / "p").mkdir()
    (tmp / "s").mkdir()
    (tmp / "p" / "fwd.zone").write_text(zone_text("fwd.test."))
    primary = Daemon(TARNSRV, tmp / "p", f"""options {{ {base_options(tmp / 'p', pport)} notify no; }};
zone "fwd.test" {{ type master; file "fwd.zone"; allow-update {{ 127.0.0.1; }}; }};
""", pport).start()
    secondary = Daemon(TARNSRV, tmp / "s", f"""options {{ {base_options(tmp / 's', sport)} notify no; }};
zone "fwd.test" {{ type slave; file "fwd.bk"; masters {{ 127.0.0.1 port {pport}; }};
                  allow-update-forwarding {{ any; }}; }};
zone "down.test" {{ type slave; file "down.bk"; masters {{ 127.0.0.1 port {dead}; }};
                   allow-update-forwarding {{ any; }}; }};
zone "big.test" {{ type slave; file "big.bk"; masters {{ 127.0.0.1 port {big.port}; }};
                  allow-update-forwarding {{ any; }}; }};
""", sport).start()
    assert until(lambda: soa(sport, "fwd.test.") is not None, 60), secondary.text()
    yield primary, secondary, big
    try:
        assert secondary.stop() == 0
        assert primary.stop() == 0
    finally:
        big.close()


def soa(port, zone):
    try:
        r = dns.query.udp(dns.message.make_query(zone, "SOA"), "127.0.0.1", port=port,
                          timeout=1)
    except Exception:  # noqa: BLE001 - not answering yet
        return None
    return r.answer[0][0].serial if r.rcode() == dns.rcode.NOERROR and r.answer else None


def update(zone, name):
    u = dns.update.UpdateMessage(zone)
    u.add(name, 300, "A", "192.0.2.99")
    return u


def forwarding_wired(secondary):
    """Whether this build hands updates for secondary zones to forwarding
    at all: update processing decides that, and until it is built every
    update is answered NOTIMP without being forwarded."""
    r = dns.query.tcp(update("down.test.", "probe.down.test."), "127.0.0.1",
                      port=secondary.port, timeout=60)
    return r.rcode() != dns.rcode.NOTIMP


@pytest.fixture
def wired(daemons):
    if not forwarding_wired(daemons[1]):
        pytest.skip("update processing does not hand updates to forwarding in this build yet")
    return daemons


def test_update_reaches_the_primary_and_answer_keeps_our_id(wired):
    primary, secondary, _ = wired
    u = update("fwd.test.", "new.fwd.test.")
    u.id = 0x4242
    r = dns.query.udp(u, "127.0.0.1", port=secondary.port, timeout=60)
    assert r.id == 0x4242 and r.rcode() == dns.rcode.NOERROR, r
    a = dns.query.udp(dns.message.make_query("new.fwd.test.", "A"), "127.0.0.1",
                      port=primary.port, timeout=5)
    assert a.answer and a.answer[0][0].address == "192.0.2.99"
    assert soa(primary.port, "fwd.test.") == 2


def test_primary_down_gives_servfail(wired):
    _, secondary, _ = wired
    r = dns.query.tcp(update("down.test.", "x.down.test."), "127.0.0.1", port=secondary.port,
                      timeout=60)
    assert r.rcode() == dns.rcode.SERVFAIL


def test_oversized_answer_gets_tc_then_whole_over_tcp(wired):
    _, secondary, big = wired
    u = update("big.test.", "x.big.test.")
    r = dns.query.udp(u, "127.0.0.1", port=secondary.port, timeout=60, ignore_trailing=True)
    assert r.id == u.id and r.flags & dns.flags.TC, r
    assert not r.additional and [q.name.to_text() for q in r.question] == ["big.test."]
    r = dns.query.tcp(u, "127.0.0.1", port=secondary.port, timeout=60)
    assert r.id == u.id and not r.flags & dns.flags.TC
    # dnspython keeps each record of an UPDATE answer in a set of its own
    assert sum(len(rrset) for rrset in r.additional) == 45
    assert big.updates >= 2
