#!/bin/sh
# A generated zone of about one million records loaded into our tree
# database, next to peers on the same file in the same run:
#   - our text load, raw load and text dump (zone_load_bench, in-process,
#     best of 3) and our resident memory per record after the load;
#   - knotd serving the same zone: its resident memory once it answers the
#     zone's SOA, less that of knotd serving a three-record zone, per record;
#   - the wall time of nsd-checkzone and kzonecheck on the file, next to the
#     wall time of a whole process of ours that loads it (best of 3 each).
#
#   sh bench/zone_load_vs_peers.sh [bench build dir | path/to/zone_load_bench]
set -eu

BENCH=${1:-build/bench}
[ -d "$BENCH" ] && BENCH=$BENCH/bench/zone_load_bench
if [ ! -x "$BENCH" ]; then
    echo "zone_load_vs_peers: $BENCH is not built (run make bench)" >&2
    exit 1
fi
for tool in kzonecheck nsd-checkzone knotd kdig; do
    command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
    command -v "$tool" >/dev/null || { echo "zone_load_vs_peers: no $tool" >&2; exit 1; }
done

tmp=$(mktemp -d)
knot_pid=
cleanup() {
    if [ -n "$knot_pid" ]; then
        kill "$knot_pid" 2>/dev/null || true
        wait "$knot_pid" 2>/dev/null || true
        knot_pid=
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
zone=$tmp/example.zone

ZONE_LOAD_BENCH_ZONE=$zone "$BENCH" --json >"$tmp/ours.json"

now() { date +%s.%N; }
# Best wall time of three runs of a command, in seconds.
best3() {
    best=
    for _ in 1 2 3; do
        t0=$(now)
        "$@" >/dev/null 2>&1 || true
        t1=$(now)
        best=$(echo "$t0 $t1 ${best:-1e9}" | awk '{ d = $2 - $1; print (d < $3 ? d : $3) }')
    done
    echo "$best"
}
ours_wall=$(best3 "$BENCH" --load="$zone")
nsd_wall=$(best3 nsd-checkzone example. "$zone")
kzc_wall=$(best3 kzonecheck -o example. "$zone")

# A loopback port free for both UDP and TCP (knotd binds both).
free_port() {
    /usr/bin/python3 -c 'import socket
for _ in range(100):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        t.close()
        u.close()
    print(port)
    break
else:
    raise SystemExit("no free port")'
}

# Starts knotd on zone file $1 in directory $2, waits (bounded) until it
# answers the zone's SOA, writes "<VmRSS kB> <seconds to first answer>" to
# $2/rss, then stops it. Run in this shell (not in a command substitution)
# so that the exit trap sees knot_pid and stops knotd on any failure.
knot_rss() {
    file=$1 dir=$2
    mkdir -p "$dir/run" "$dir/db"
    port=$(free_port)
    cat >"$dir/knot.conf" <<EOF
server:
    rundir: "$dir/run"
    listen: 127.0.0.1@$port
    background-workers: 1
log:
  - target: stderr
    any: warning
database:
    storage: "$dir/db"
control:
    listen: "$dir/run/knot.sock"
template:
  - id: default
    storage: "$dir"
    journal-content: none
    zonefile-sync: -1
    zonefile-load: whole
    semantic-checks: off
    dnssec-signing: off
zone:
  - domain: example.
    file: "$file"
EOF
    t0=$(now)
    knotd -c "$dir/knot.conf" >"$dir/knotd.log" 2>&1 &
    knot_pid=$!
    deadline=$(($(date +%s) + 180))
    until kdig @127.0.0.1 -p "$port" example. SOA +short +time=1 +retry=0 2>/dev/null |
        grep -q hostmaster; do
        if ! kill -0 "$knot_pid" 2>/dev/null; then
            echo "zone_load_vs_peers: knotd exited:" >&2
            cat "$dir/knotd.log" >&2
            knot_pid=
            exit 1
        fi
        if [ "$(date +%s)" -ge "$deadline" ]; then
            echo "zone_load_vs_peers: knotd did not answer within 180 s" >&2
            exit 1
        fi
        sleep 0.2
    done
    t1=$(now)
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$knot_pid/status")
    kill "$knot_pid"
    wait "$knot_pid" 2>/dev/null || true
    knot_pid=
    echo "$rss $(echo "$t0 $t1" | awk '{ print $2 - $1 }')" >"$dir/rss"
}

printf '$ORIGIN example.\n$TTL 3600\n@ SOA ns1 hostmaster 1 7200 3600 1209600 300\n  NS ns1\nns1 A 192.0.2.1\n' \
    >"$tmp/small.zone"
knot_rss "$tmp/small.zone" "$tmp/knot-small"
knot_rss "$zone" "$tmp/knot-big"

# Starts knotd on zone file $1 in directory $2 with its info log and writes
# the seconds from its start to its "loaded" line for the zone to $2/loaded.
knot_loaded() {
    file=$1 dir=$2
    mkdir -p "$dir/run" "$dir/db"
    port=$(free_port)
    cat >"$dir/knot.conf" <<KNOTCONF
server:
    rundir: "$dir/run"
    listen: 127.0.0.1@$port
    background-workers: 1
log:
  - target: stderr
    any: info
database:
    storage: "$dir/db"
template:
  - id: default
    storage: "$dir"
    journal-content: none
    zonefile-sync: -1
    zonefile-load: whole
    semantic-checks: on
    dnssec-signing: off
zone:
  - domain: example.
    file: "$file"
KNOTCONF
    t0=$(now)
    knotd -c "$dir/knot.conf" >"$dir/knotd.log" 2>&1 &
    knot_pid=$!
    deadline=$(($(date +%s) + 180))
    until grep -q '\[example\.\] loaded' "$dir/knotd.log" 2>/dev/null; do
        if ! kill -0 "$knot_pid" 2>/dev/null; then
            echo "zone_load_vs_peers: knotd exited:" >&2
            cat "$dir/knotd.log" >&2
            knot_pid=
            exit 1
        fi
        if [ "$(date +%s)" -ge "$deadline" ]; then
            echo "zone_load_vs_peers: knotd did not load within 180 s" >&2
            exit 1
        fi
        sleep 0.05
    done
    t1=$(now)
    kill "$knot_pid"
    wait "$knot_pid" 2>/dev/null || true
    knot_pid=
    echo "$t0 $t1" | awk '{ print $2 - $1 }' >"$dir/loaded"
}

# The zone object's load (with the integrity and duplicate checks the
# daemon runs on a master zone) next to kzonecheck and knotd's load of the
# same file, and the cost of reloading unchanged zones.
ZONEOBJ=$(dirname "$BENCH")/zone_object_bench
zobj=
if [ -x "$ZONEOBJ" ]; then
    zobj_wall=$(best3 "$ZONEOBJ" --load="$zone")
    "$ZONEOBJ" --load="$zone" >"$tmp/zobj.json"
    "$ZONEOBJ" --reload=10000 >"$tmp/reload.json"
    knot_loaded "$zone" "$tmp/knot-loaded"
    zobj=yes
fi

/usr/bin/python3 - "$tmp/ours.json" "$ours_wall" "$nsd_wall" "$kzc_wall" \
    $(cat "$tmp/knot-small/rss" "$tmp/knot-big/rss") <<'PY'
import json, sys
o = json.load(open(sys.argv[1]))
ours_wall, nsd_wall, kzc_wall = map(float, sys.argv[2:5])
small_kb, _, big_kb, knot_secs = float(sys.argv[5]), sys.argv[6], float(sys.argv[7]), float(sys.argv[8])
n = o["records"]
text, raw, dump = o["text_load_rps"], o["raw_load_rps"], o["text_dump_rps"]
def met(ok): return "met" if ok else "NOT met"
print(f"zone: {n:,} records, text {o['text_bytes']/1e6:.1f} MB, raw {o['raw_bytes']/1e6:.1f} MB")
print(f"{'text load into the tree database':40} {o['text_load_s']:7.3f} s {text:>12,.0f} records/s")
print(f"{'raw load':40} {o['raw_load_s']:7.3f} s {raw:>12,.0f} records/s"
      f"  raw/text {raw/text:.2f}x (target >= 3: {met(raw/text >= 3)})")
print(f"{'text dump of the loaded database':40} {o['text_dump_s']:7.3f} s {dump:>12,.0f} records/s"
      f"  dump/load {dump/text:.2f}x (target >= 1: {met(dump >= text)})")
ours_mem = o["rss_per_record"]
knot_net = (big_kb - small_kb) * 1024 / n
knot_gross = big_kb * 1024 / n
print(f"{'resident memory, ours':40} {ours_mem:7.1f} bytes/record"
      f" (VmRSS {o['rss_before']/1e6:.1f} -> {o['rss_after']/1e6:.1f} MB)")
print(f"{'resident memory, knotd':40} {knot_net:7.1f} bytes/record"
      f" (VmRSS {small_kb/1e3:.1f} MB with 3 records, {big_kb/1e3:.1f} MB loaded,"
      f" {knot_gross:.1f} gross; answered after {knot_secs:.1f} s)")
print(f"{'':40} ours/knotd {ours_mem/knot_net:.2f} (target <= 1: {met(ours_mem <= knot_net)})")
ours_in = o["text_load_s"]
print(f"{'our load, whole process (wall)':40} {ours_wall:7.3f} s {n/ours_wall:>12,.0f} records/s"
      f"  (load alone {ours_in:.3f} s; the rest is start, teardown, exit)")
print(f"{'nsd-checkzone (wall)':40} {nsd_wall:7.3f} s {n/nsd_wall:>12,.0f} records/s"
      f"  ours {nsd_wall/ours_wall:.2f}x faster; load alone {nsd_wall/ours_in:.2f}x")
print(f"{'kzonecheck (wall)':40} {kzc_wall:7.3f} s {n/kzc_wall:>12,.0f} records/s"
      f"  ours {kzc_wall/ours_wall:.2f}x faster (target >= 2: {met(kzc_wall/ours_wall >= 2)});"
      f" load alone {kzc_wall/ours_in:.2f}x")
PY

if [ -n "$zobj" ]; then
    /usr/bin/python3 - "$tmp/zobj.json" "$tmp/reload.json" "$zobj_wall" "$kzc_wall" \
        "$(cat "$tmp/knot-loaded/loaded")" $(cat "$tmp/knot-small/rss" "$tmp/knot-big/rss") <<'PY'
import json, sys
z = json.load(open(sys.argv[1]))
r = json.load(open(sys.argv[2]))
zwall, kzc, knot_load = float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
small_kb, big_kb = float(sys.argv[6]), float(sys.argv[8])
n = z["records"]
def met(ok): return "met" if ok else "NOT met"
knot_net = (big_kb - small_kb) * 1024 / n
print(f"{'dns_zone_load with checks (in process)':40} {z['load_s']:7.3f} s {n/z['load_s']:>12,.0f} records/s ({z['result']})")
print(f"{'dns_zone_load, whole process (wall)':40} {zwall:7.3f} s  kzonecheck/ours {kzc/zwall:.2f}x"
      f" (target >= 2: {met(kzc/zwall >= 2)})")
print(f"{'knotd start to loaded (wall)':40} {knot_load:7.3f} s  knotd/ours {knot_load/zwall:.2f}x")
print(f"{'resident memory per record, zone load':40} {z['rss_per_record']:7.1f} bytes  knotd {knot_net:.1f}"
      f" (target <= 1: {met(z['rss_per_record'] <= knot_net)})")
print(f"{'reload of 10,000 unchanged zones':40} {r['reload_s']:7.3f} s  load {r['load_s']:.3f} s"
      f"  ratio {100*r['ratio']:.3f}% (target < 1%: {met(r['ratio'] < 0.01)})")
PY
fi
