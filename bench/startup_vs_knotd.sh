#!/bin/sh
# Start-up of many small zones to the answer of the last one: tarnsrv next
# to knotd on the same files, in the same run; then the longest pause in
# tarnsrv's answers while a reload changes one zone, read against our own
# start-up.
#
#   sh bench/startup_vs_knotd.sh [bench build dir | path/to/tarnsrv] [zones]
set -eu

KNOTD_BENCH_COUNT=10000
. "$(dirname "$0")/lib/knotd_peer.sh"
knotd_bench_args startup_vs_knotd "$@"

exec env PYTHONPATH="$BENCH_DIR" /usr/bin/python3 - "$BIN" "$KNOTD" "$N" <<'PY'
import os, signal, socket, struct, subprocess, sys, tempfile, threading, time

from knotd_peer import free_port

tarnsrv, knotd, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
tmp = tempfile.mkdtemp()

def query_soa(port, name, timeout=0.2):
    # A bare SOA query; True when an answer with our id comes back.
    qid = os.getpid() & 0xffff
    wire = struct.pack(">HHHHHH", qid, 0, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        wire += bytes([len(label)]) + label.encode()
    wire += b"\0" + struct.pack(">HH", 6, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(wire, ("127.0.0.1", port))
        try:
            data = s.recv(4096)
        except OSError:
            return False
    return len(data) >= 12 and struct.unpack(">H", data[:2])[0] == qid and data[3] & 0xf == 0

def zone_text(i, serial=1):
    return (f"$TTL 3600\n@ SOA ns.z{i}.bench. h.z{i}.bench. {serial} 3600 600 86400 300\n"
            f"@ NS ns\nns A 127.0.0.1\nwww A 10.{(i >> 8) & 255}.{i & 255}.1\n")

os.mkdir(f"{tmp}/zones")
for i in range(n):
    with open(f"{tmp}/zones/z{i}.db", "w") as f:
        f.write(zone_text(i))

def wait_last(port, proc):
    start = time.monotonic()
    while not query_soa(port, f"z{n - 1}.bench"):
        if proc.poll() is not None or time.monotonic() - start > 600:
            raise SystemExit("server did not come up")
    return time.monotonic() - start

def run_tarnsrv():
    port = free_port()
    conf = f"{tmp}/tarnsrv.conf"
    with open(conf, "w") as f:
        f.write(f'options {{ directory "{tmp}"; pid-file none; session-keyfile none;\n'
                f'\tlisten-on {{ 127.0.0.1; }}; listen-on-v6 {{ none; }}; recursion no; }};\n')
        for i in range(n):
            f.write(f'zone "z{i}.bench" {{ type master; file "zones/z{i}.db"; }};\n')
    t0 = time.monotonic()
    p = subprocess.Popen([tarnsrv, "-g", "-c", conf, "-p", str(port)],
                         stdout=open(f"{tmp}/tarnsrv.log", "w"), stderr=subprocess.STDOUT)
    try:
        wait_last(port, p)
        start = time.monotonic() - t0
        # The longest gap between answers to one name while a reload
        # changes another zone.
        gaps, stop = [0.0], threading.Event()
        def ask():
            last = time.monotonic()
            while not stop.is_set():
                if query_soa(port, "z0.bench", timeout=5):
                    now = time.monotonic()
                    gaps[0] = max(gaps[0], now - last)
                    last = now
        t = threading.Thread(target=ask)
        t.start()
        with open(f"{tmp}/zones/z{n // 2}.db", "w") as f:
            f.write(zone_text(n // 2, serial=2))
        log = f"{tmp}/tarnsrv.log"
        before = open(log).read().count("reloading zones succeeded")
        p.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 600
        while open(log).read().count("reloading zones succeeded") == before:
            if time.monotonic() > deadline:
                raise SystemExit("reload did not finish")
            time.sleep(0.01)
        stop.set()
        t.join()
        return start, gaps[0]
    finally:
        p.terminate()
        p.wait()

def run_knotd():
    port = free_port()
    os.makedirs(f"{tmp}/knot/db", exist_ok=True)
    with open(f"{tmp}/knot.conf", "w") as f:
        f.write(f'server:\n    rundir: "{tmp}/knot"\n    listen: 127.0.0.1@{port}\n'
                f'database:\n    storage: "{tmp}/knot/db"\n'
                f'template:\n  - id: default\n    storage: "{tmp}/zones"\n'
                f'zone:\n')
        for i in range(n):
            f.write(f"  - domain: z{i}.bench\n    file: \"z{i}.db\"\n")
    t0 = time.monotonic()
    p = subprocess.Popen([knotd, "-c", f"{tmp}/knot.conf"],
                         stdout=open(f"{tmp}/knot.log", "w"), stderr=subprocess.STDOUT)
    try:
        wait_last(port, p)
        return time.monotonic() - t0
    finally:
        p.terminate()
        p.wait()

ours, pause = run_tarnsrv()
theirs = run_knotd()
print(f"zones            {n}")
print(f"tarnsrv          {ours:.2f} s to the last zone's answer")
print(f"knotd            {theirs:.2f} s to the last zone's answer")
print(f"ratio ours/peer  {ours / theirs:.2f} (target at most 1)")
print(f"reload pause     {pause:.3f} s, {pause / ours:.3f} of our start-up (target at most 0.1)")
subprocess.run(["rm", "-rf", tmp])
PY
