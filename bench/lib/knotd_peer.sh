# Sourced by the benchmarks that set tarnsrv beside knotd on generated
# zones: reads their two arguments, [bench build dir | path/to/tarnsrv]
# [count], into BIN and N (records, or zones; KNOTD_BENCH_COUNT, when set,
# is the count's default in place of one million), finds knotd as KNOTD,
# and sets BENCH_DIR, the folder of knotd_peer.py, the Python side they
# share. (It lives apart from bench/*.sh, which are the comparisons run
# one by one.)
#
#   . "$(dirname "$0")/lib/knotd_peer.sh"; knotd_bench_args NAME "$@"

BENCH_DIR=$(cd "$(dirname "$0")/lib" && pwd)

knotd_bench_args() {
    _name=$1
    shift
    BIN=${1:-build/bench}
    [ -d "$BIN" ] && BIN=$BIN/bin/tarnsrv/tarnsrv
    N=${2:-${KNOTD_BENCH_COUNT:-1000000}}
    if [ ! -x "$BIN" ]; then
        echo "$_name: $BIN is not built (run make bench)" >&2
        exit 1
    fi
    KNOTD=$(command -v knotd || echo /usr/sbin/knotd)
    [ -x "$KNOTD" ] || { echo "$_name: no knotd" >&2; exit 1; }
}
