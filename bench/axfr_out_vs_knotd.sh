#!/bin/sh
# AXFR out of a generated zone of about one million records: tarnsrv as the
# primary, then knotd as the primary of the same zone file, in the same run,
# each read by the same small reader on a loopback port. The reader only
# reads the length-prefixed messages and adds up their answer counts, so the
# server is the limit; its own CPU time is reported beside the rates. Each
# server is read three times; the best run counts.
#
#   sh bench/axfr_out_vs_knotd.sh [bench build dir | path/to/tarnsrv] [records]
set -eu

. "$(dirname "$0")/lib/knotd_peer.sh"
knotd_bench_args axfr_out_vs_knotd "$@"

exec env PYTHONPATH="$BENCH_DIR" /usr/bin/python3 - "$BIN" "$KNOTD" "$N" <<'PY'
import resource, shutil, socket, struct, sys, tempfile, time

import dns.message

from knotd_peer import free_port, start_knotd, start_tarnsrv, wait_serial, write_zone

tarnsrv, knotd, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
tmp = tempfile.mkdtemp()

def wait_loaded(port, proc):
    wait_serial(port, proc, limit=900, step=0.05, what="server")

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

def best_of(port, runs=3):
    return min((read_axfr(port) for _ in range(runs)), key=lambda r: r[0])

write_zone(f"{tmp}/bench.zone", n)

results = {}
try:
    port = free_port()
    p = start_tarnsrv(tarnsrv, f"{tmp}/ours", port,
                      f'zone "bench" {{ type master; file "{tmp}/bench.zone"; }};\n')
    try:
        wait_loaded(port, p)
        results["tarnsrv"] = best_of(port)
    finally:
        p.terminate()
        p.wait()

    port = free_port()
    p = start_knotd(knotd, f"{tmp}/knot", port, "transfer",
                    f'    file: "{tmp}/bench.zone"\n    zonefile-sync: -1\n')
    try:
        wait_loaded(port, p)
        results["knotd"] = best_of(port)
    finally:
        p.terminate()
        p.wait()
finally:
    shutil.rmtree(tmp, ignore_errors=True)

for name, (took, records, messages, cpu) in results.items():
    print(f"{name:8s} {records} records in {messages} messages: {took:.2f} s, "
          f"{records / took:,.0f} records/s (reader CPU {cpu:.2f} s)")
ratio = (results["tarnsrv"][1] / results["tarnsrv"][0]) / (results["knotd"][1] / results["knotd"][0])
print(f"tarnsrv / knotd records per second: {ratio:.2f}")
PY
