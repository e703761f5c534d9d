"""Many recursive questions at once, each asked a single time: every one is
answered. A client that recurses hands its place on the listening socket to
a new client and retires once it has answered; its answer, sent while the
socket delivers other clients' questions, must leave before the client lets
go of it. The loopback hierarchy has a root and "test." on nsd and a
wildcard leaf zone on knotd, so that every name costs a question to the
leaf server."""
import select
import socket
import time

import dns.message
import dns.rcode

from daemon_harness import Daemon, free_port
from hierarchy import answering, port_on_all, root_zone, start_knot, start_nsd
from waits import until

ROOT_ADDR, TLD_ADDR, LEAF_ADDR = "127.0.0.21", "127.0.0.22", "127.0.0.23"

ROOT = root_zone(ROOT_ADDR, TLD_ADDR)

TLD = f"""$ORIGIN test.
$TTL 3600
@            IN SOA ns1.test. hostmaster.test. 1 1800 900 604800 300
@            IN NS  ns1.test.
ns1          IN A   {TLD_ADDR}
w            IN NS  ns.w
ns.w         IN A   {LEAF_ADDR}
"""

LEAF = f"""$ORIGIN w.test.
$TTL 600
@       IN SOA ns.w.test. hostmaster.w.test. 1 1800 900 604800 120
@       IN NS  ns
ns      IN A   {LEAF_ADDR}
*       IN A   192.0.2.7
"""

NAMES, WINDOW = 600, 120


def burst(port):
    """Asks NAMES distinct names, WINDOW outstanding at a time, each once;
    returns the names that got no NOERROR answer with the wildcard's
    address within the deadline."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.connect(("127.0.0.1", port))
    waiting = {}
    unanswered = set()
    next_name = 0
    deadline = time.monotonic() + 60
    while (next_name < NAMES or waiting) and time.monotonic() < deadline:
        while next_name < NAMES and len(waiting) < WINDOW:
            name = f"n{next_name}.w.test."
            q = dns.message.make_query(name, "A")
            q.id = next_name
            s.send(q.to_wire())
            waiting[q.id] = name
            unanswered.add(name)
            next_name += 1
        ready, _, _ = select.select([s], [], [], 5)
        if not ready:
            break  # nothing for 5 s: what is still waiting is lost
        r = dns.message.from_wire(s.recv(65535))
        name = waiting.pop(r.id, None)
        if (name is not None and r.rcode() == dns.rcode.NOERROR and r.answer
                and r.answer[0][0].to_text() == "192.0.2.7"):
            unanswered.discard(name)
    s.close()
    return sorted(unanswered)


def test_every_question_of_a_burst_is_answered_once_asked(program, tmp_path):
    port = port_on_all([ROOT_ADDR, TLD_ADDR, LEAF_ADDR])
    procs = [start_nsd(tmp_path, ROOT_ADDR, port, ".", ROOT),
             start_nsd(tmp_path, TLD_ADDR, port, "test.", TLD),
             start_knot(tmp_path, LEAF_ADDR, port, [("w.test.", LEAF)])]
    ours = None
    try:
        for addr, zone in ((ROOT_ADDR, "."), (TLD_ADDR, "test."), (LEAF_ADDR, "w.test.")):
            assert until(lambda: answering(addr, port, zone), 30), f"{zone} on {addr}"
        (tmp_path / "root.hint").write_text(
            f".  3600000 NS a.root.\na.root. 3600000 A {ROOT_ADDR}\n")
        qport = free_port()
        conf = (f'options {{ directory "{tmp_path}"; pid-file "{tmp_path}/tarnsrv.pid"; '
                f'session-keyfile "{tmp_path}/session.key"; '
                f'listen-on port {qport} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; '
                f'port {port}; recursion yes; allow-recursion {{ any; }}; '
                f'dnssec-validation no; }};\n'
                'zone "." { type hint; file "root.hint"; };\n')
        ours = Daemon(program("tarnsrv"), tmp_path, conf, qport, args=("-g", "-n", "4")).start()
        lost = burst(qport)
        assert not lost, f"{len(lost)} of {NAMES} unanswered, e.g. {lost[:5]}"
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=30)
        if ours is not None:
            assert ours.stop() == 0
