"""What the system tests share about the independent peers they start."""
import dns.message
import dns.query

import waits


def nsd_server(tmp, port, addr="127.0.0.1", verbosity=1):
    """The server and remote-control sections of an nsd.conf that serves
    addr@port and keeps its pid, state, zone list and log in tmp."""
    return f"""server:
    ip-address: {addr}@{port}
    port: {port}
    username: ""
    chroot: ""
    zonesdir: "{tmp}"
    pidfile: "{tmp}/nsd.pid"
    database: ""
    xfrdfile: "{tmp}/xfrd.state"
    xfrdir: "{tmp}"
    zonelistfile: "{tmp}/zone.list"
    logfile: "{tmp}/nsd.log"
    server-count: 1
    verbosity: {verbosity}
remote-control:
    control-enable: no
"""


def serial_of(port, zone="example.test."):
    """The serial in the first answer to a SOA question for zone on
    127.0.0.1@port, or None while nothing answers."""
    q = dns.message.make_query(zone, "SOA")
    try:
        r = dns.query.udp(q, "127.0.0.1", port=port, timeout=0.5)
    except Exception:  # noqa: BLE001 - not serving yet
        return None
    for rrset in r.answer:
        for rd in rrset:
            return rd.serial
    return None


def wait_serial(proc, port, serial, log, zone="example.test."):
    """Waits until the server on port serves the serial of zone; fails the
    test, with the server's log, if it exits first, or after 30 seconds."""
    def served():
        assert proc.poll() is None, f"server exited: {log.read_text() if log.exists() else ''}"
        return serial_of(port, zone) == serial
    assert waits.until(served, 30, 0.05), f"primary never served serial {serial}"
