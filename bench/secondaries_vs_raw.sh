#!/bin/sh
# 10,000 secondary zones of one nsd primary refreshed at once, with the
# serial-query rate opened up, against a raw client sending nsd the same
# SOA queries, in the same run; also the resident memory per secondary.
#
#   sh bench/secondaries_vs_raw.sh [bench build dir] [count]
set -eu

DIR=${1:-build/bench}
COUNT=${2:-10000}
DRIVER=$DIR/bench/secondaries_refresh
if [ ! -x "$DRIVER" ]; then
    echo "secondaries_vs_raw: $DRIVER is not built (run make bench)" >&2
    exit 1
fi
NSD=$(command -v nsd || echo /usr/sbin/nsd)
[ -x "$NSD" ] || { echo "secondaries_vs_raw: no nsd" >&2; exit 1; }

tmp=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '$TTL 3600\n@ SOA ns1 hostmaster 1 3600 900 604800 300\n  NS ns1\nns1 A 192.0.2.53\n' >"$tmp/primary.zone"
{
    cat <<CONF
server:
    ip-address: 127.0.0.1@$port
    port: $port
    username: ""
    chroot: ""
    zonesdir: "$tmp"
    pidfile: "$tmp/nsd.pid"
    database: ""
    xfrdfile: "$tmp/xfrd.state"
    xfrdir: "$tmp"
    zonelistfile: "$tmp/zone.list"
    logfile: "$tmp/nsd.log"
    server-count: 1
    verbosity: 0
remote-control:
    control-enable: no
CONF
    i=0
    while [ "$i" -lt "$COUNT" ]; do
        printf 'zone:\n    name: z%d.bench\n    zonefile: "primary.zone"\n' "$i"
        i=$((i + 1))
    done
} >"$tmp/nsd.conf"
"$NSD" -d -c "$tmp/nsd.conf" >/dev/null 2>&1 &
pid=$!

# Wait (bounded) until nsd answers for the last zone.
last=$((COUNT - 1))
i=0
until kdig @127.0.0.1 -p "$port" +time=1 +retry=0 +short "z$last.bench" SOA 2>/dev/null | grep -q .; do
    i=$((i + 1))
    if [ "$i" -ge 300 ] || ! kill -0 "$pid" 2>/dev/null; then
        echo "secondaries_vs_raw: nsd did not start" >&2
        cat "$tmp/nsd.log" >&2 || true
        exit 1
    fi
    sleep 0.2
done

mkdir "$tmp/secondaries"
${DRIVER_PREFIX:-} "$DRIVER" "$port" "$COUNT" "$tmp/secondaries"
