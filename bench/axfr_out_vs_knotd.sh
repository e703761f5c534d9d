#!/bin/sh
# AXFR out of a generated zone of about one million records: tarnsrv as the
# primary, then knotd as the primary of the same zone file, in the same run,
# each read by the same small reader on a loopback port. The reader only
# reads the length-prefixed messages and adds up their answer counts, so the
# server is the limit; its own CPU time is reported beside the rates. Both
# servers are up at once and read in turn, five times each; the best run
# of each counts, and every run's time is printed. Each server's own CPU
# time over its five transfers (from /proc) gives records per CPU second
# beside it, which a loaded machine moves less than the wall time.
#
#   sh bench/axfr_out_vs_knotd.sh [bench build dir | path/to/tarnsrv] [records]
set -eu

. "$(dirname "$0")/lib/knotd_peer.sh"
knotd_bench_args axfr_out_vs_knotd "$@"

exec env PYTHONPATH="$BENCH_DIR" /usr/bin/python3 - "$BIN" "$KNOTD" "$N" <<'PY'
import os, resource, shutil, socket, struct, sys, tempfile, time

import dns.message

from knotd_peer import free_port, start_knotd, start_tarnsrv, wait_serial, write_zone

tarnsrv, knotd, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
tmp = tempfile.mkdtemp()

def wait_loaded(port, proc):
    wait_serial(port, proc, limit=900, step=0.05, what="server")
    # An answer over UDP does not mean the TCP listener is up yet: wait
    # (bounded) for a connection too.
    start = time.monotonic()
    while True:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except ConnectionRefusedError:
            if proc.poll() is not None or time.monotonic() - start > 30:
                raise SystemExit("server does not take TCP connections")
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

TICK = os.sysconf("SC_CLK_TCK")

def server_cpu(pid):
    """User and system CPU seconds the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK

def read_axfr(port, pid):
    """Seconds, records, messages, reader CPU seconds and server CPU
    seconds of one AXFR."""
    q = dns.message.make_query("bench.", "AXFR").to_wire()
    server0 = server_cpu(pid)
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
    server = server_cpu(pid) - server0
    if records != n + 1:
        raise SystemExit(f"{records} records, expected {n + 1}")
    return took, records, messages, cpu, server

RUNS = 5

write_zone(f"{tmp}/bench.zone", n)

# Both servers run side by side and are read in turn, so that a change of
# the machine's load during the run falls on both alike.
runs = {"tarnsrv": [], "knotd": []}
procs = []
try:
    ours = free_port()
    procs.append(start_tarnsrv(tarnsrv, f"{tmp}/ours", ours,
                               f'zone "bench" {{ type master; file "{tmp}/bench.zone"; }};\n'))
    wait_loaded(ours, procs[-1])
    theirs = free_port()
    procs.append(start_knotd(knotd, f"{tmp}/knot", theirs, "transfer",
                             f'    file: "{tmp}/bench.zone"\n    zonefile-sync: -1\n'))
    wait_loaded(theirs, procs[-1])
    for _ in range(RUNS):
        runs["tarnsrv"].append(read_axfr(ours, procs[0].pid))
        runs["knotd"].append(read_axfr(theirs, procs[1].pid))
finally:
    for p in procs:
        p.terminate()
        p.wait()
    shutil.rmtree(tmp, ignore_errors=True)

results = {name: min(r, key=lambda x: x[0]) for name, r in runs.items()}
# The servers' own CPU time over all runs: less moved by other work on a
# busy machine than the wall time, though a clock tick coarse per run.
percpu = {name: sum(x[1] for x in r) / max(sum(x[4] for x in r), 1e-9) for name, r in runs.items()}
for name, (took, records, messages, cpu, _) in results.items():
    print(f"{name:8s} {records} records in {messages} messages: {took:.2f} s, "
          f"{records / took:,.0f} records/s (reader CPU {cpu:.2f} s); runs: "
          + " ".join(f"{r[0]:.2f}" for r in runs[name])
          + f"; server CPU {sum(x[4] for x in runs[name]):.2f} s in all, "
          f"{percpu[name]:,.0f} records per CPU second")
ratio = (results["tarnsrv"][1] / results["tarnsrv"][0]) / (results["knotd"][1] / results["knotd"][0])
print(f"tarnsrv / knotd records per second: {ratio:.2f}")
print(f"tarnsrv / knotd records per server CPU second: {percpu['tarnsrv'] / percpu['knotd']:.2f}")
PY
