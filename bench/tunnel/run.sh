#!/usr/bin/env bash
# End-to-end tunnel benchmark in one command: builds the release preset (tarnix and
# tarnix-devserver) and runs bench.py, which starts nginx on 127.0.0.1 from a temporary prefix and
# loads it with wrk straight and through the tunnel (wrk -> devserver :8080 -> tarnix ->
# nginx) in both response modes and prints the table with the ratios to direct.
# wrk runs on CPU 0; nginx, tarnix-devserver and tarnix share CPU 1.
#
# The service port 8080 is fixed in the local run mode; when started as root the script runs
# itself in a network namespace of its own, so nothing else on the machine sees that port.
#
# Environment: TUNNEL_BENCH_DURATION (seconds per run, 5), TUNNEL_BENCH_ROUNDS (3),
# TUNNEL_BENCH_MODES ("protobuf json"), TUNNEL_BENCH_CASES (a regular expression over the case
# names, e.g. "100B"), TUNNEL_BENCH_TARNIX_WRAPPER (e.g. "perf record -g -o /tmp/t.perf --"),
# TUNNEL_BENCH_NO_BUILD=1 to skip the build, TUNNEL_BENCH_KEEP=1 to keep tarnix's log files.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$(id -u)" -eq 0 ] && [ -z "${TUNNEL_BENCH_NETNS:-}" ]; then
    exec unshare -n env TUNNEL_BENCH_NETNS=1 bash "$0" "$@"
fi
if [ -n "${TUNNEL_BENCH_NETNS:-}" ]; then
    ip link set lo up
fi

build=${BUILD_DIR:-$root/build/release-tunnel}
export CCACHE_BASEDIR=$root
if [ -z "${TUNNEL_BENCH_NO_BUILD:-}" ]; then
    cmake -S "$root" --preset release -B "$build" >/dev/null
    cmake --build "$build" --target tarnix tarnix-devserver -j2 >/dev/null
fi

if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
    echo "port 8080 is taken; run as root (own network namespace) or free it" >&2
    exit 1
fi

# Other load drivers (bench/console) reuse this set-up through TUNNEL_BENCH_DRIVER.
TUNNEL_BENCH_BUILD=$build exec python3 "${TUNNEL_BENCH_DRIVER:-$root/bench/tunnel/bench.py}"
