"""The transfers-out quota with "transfers-out 1": a reader that stops
reading holds the one unit, and meanwhile a second allowed transfer gets
SERVFAIL, while refused, misplaced and malformed requests are still answered
with their own codes (they never take a unit). Once the stalled reader goes
away the unit comes back and transfers work again; one still stalled when
the daemon stops is abandoned cleanly."""
import os
import socket
import struct

import dns.exception
import dns.message
import dns.query
import dns.rcode
import dns.rrset
import pytest

from conftest import build_dir
from daemon_harness import Daemon, base_options, free_port
from waits import until

# Far more than the kernel buffers of a loopback connection hold.
NAMES = 40000


def zone(origin, names):
    lines = [f"$ORIGIN {origin}", "$TTL 300", "@ SOA ns1 hostmaster 1 3600 600 86400 300",
             "@ NS ns1", "ns1 A 192.0.2.1"]
    lines += [f"h{i} TXT \"{'y' * 250}\"" for i in range(names)]
    return "\n".join(lines) + "\n"


def rcode_of(port, q, tcp=True):
    send = dns.query.tcp if tcp else dns.query.udp
    return dns.rcode.to_text(send(q, "127.0.0.1", port=port, timeout=10).rcode())


def stall(port, wire):
    """A connection that asks for `wire`'s transfer and never reads."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(struct.pack("!H", len(wire)) + wire)
    return s


def test_stalled_reader_holds_the_only_unit(tmp_path):
    tarnsrv = build_dir() / "bin" / "tarnsrv" / "tarnsrv"
    assert os.access(tarnsrv, os.X_OK)
    (tmp_path / "big.zone").write_text(zone("big.test.", NAMES))
    (tmp_path / "small.zone").write_text(zone("small.test.", 3))
    (tmp_path / "closed.zone").write_text(zone("closed.test.", 3))
    port = free_port()
    conf = f"""options {{ {base_options(tmp_path, port)} notify no; transfers-out 1; }};
zone "big.test" {{ type master; file "big.zone"; }};
zone "small.test" {{ type master; file "small.zone"; }};
zone "closed.test" {{ type master; file "closed.zone"; allow-transfer {{ none; }}; }};
"""
    d = Daemon(tarnsrv, tmp_path, conf, port).start()
    try:
        wire = dns.message.make_query("big.test.", "AXFR").to_wire()
        stalled = stall(port, wire)
        assert until(lambda: "'big.test/IN': AXFR started" in d.text(), 30), d.text()

        ixfr_no_soa = dns.message.make_query("small.test.", "IXFR")
        cases = [
            (dns.message.make_query("closed.test.", "AXFR"), True, "REFUSED"),
            (dns.message.make_query("small.test.", "AXFR"), False, "FORMERR"),
            (dns.message.make_query("h1.small.test.", "AXFR"), True, "NOTAUTH"),
            (ixfr_no_soa, True, "FORMERR"),
            (dns.message.make_query("small.test.", "AXFR"), True, "SERVFAIL"),
        ]
        for q, tcp, want in cases:
            assert rcode_of(port, q, tcp) == want, (q.question, d.text()[-2000:])
        assert "AXFR request denied: quota reached" in d.text()
        assert "'big.test/IN': AXFR ended" not in d.text()

        # The unit comes back when the stalled transfer fails.
        stalled.close()

        def works():
            try:
                return rcode_of(port, dns.message.make_query("small.test.", "AXFR")) == "NOERROR"
            except Exception:  # noqa: BLE001 - SERVFAIL makes dnspython raise nothing; others retry
                return False
        assert until(works, 60, 0.05), d.text()[-2000:]
        # A transfer's unit goes back just after its last message has left,
        # so the client may have it all while the unit is still held: a
        # request that reaches the daemon then is denied, and is asked again.
        recs = []

        def transfers():
            try:
                recs[:] = [r for m in dns.query.xfr("127.0.0.1", "small.test.", port=port,
                                                    timeout=10) for r in m.answer]
                return True
            except dns.exception.DNSException:
                return False
        assert until(transfers, 60, 0.05), d.text()[-2000:]
        assert len(recs) >= 3

        # A transfer still stalled when the daemon stops is abandoned
        # cleanly: the stop below checks the exit status and the output.
        # Denied while the last transfer's unit was on its way back, the
        # stalled request is sent again on a new connection.
        denials = [d.text().count("quota reached")]
        stalled = stall(port, wire)

        def stalled_again():
            nonlocal stalled
            text = d.text()
            if text.count("'big.test/IN': AXFR started") == 2:
                return True
            if text.count("quota reached") > denials[0]:
                denials[0] = text.count("quota reached")
                stalled.close()
                stalled = stall(port, wire)
            return False
        assert until(stalled_again, 30), d.text()
    finally:
        assert d.stop() == 0
        stalled.close()
