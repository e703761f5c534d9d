#!/bin/sh
# AXFR in of a generated zone of about one million records from a knotd
# primary on a loopback port: tarnsrv as the secondary, then a second knotd
# as the secondary of the same primary, in the same run. Each secondary is
# started with no copy of the zone and timed to its first answer of the
# primary's serial; peak resident memory read when it answers.
#
#   sh bench/axfr_in_vs_knotd.sh [bench build dir | path/to/tarnsrv] [records]
set -eu

BIN=${1:-build/bench}
[ -d "$BIN" ] && BIN=$BIN/bin/tarnsrv/tarnsrv
N=${2:-1000000}
if [ ! -x "$BIN" ]; then
    echo "axfr_in_vs_knotd: $BIN is not built (run make bench)" >&2
    exit 1
fi
KNOTD=$(command -v knotd || echo /usr/sbin/knotd)
[ -x "$KNOTD" ] || { echo "axfr_in_vs_knotd: no knotd" >&2; exit 1; }

exec /usr/bin/python3 - "$BIN" "$KNOTD" "$N" <<'PY'
import os, shutil, socket, subprocess, sys, tempfile, time

import dns.message, dns.query, dns.rdatatype

tarnsrv, knotd, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
tmp = tempfile.mkdtemp()
SERIAL = 2026122701

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def soa_serial(port, timeout=0.2):
    # The serial of an authoritative SOA answer for bench., or None.
    q = dns.message.make_query("bench.", "SOA")
    try:
        r = dns.query.udp(q, "127.0.0.1", port=port, timeout=timeout)
    except Exception:  # not answering yet
        return None
    for rrset in r.answer:
        if rrset.rdtype == dns.rdatatype.SOA:
            return rrset[0].serial
    return None

def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0

def wait_serial(port, proc, limit=1800):
    start = time.monotonic()
    while soa_serial(port) != SERIAL:
        if proc.poll() is not None:
            raise SystemExit("secondary exited")
        if time.monotonic() - start > limit:
            raise SystemExit("secondary did not get the zone")
        time.sleep(0.005)
    return time.monotonic() - start

with open(f"{tmp}/bench.zone", "w") as f:
    f.write(f"$ORIGIN bench.\n$TTL 3600\n@ SOA ns.bench. h.bench. {SERIAL} 3600 600 86400 300\n"
            "@ NS ns.bench.\nns A 127.0.0.1\n")
    for i in range(n - 3):
        f.write(f"h{i} A 10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}\n")

def knot_conf(name, port, extra_zone):
    d = f"{tmp}/{name}"
    os.makedirs(f"{d}/db")
    with open(f"{d}/knot.conf", "w") as f:
        f.write(f'server:\n    rundir: "{d}"\n    listen: 127.0.0.1@{port}\n'
                f'database:\n    storage: "{d}/db"\n'
                f'remote:\n  - id: primary\n    address: 127.0.0.1@{pport}\n'
                f'acl:\n  - id: all\n    address: 127.0.0.1\n    action: [transfer, notify]\n'
                f'zone:\n  - domain: bench\n    storage: "{d}"\n    acl: [all]\n{extra_zone}')
    return f"{d}/knot.conf"

pport = free_port()
shutil.copy(f"{tmp}/bench.zone", f"{tmp}/primary.zone")
pconf = knot_conf("primary", pport, f'    file: "{tmp}/primary.zone"\n')
primary = subprocess.Popen([knotd, "-c", pconf], stdout=open(f"{tmp}/primary.log", "w"),
                           stderr=subprocess.STDOUT)
try:
    start = time.monotonic()
    while soa_serial(pport) != SERIAL:
        if primary.poll() is not None or time.monotonic() - start > 600:
            raise SystemExit("the knotd primary did not start")
        time.sleep(0.05)

    port = free_port()
    os.makedirs(f"{tmp}/ours")
    with open(f"{tmp}/ours/tarnsrv.conf", "w") as f:
        f.write(f'options {{ directory "{tmp}/ours"; pid-file none; session-keyfile none;\n'
                f'\tlisten-on {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; recursion no;\n'
                f'\tnotify no; }};\n'
                f'zone "bench" {{ type slave; masters {{ 127.0.0.1 port {pport}; }};\n'
                f'\tfile "bench.db"; }};\n')
    p = subprocess.Popen([tarnsrv, "-g", "-c", f"{tmp}/ours/tarnsrv.conf", "-p", str(port)],
                         stdout=open(f"{tmp}/ours/tarnsrv.log", "w"), stderr=subprocess.STDOUT)
    try:
        ours = wait_serial(port, p)
        ours_kib = peak_kib(p.pid)
    finally:
        p.terminate()
        p.wait()

    port = free_port()
    sconf = knot_conf("secondary", port, "    master: primary\n")
    p = subprocess.Popen([knotd, "-c", sconf], stdout=open(f"{tmp}/secondary.log", "w"),
                         stderr=subprocess.STDOUT)
    try:
        theirs = wait_serial(port, p)
        theirs_kib = peak_kib(p.pid)
    finally:
        p.terminate()
        p.wait()
finally:
    primary.terminate()
    primary.wait()

print(f"records          {n}")
print(f"tarnsrv          {n / ours:,.0f} records/s ({ours:.2f} s), peak {ours_kib / 1024:.0f} MiB")
print(f"knotd            {n / theirs:,.0f} records/s ({theirs:.2f} s), peak {theirs_kib / 1024:.0f} MiB")
print(f"ratio ours/peer  {theirs / ours:.2f} (target at least 1)")
shutil.rmtree(tmp)
PY
