"""An interrupt while a lookup is in flight (a UDP query waiting for its
time-out, an AXFR between two messages): the event loop ends, the lookup is
cancelled with its sockets and freed (the engine checks at tear-down that
nothing is left), and quarry exits with the status it had so far without
printing an end it never saw."""
import os
import signal
import subprocess
import threading

import dns.flags
import dns.message
import dns.rrset
import pytest

from lookup_peers import Scripted, free_port, tool


def first_axfr_message(q):
    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA
    r.answer.append(dns.rrset.from_text("zone.example.", 300, "IN", "SOA",
                                        "ns.zone.example. h.zone.example. 5 1 1 1 1"))
    r.answer.append(dns.rrset.from_text("a.zone.example.", 300, "IN", "A", "192.0.2.1"))
    return r


@pytest.mark.parametrize("case,args", [
    # Long enough that only the interrupt can end the wait.
    ("udp", ["+time=60", "+tries=1"]),
    ("axfr", ["AXFR", "+time=60"]),
])
def test_interrupt_ends_a_lookup_in_flight_cleanly(case, args):
    in_flight = threading.Event()
    release = threading.Event()

    def udp(q, w, i):
        in_flight.set()  # and never answer
        return []

    def tcp(q, w, i):
        yield first_axfr_message(q)
        # Resumed once the first message has been sent: the rest is held back.
        in_flight.set()
        release.wait(60)

    port = free_port()
    server = Scripted(("127.0.0.1",), port, udp=udp, tcp=tcp)
    proc = subprocess.Popen([tool("quarry"), "@127.0.0.1", "-p", str(port), "zone.example.",
                             *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, TZ="UTC", HOME="/nonexistent"))
    try:
        assert in_flight.wait(30), "the query never reached the server"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        release.set()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        server.close()

    assert "AddressSanitizer" not in err and "runtime error" not in err, err
    assert "assertion" not in err.lower() and "INSIST" not in err, err
    assert proc.returncode == 0, (proc.returncode, out, err)
    assert [e[0] for e in server.log] == [case if case == "udp" else "tcp"]
    for never in (";; XFR size", "; Transfer failed", "connection timed out", ";; MSG SIZE"):
        assert never not in out, out
