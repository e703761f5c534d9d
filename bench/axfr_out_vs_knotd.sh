#!/bin/sh
# AXFR out of a generated zone of about one million records: tarnsrv as the
# primary, then knotd as the primary of the same zone file, in the same run,
# each read by the same small reader on a loopback port. The reader only
# reads the length-prefixed messages and adds up their answer counts, so the
# server is the limit; its own CPU time is reported beside the rates. Both
# servers are up at once and read in turn, five times each; the best run
# of each counts, and every run's time is printed.
#
#   sh bench/axfr_out_vs_knotd.sh [bench build dir | path/to/tarnsrv] [records]
set -eu

BIN=${1:-build/bench}
[ -d "$BIN" ] && BIN=$BIN/bin/tarnsrv/tarnsrv
N=${2:-1000000}
if [ ! -x "$BIN" ]; then
    echo "axfr_out_vs_knotd: $BIN is not built (run make bench)" >&2
    exit 1
fi
KNOTD=$(command -v knotd || echo /usr/sbin/knotd)
[ -x "$KNOTD" ] || { echo "axfr_out_vs_knotd: no knotd" >&2; exit 1; }

exec /usr/bin/python3 - "$BIN" "$KNOTD" "$N" <<'PY'
import os, resource, shutil, socket, struct, subprocess, sys, tempfile, time

import dns.message, dns.query, dns.rdatatype

tarnsrv, knotd, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
tmp = tempfile.mkdtemp()
SERIAL = 2026122701

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def soa_serial(port):
    try:
        r = dns.query.udp(dns.message.make_query("bench.", "SOA"), "127.0.0.1", port=port,
                          timeout=0.2)
    except Exception:  # not answering yet
        return None
    for rrset in r.answer:
        if rrset.rdtype == dns.rdatatype.SOA:
            return rrset[0].serial
    return None

def wait_serial(port, proc, limit=900):
    start = time.monotonic()
    while soa_serial(port) != SERIAL:
        if proc.poll() is not None:
            raise SystemExit("server exited")
        if time.monotonic() - start > limit:
            raise SystemExit("server did not load the zone")
        time.sleep(0.05)

def recv_exactly(s, k):
    parts, got = [], 0
    while got < k:
        b = s.recv(min(k - got, 1 << 20))
        if not b:
            raise SystemExit("connection closed mid-transfer")
        parts.append(b)
        got += len(b)
    return b"".join(parts)

def read_axfr(port):
    """Seconds, records, messages and reader CPU seconds of one AXFR."""
    q = dns.message.make_query("bench.", "AXFR").to_wire()
    cpu0 = resource.getrusage(resource.RUSAGE_SELF)
    start = time.monotonic()
    records = messages = 0
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.sendall(struct.pack("!H", len(q)) + q)
        # n - 3 generated records plus SOA, NS and ns A, the SOA once more
        while records < n + 1:
            length = struct.unpack("!H", recv_exactly(s, 2))[0]
            msg = recv_exactly(s, length)
            if msg[3] & 0x0f:
                raise SystemExit(f"rcode {msg[3] & 0x0f}")
            records += struct.unpack("!H", msg[6:8])[0]
            messages += 1
    took = time.monotonic() - start
    cpu1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (cpu1.ru_utime - cpu0.ru_utime) + (cpu1.ru_stime - cpu0.ru_stime)
    if records != n + 1:
        raise SystemExit(f"{records} records, expected {n + 1}")
    return took, records, messages, cpu

RUNS = 5

with open(f"{tmp}/bench.zone", "w") as f:
    f.write(f"$ORIGIN bench.\n$TTL 3600\n@ SOA ns.bench. h.bench. {SERIAL} 3600 600 86400 300\n"
            "@ NS ns.bench.\nns A 127.0.0.1\n")
    for i in range(n - 3):
        f.write(f"h{i} A 10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}\n")

# Both servers run side by side and are read in turn, so that a change of
# the machine's load during the run falls on both alike.
runs = {"tarnsrv": [], "knotd": []}
procs = []
try:
    ours = free_port()
    os.makedirs(f"{tmp}/ours")
    with open(f"{tmp}/ours/tarnsrv.conf", "w") as f:
        f.write(f'options {{ directory "{tmp}/ours"; pid-file none; session-keyfile none;\n'
                f'\tlisten-on {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; recursion no;\n'
                f'\tnotify no; }};\n'
                f'zone "bench" {{ type master; file "{tmp}/bench.zone"; }};\n')
    p = subprocess.Popen([tarnsrv, "-g", "-c", f"{tmp}/ours/tarnsrv.conf", "-p", str(ours)],
                         stdout=open(f"{tmp}/ours/tarnsrv.log", "w"), stderr=subprocess.STDOUT)
    procs.append(p)
    wait_serial(ours, p)

    theirs = free_port()
    d = f"{tmp}/knot"
    os.makedirs(f"{d}/db")
    with open(f"{d}/knot.conf", "w") as f:
        f.write(f'server:\n    rundir: "{d}"\n    listen: 127.0.0.1@{theirs}\n'
                f'database:\n    storage: "{d}/db"\n'
                f'acl:\n  - id: all\n    address: 127.0.0.1\n    action: transfer\n'
                f'zone:\n  - domain: bench\n    file: "{tmp}/bench.zone"\n'
                f'    storage: "{d}"\n    zonefile-sync: -1\n    acl: [all]\n')
    p = subprocess.Popen([knotd, "-c", f"{d}/knot.conf"], stdout=open(f"{d}/knot.log", "w"),
                         stderr=subprocess.STDOUT)
    procs.append(p)
    wait_serial(theirs, p)

    for _ in range(RUNS):
        runs["tarnsrv"].append(read_axfr(ours))
        runs["knotd"].append(read_axfr(theirs))
finally:
    for p in procs:
        p.terminate()
        p.wait()
    shutil.rmtree(tmp, ignore_errors=True)

results = {name: min(r, key=lambda x: x[0]) for name, r in runs.items()}
for name, (took, records, messages, cpu) in results.items():
    print(f"{name:8s} {records} records in {messages} messages: {took:.2f} s, "
          f"{records / took:,.0f} records/s (reader CPU {cpu:.2f} s); runs: "
          + " ".join(f"{r[0]:.2f}" for r in runs[name]))
ratio = (results["tarnsrv"][1] / results["tarnsrv"][0]) / (results["knotd"][1] / results["knotd"][0])
print(f"tarnsrv / knotd records per second: {ratio:.2f}")
PY
