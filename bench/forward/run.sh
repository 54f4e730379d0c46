#!/usr/bin/env bash
# Forwarding benchmark in one command: builds the release preset, starts nginx on 127.0.0.1
# from a temporary prefix pinned to CPU 1, runs bench/forward_bench pinned to CPU 0, and stops
# nginx by its PID. Extra arguments go to the benchmark (e.g. --benchmark_filter=Small);
# FORWARD_BENCH_WRAPPER runs it under a profiler (e.g. "valgrind --tool=callgrind").
# FORWARD_BENCH_BASELINE=<forward_bench binary> compares two builds against the same nginx: the
# baseline and this build run in turn, FORWARD_BENCH_TURNS times each (default 2).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build/release-forward}
export CCACHE_BASEDIR=$root

cmake -S "$root" --preset release -B "$build" >/dev/null
cmake --build "$build" --target forward_bench -j2 >/dev/null

prefix=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-forward-bench.XXXXXX")
mkdir -p "$prefix/logs" "$prefix/html" "$prefix/tmp"
head -c 1048576 /dev/urandom >"$prefix/html/big.bin"
# Workers of a root-started nginx run as an unprivileged user; let them read the files.
chmod 755 "$prefix" "$prefix/html"
chmod 644 "$prefix/html/big.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|@PORT@|$port|g" -e "s|@PREFIX@|$prefix|g" "$root/bench/forward/nginx.conf.in" >"$prefix/nginx.conf"

master=""
cleanup() {
    if [ -n "$master" ] && kill -0 "$master" 2>/dev/null; then
        kill -QUIT "$master"
        for _ in $(seq 50); do kill -0 "$master" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -rf "$prefix"
}
trap cleanup EXIT

taskset -c 1 nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/logs/error.log" 2>/dev/null
for _ in $(seq 50); do [ -s "$prefix/nginx.pid" ] && break; sleep 0.1; done
master=$(cat "$prefix/nginx.pid")
worker=""
for _ in $(seq 50); do
    worker=$(pgrep -P "$master" | head -n1 || true)
    [ -n "$worker" ] && break
    sleep 0.1
done
[ -n "$worker" ] || { echo "nginx worker did not start" >&2; exit 1; }

echo "nginx master $master, worker $worker on 127.0.0.1:$port (CPU 1); benchmark on CPU 0"
run() {
    FORWARD_BENCH_PORT=$port FORWARD_BENCH_SERVER_PID=$worker \
        taskset -c 0 ${FORWARD_BENCH_WRAPPER:-} "$1" --benchmark_counters_tabular=true "${@:2}"
}
if [ -z "${FORWARD_BENCH_BASELINE:-}" ]; then
    run "$build/bench/forward_bench" "$@"
    exit 0
fi
for turn in $(seq "${FORWARD_BENCH_TURNS:-2}"); do
    echo "=== turn $turn: baseline $FORWARD_BENCH_BASELINE"
    run "$FORWARD_BENCH_BASELINE" "$@"
    echo "=== turn $turn: this build ($build)"
    run "$build/bench/forward_bench" "$@"
done
