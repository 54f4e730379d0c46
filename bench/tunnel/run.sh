#!/usr/bin/env bash
# End-to-end tunnel benchmark in one command: builds the release preset (tarnix,
# tarnix-devserver and tarnix-counted) and runs bench.py, which starts nginx on 127.0.0.1 from a
# temporary prefix and loads it with wrk straight and through the tunnel (wrk -> devserver ->
# tarnix -> nginx) in both response modes of the local run mode and as users run it (https and
# wss), and prints the table with the ratios to direct. wrk runs on CPU 0; nginx,
# tarnix-devserver and tarnix share CPU 1, all in one process session (see bench.py and README).
#
# The service port 8080 is fixed in the local run mode, and the production names are fixed at
# build time; when started as root the script runs itself in network and mount namespaces of its
# own, where nothing else on the machine sees those ports and a hosts file bind-mounted over
# /etc/hosts sends the service's names to 127.0.0.1. Without root only the local modes run.
#
# Environment: TUNNEL_BENCH_DURATION (seconds per run, 5), TUNNEL_BENCH_ROUNDS (3),
# TUNNEL_BENCH_MODES ("protobuf json prod"), TUNNEL_BENCH_CASES (a regular expression over the case
# names, e.g. "100B"), TUNNEL_BENCH_TARNIX_WRAPPER (e.g. "perf record -g -o /tmp/t.perf --"),
# TUNNEL_BENCH_NO_BUILD=1 to skip the build, TUNNEL_BENCH_KEEP=1 to keep tarnix's log files,
# TUNNEL_BENCH_BUILDS="before=<build dir> after=<build dir>" to compare builds in one sitting,
# TUNNEL_BENCH_NO_SETTLE=1 and TUNNEL_BENCH_NO_COUNTS=1 to skip the memory and count runs,
# TUNNEL_BENCH_CALLGRIND=1 for tarnix's instructions per request under callgrind (slow).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$(id -u)" -eq 0 ] && [ -z "${TUNNEL_BENCH_NETNS:-}" ]; then
    exec unshare -n -m env TUNNEL_BENCH_NETNS=1 bash "$0" "$@"
fi

build=${BUILD_DIR:-$root/build/release-tunnel}
export CCACHE_BASEDIR=$root
if [ -z "${TUNNEL_BENCH_NO_BUILD:-}" ]; then
    cmake -S "$root" --preset release -B "$build" >/dev/null
    cmake --build "$build" --target tarnix tarnix-devserver tarnix-counted -j2 >/dev/null
fi

if [ -n "${TUNNEL_BENCH_NETNS:-}" ]; then
    ip link set lo up
    base=$(sed -n 's/^TARNIX_SERVICE_BASE_DOMAIN:STRING=//p' "$build/CMakeCache.txt")
    storage=$(sed -n 's/^TARNIX_OBJECT_STORAGE_HOST:STRING=//p' "$build/CMakeCache.txt")
    hosts=$(mktemp "${TMPDIR:-/tmp}/tarnix-bench-hosts.XXXXXX")
    printf '127.0.0.1 localhost\n127.0.0.1 tunnel.%s demo.eu.%s %s\n' "$base" "$base" "$storage" >"$hosts"
    # Nothing mounted here shows outside the namespace.
    mount --make-rprivate /
    mount --bind "$hosts" /etc/hosts
    rm -f "$hosts"
    export TUNNEL_BENCH_BASE_DOMAIN=$base TUNNEL_BENCH_STORAGE_HOST=$storage
fi

if (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
    echo "port 8080 is taken; run as root (own network namespace) or free it" >&2
    exit 1
fi

# Other load drivers (bench/console) reuse this set-up through TUNNEL_BENCH_DRIVER.
TUNNEL_BENCH_BUILD=$build exec python3 "${TUNNEL_BENCH_DRIVER:-$root/bench/tunnel/bench.py}"
