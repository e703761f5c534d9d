"""tarnsrv at start-up: an interface's TCP listener is up before its UDP
answers begin, so that a client whose first UDP answer comes truncated and
that asks again over TCP at once is answered, not refused."""
import socket

import dns.exception
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdataclass
import dns.rdatatype

from daemon_harness import Daemon, base_options, free_port
from waits import until

# More TXT data than fits into 512 bytes: the answer over UDP without EDNS
# is truncated, and the whole set comes only over TCP.
NTXT = 30
ZONE = ("$TTL 300\n@ SOA ns hostmaster 1 3600 600 86400 300\n@ NS ns\nns A 127.0.0.1\n"
        + "".join(f'big TXT "record {i:02d} {"x" * 40}"\n' for i in range(NTXT)))


def config(workdir, port):
    (workdir / "example.zone").write_text(ZONE)
    return (f"options {{ {base_options(workdir, port)} }};\n"
            'zone "example" { type master; file "example.zone"; };\n')


def first_udp_answer(daemon, query):
    """Asks over UDP as fast as answers may come, from the moment the
    process starts; the first answer, or None if the process ended or
    none came in time."""
    got = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.02)
        wire = query.to_wire()

        def answered():
            if daemon.proc.poll() is not None:
                return True
            s.sendto(wire, ("127.0.0.1", daemon.port))
            try:
                data = s.recv(65535)
            except (socket.timeout, ConnectionRefusedError):
                return False
            got.append(dns.message.from_wire(data))
            return True

        until(answered, 120, step=0)
    return got[0] if got else None


def ask_tcp(q, port):
    return dns.query.tcp(q, "127.0.0.1", port=port, timeout=10)


def test_tcp_answers_right_after_the_first_udp_answer(program, tmp_path):
    q = dns.message.make_query("big.example.", "TXT")
    # Each start is another chance for a UDP answer before the listener.
    for start in range(3):
        port = free_port()
        d = Daemon(program("tarnsrv"), tmp_path, config(tmp_path, port), port)
        d.start(wait=False)
        try:
            first = first_udp_answer(d, q)
            assert first is not None, d.text()
            # At once, as a resolver does on TC=1. The zone may still be
            # loading: what counts here is an answer, not a refusal.
            try:
                r = ask_tcp(q, port)
            except ConnectionRefusedError:
                raise AssertionError(f"start {start}: TCP refused after a UDP answer")
            assert r.id == q.id and r.flags & dns.flags.QR

            # Once the zone is in, UDP truncates and TCP has the whole set.
            def served():
                try:
                    u = dns.query.udp(q, "127.0.0.1", port=port, timeout=2)
                except dns.exception.Timeout:
                    return False
                return u.rcode() == dns.rcode.NOERROR and bool(u.flags & dns.flags.TC)

            assert until(served, 60), d.text()
            r = ask_tcp(q, port)
            assert r.rcode() == dns.rcode.NOERROR
            assert not r.flags & dns.flags.TC
            txt = r.find_rrset(r.answer, dns.name.from_text("big.example."), dns.rdataclass.IN,
                               dns.rdatatype.TXT)
            assert len(txt) == NTXT
        finally:
            assert d.stop() == 0
