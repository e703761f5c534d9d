#!/bin/sh
# Dynamic updates per second applied by a running tarnsrv against the
# journal's own commit rate, in the same run and on the same file system:
# tarnsrv serves one unsigned zone with a journal on a loopback port, and
# `update_load` runs CLIENTS closed-loop clients, each sending one-record
# UPDATEs and waiting for the answer (which goes out only after the
# journal's fsync). The journal's rate is journal_bench's BM_Commit: one
# update-sized transaction (old and new SOA, two additions) per commit with
# its syncs, through the journal library alone. The two alternate for
# ROUNDS rounds; each round gives a ratio, the summary the median and the
# spread, against the target of 0.8. The server's and the client's CPU
# seconds are printed beside the rates.
#
#   sh bench/update_vs_journal.sh [bench build dir] [clients] [rounds] [seconds]
#
# The programs are built by `make bench` (build/bench/). The scratch
# directory is made under TMPDIR (default /tmp): set it to put the journal
# on another file system.
set -eu

BUILD=${1:-build/bench}
CLIENTS=${2:-8}
ROUNDS=${3:-8}
SECONDS_=${4:-2}
TARNSRV=$BUILD/bin/tarnsrv/tarnsrv
LOAD=$BUILD/bench/update_load
JBENCH=$BUILD/bench/journal_bench
for p in "$TARNSRV" "$LOAD" "$JBENCH"; do
    if [ ! -x "$p" ]; then
        echo "update_vs_journal: $p is not built (run make bench)" >&2
        exit 1
    fi
done
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

exec /usr/bin/python3 - "$(abs "$TARNSRV")" "$(abs "$LOAD")" "$(abs "$JBENCH")" \
    "$CLIENTS" "$ROUNDS" "$SECONDS_" <<'PY'
import json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

import dns.message, dns.query

tarnsrv, load, jbench = sys.argv[1:4]
clients, rounds, seconds = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
tmp = tempfile.mkdtemp(prefix="update_vs_journal.")

def free_port():
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, socket.socket() as t:
            u.bind(("127.0.0.1", 0))
            port = u.getsockname()[1]
            try:
                t.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port

def answers(port):
    try:
        dns.query.udp(dns.message.make_query("example.", "SOA"), "127.0.0.1", port=port,
                      timeout=0.2)
        return True
    except Exception:  # not answering yet
        return False

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

port = free_port()
with open(os.path.join(tmp, "example.db"), "w") as f:
    f.write("$ORIGIN example.\n$TTL 300\n"
            "@ SOA ns1 hostmaster 1 3600 900 604800 120\n  NS ns1\nns1 A 192.0.2.1\n")
with open(os.path.join(tmp, "tarnsrv.conf"), "w") as f:
    f.write(f'options {{ directory "{tmp}"; pid-file "{tmp}/tarnsrv.pid"; '
            f'session-keyfile "{tmp}/session.key"; listen-on port {port} {{ 127.0.0.1; }}; '
            'listen-on-v6 { none; }; recursion no; };\n'
            'zone "example" { type master; file "example.db"; '
            'allow-update { 127.0.0.1; }; notify no; };\n')
out = open(os.path.join(tmp, "tarnsrv.out"), "wb")
srv = subprocess.Popen([tarnsrv, "-g", "-c", os.path.join(tmp, "tarnsrv.conf"), "-p", str(port)],
                       stdout=out, stderr=subprocess.STDOUT)
try:
    deadline = time.monotonic() + 60
    while not answers(port):
        if srv.poll() is not None or time.monotonic() > deadline:
            sys.exit("update_vs_journal: tarnsrv did not start; see " + out.name)
        time.sleep(0.05)

    journal, daemon, scpu, ccpu = [], [], [], []
    for r in range(rounds):
        j = subprocess.run([jbench, "--benchmark_filter=^BM_Commit/",
                            f"--benchmark_min_time={seconds}", "--benchmark_format=json"],
                           cwd=tmp, capture_output=True, text=True, check=True)
        journal.append(json.loads(j.stdout)["benchmarks"][0]["items_per_second"])
        before = cpu_seconds(srv.pid)
        u = subprocess.run([load, str(port), "example.", str(clients), str(seconds), f"r{r}"],
                           capture_output=True, text=True, check=True)
        f = u.stdout.split()
        got = dict(zip(f[0::2], f[1::2]))
        if int(got["failed"]) or int(got["timeouts"]):
            print(f"round {r + 1}: {got['failed']} failed, {got['timeouts']} timed out")
        daemon.append(float(got["rate"]))
        scpu.append((cpu_seconds(srv.pid) - before) / float(got["seconds"]))
        ccpu.append(float(got["cpu"]) / float(got["seconds"]))
finally:
    srv.send_signal(signal.SIGTERM)
    try:
        srv.wait(timeout=60)
    except subprocess.TimeoutExpired:
        srv.kill()
    shutil.rmtree(tmp, ignore_errors=True)

def spread(xs):
    return f"{statistics.median(xs):9.0f}/s ({min(xs):.0f}-{max(xs):.0f})"

ratios = [d / j for d, j in zip(daemon, journal)]
print(f"{rounds} rounds of {seconds:g} s each, {clients} update clients, journal in {tempfile.gettempdir()}")
print(f"journal commits (journal_bench BM_Commit)  {spread(journal)}  ratio 1")
print(f"tarnsrv updates acknowledged               {spread(daemon)}  ratio "
      f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}), target 0.8")
print(f"tarnsrv CPU {statistics.median(scpu):.2f} cores, client CPU {statistics.median(ccpu):.2f} cores")
PY
