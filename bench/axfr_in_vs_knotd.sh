#!/bin/sh
# AXFR in of a generated zone of about one million records from a knotd
# primary on a loopback port: tarnsrv as the secondary, then a second knotd
# as the secondary of the same primary, in the same run. Each secondary is
# started with no copy of the zone and timed to its first answer of the
# primary's serial; peak resident memory read when it answers.
#
#   sh bench/axfr_in_vs_knotd.sh [bench build dir | path/to/tarnsrv] [records]
set -eu

. "$(dirname "$0")/lib/knotd_peer.sh"
knotd_bench_args axfr_in_vs_knotd "$@"

exec env PYTHONPATH="$BENCH_DIR" /usr/bin/python3 - "$BIN" "$KNOTD" "$N" <<'PY'
import shutil, sys, tempfile, time

from knotd_peer import SERIAL, free_port, soa_serial, start_knotd, start_tarnsrv, wait_serial, \
    write_zone

tarnsrv, knotd, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
tmp = tempfile.mkdtemp()

def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0

def wait_secondary(port, proc):
    return wait_serial(port, proc, limit=1800, step=0.005, what="secondary")

write_zone(f"{tmp}/primary.zone", n)
pport = free_port()
primary = start_knotd(knotd, f"{tmp}/primary", pport, "[transfer, notify]",
                      f'    file: "{tmp}/primary.zone"\n')
try:
    start = time.monotonic()
    while soa_serial(pport) != SERIAL:
        if primary.poll() is not None or time.monotonic() - start > 600:
            raise SystemExit("the knotd primary did not start")
        time.sleep(0.05)

    port = free_port()
    p = start_tarnsrv(tarnsrv, f"{tmp}/ours", port,
                      f'zone "bench" {{ type slave; masters {{ 127.0.0.1 port {pport}; }};\n'
                      f'\tfile "bench.db"; }};\n')
    try:
        ours = wait_secondary(port, p)
        ours_kib = peak_kib(p.pid)
    finally:
        p.terminate()
        p.wait()

    port = free_port()
    p = start_knotd(knotd, f"{tmp}/secondary", port, "[transfer, notify]", "    master: primary\n",
                    remotes=f"remote:\n  - id: primary\n    address: 127.0.0.1@{pport}\n")
    try:
        theirs = wait_secondary(port, p)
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
