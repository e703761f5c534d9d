#!/bin/sh
# Instructions per authoritative answer, load-independent: tarnsrv with one
# worker under callgrind, counting switched on only once the zone is loaded
# and answering, then the query mix of auth_vs_peers.sh (built the same way)
# sent by one dnsload thread. Prints the instructions of the window divided
# by the requests answered in it (the replies the load counted; those the
# request handler did not answer came from the answer memo), then the
# functions with the most inclusive instructions per request.
#
#   sh bench/auth_callgrind.sh [bench build dir] [records] [seconds] [tarnsrv binary]
set -eu

DIR=${1:-build/rel}
RECORDS=${2:-200000}
SECONDS_EACH=${3:-10}
BINARY=${4:-$DIR/bin/tarnsrv/tarnsrv}
for p in "$BINARY" "$DIR/bench/dnsload" "$DIR/bench/zonegen"; do
    if [ ! -x "$p" ]; then
        echo "auth_callgrind: $p is not built" >&2
        exit 1
    fi
done

PYTHONPATH="$(dirname "$0")${PYTHONPATH:+:$PYTHONPATH}" \
exec /usr/bin/python3 - "$DIR" "$RECORDS" "$SECONDS_EACH" "$BINARY" <<'PY'
import os, socket, subprocess, sys, tempfile, time

import dns.message, dns.query, dns.rcode

import auth_mix
import callgrind_sum

bdir, records, seconds, binary = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
tmp = tempfile.mkdtemp()
zone, queries, turns, nmix = auth_mix.make(bdir, records, tmp)

with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
    u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
with open(f"{tmp}/tarnsrv.conf", "w") as f:
    f.write(f'options {{ directory "{tmp}"; pid-file none; session-keyfile none;\n'
            f'\tlisten-on port {port} {{ 127.0.0.1; }}; listen-on-v6 {{ none; }};\n'
            '\trecursion no; notify no; };\n'
            f'zone "example" {{ type master; file "{zone}"; }};\n')
out = f"{tmp}/callgrind.out"
proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--instr-atstart=no",
                         f"--callgrind-out-file={out}", binary, "-g", "-n", "1", "-c",
                         f"{tmp}/tarnsrv.conf"],
                        stdout=open(f"{tmp}/log", "w"), stderr=subprocess.STDOUT,
                        start_new_session=True)

def answers():
    q = dns.message.make_query(f"h{4 * (turns - 1)}.example.", "A")
    try:
        r = dns.query.udp(q, "127.0.0.1", port=port, timeout=2)
    except Exception:
        return False
    return r.rcode() == dns.rcode.NOERROR and bool(r.answer)

deadline = time.monotonic() + 900
while not answers():
    if proc.poll() is not None or time.monotonic() > deadline:
        sys.exit("auth_callgrind: tarnsrv did not answer")
    time.sleep(0.5)
subprocess.run(["callgrind_control", "-i", "on", str(proc.pid)], check=True,
               stdout=subprocess.DEVNULL)
load = subprocess.run([f"{bdir}/bench/dnsload", f"--port={port}", f"--queries={queries}",
                       "--threads=1", f"--seconds={seconds}", "--warmup=0"],
                      capture_output=True, text=True, check=True).stdout
subprocess.run(["callgrind_control", "-i", "off", str(proc.pid)], check=True,
               stdout=subprocess.DEVNULL)
proc.terminate()
proc.wait(timeout=120)

total, ann = callgrind_sum.annotate(out)
# Requests: the replies the load counted (it counts from the start, and
# the window takes in only the few hundred still in flight at its end
# besides); those the request handler did not answer came from the
# sockets' answer memos.
fields = dict(kv.split("=") for kv in load.split())
calls = int(fields["replies"])
handled = callgrind_sum.calls_of(out, "ns__client_request")
repeats = max(calls - handled, 0)
print(f"load: {load.strip()}")
print(f"requests {calls} ({repeats} from the answer memo), instructions {total}, "
      f"per request {total / max(calls, 1):.0f}")
callgrind_sum.print_top(ann, calls, 40)
PY
