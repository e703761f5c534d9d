"""What the benchmarks of tarnsrv beside knotd share (knotd_peer.sh puts
this folder on the path): the generated zone "bench." of a given number of
records, free loopback ports, the SOA serial a server answers, and the
two servers started on a loopback port in a directory of their own."""
import os
import socket
import subprocess
import time

import dns.message
import dns.query
import dns.rdatatype

SERIAL = 2026122701


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_zone(path, n):
    """n records: SOA, NS, the server's A and n - 3 generated A records."""
    with open(path, "w") as f:
        f.write(f"$ORIGIN bench.\n$TTL 3600\n@ SOA ns.bench. h.bench. {SERIAL} 3600 600 86400 300\n"
                "@ NS ns.bench.\nns A 127.0.0.1\n")
        for i in range(n - 3):
            f.write(f"h{i} A 10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}\n")


def soa_serial(port, timeout=0.2):
    """The serial of an authoritative SOA answer for bench., or None."""
    q = dns.message.make_query("bench.", "SOA")
    try:
        r = dns.query.udp(q, "127.0.0.1", port=port, timeout=timeout)
    except Exception:  # not answering yet
        return None
    for rrset in r.answer:
        if rrset.rdtype == dns.rdatatype.SOA:
            return rrset[0].serial
    return None


def wait_serial(port, proc, limit, step, what):
    """Seconds until the server on port answers SERIAL; ends the run when
    proc exits or `limit` seconds pass first."""
    start = time.monotonic()
    while soa_serial(port) != SERIAL:
        if proc.poll() is not None:
            raise SystemExit(f"{what} exited")
        if time.monotonic() - start > limit:
            raise SystemExit(f"{what} did not get the zone")
        time.sleep(step)
    return time.monotonic() - start


def start_tarnsrv(tarnsrv, d, port, zone):
    """tarnsrv in the foreground in d (made here), authoritative only, with
    the zone statement given."""
    os.makedirs(d)
    with open(f"{d}/tarnsrv.conf", "w") as f:
        f.write(f'options {{ directory "{d}"; pid-file none; session-keyfile none;\n'
                f'\tlisten-on {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; recursion no;\n'
                f'\tnotify no; }};\n' + zone)
    return subprocess.Popen([tarnsrv, "-g", "-c", f"{d}/tarnsrv.conf", "-p", str(port)],
                            stdout=open(f"{d}/tarnsrv.log", "w"), stderr=subprocess.STDOUT)


def start_knotd(knotd, d, port, actions, zone, remotes=""):
    """knotd in d (made here) serving the zone bench with the zone lines
    given, to 127.0.0.1 for the acl actions given."""
    os.makedirs(f"{d}/db")
    with open(f"{d}/knot.conf", "w") as f:
        f.write(f'server:\n    rundir: "{d}"\n    listen: 127.0.0.1@{port}\n'
                f'database:\n    storage: "{d}/db"\n{remotes}'
                f'acl:\n  - id: all\n    address: 127.0.0.1\n    action: {actions}\n'
                f'zone:\n  - domain: bench\n    storage: "{d}"\n    acl: [all]\n{zone}')
    return subprocess.Popen([knotd, "-c", f"{d}/knot.conf"], stdout=open(f"{d}/knot.log", "w"),
                            stderr=subprocess.STDOUT)
