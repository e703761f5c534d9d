#!/bin/sh
# AXFR of a generated zone of about one million records from knotd on a
# loopback port, printed to /dev/null by our quarry and by kdig in the same
# run: records per second of each and their ratio.
#
#   sh bench/quarry_axfr_vs_kdig.sh [bench build dir | path/to/quarry] [records]
set -eu

QUARRY=${1:-build/bench}
[ -d "$QUARRY" ] && QUARRY=$QUARRY/bin/quarry/quarry
N=${2:-1000000}
if [ ! -x "$QUARRY" ]; then
    echo "quarry_axfr_vs_kdig: $QUARRY is not built (run make bench)" >&2
    exit 1
fi
KNOTD=$(command -v knotd || echo /usr/sbin/knotd)
[ -x "$KNOTD" ] || { echo "quarry_axfr_vs_kdig: no knotd" >&2; exit 1; }
command -v kdig >/dev/null || { echo "quarry_axfr_vs_kdig: no kdig" >&2; exit 1; }

tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid; rm -rf "$tmp"' EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 - "$tmp/bench.zone" "$N" <<'PY'
import sys
n = int(sys.argv[2])
with open(sys.argv[1], "w") as f:
    f.write("$ORIGIN bench.\n$TTL 3600\n@ SOA ns.bench. h.bench. 1 3600 600 86400 300\n@ NS ns.bench.\nns A 127.0.0.1\n")
    for i in range(n - 3):
        f.write(f"h{i} A 10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}\n")
PY
mkdir "$tmp/db"
cat >"$tmp/knot.conf" <<CONF
server:
    rundir: "$tmp"
    listen: 127.0.0.1@$port
database:
    storage: "$tmp/db"
acl:
  - id: all
    address: 127.0.0.1
    action: transfer
zone:
  - domain: bench
    file: "$tmp/bench.zone"
    storage: "$tmp"
    acl: [all]
CONF
"$KNOTD" -c "$tmp/knot.conf" >"$tmp/knot.log" 2>&1 &
pid=$!
n=0
until kdig +short +time=1 +retry=0 @127.0.0.1 -p "$port" bench. SOA | grep -q .; do
    n=$((n + 1)); [ $n -gt 600 ] && { echo "knotd did not start" >&2; exit 1; }
done

t0=$(date +%s.%N)
"$QUARRY" @127.0.0.1 -p "$port" bench. AXFR >/dev/null
t1=$(date +%s.%N)
kdig @127.0.0.1 -p "$port" bench. AXFR >/dev/null
t2=$(date +%s.%N)

/usr/bin/python3 - "$N" "$t0" "$t1" "$t2" <<'PY'
import sys
n, t0, t1, t2 = int(sys.argv[1]), *map(float, sys.argv[2:])
ours, theirs = n / (t1 - t0), n / (t2 - t1)
print(f"records          {n}")
print(f"quarry           {ours:,.0f} records/s")
print(f"kdig             {theirs:,.0f} records/s")
print(f"ratio ours/peer  {ours / theirs:.2f}")
PY
