#!/usr/bin/env bash
# What the console costs under load, in one command: the tunnel benchmark's set-up (release
# build of tarnix and tarnix-devserver, a network namespace of its own when run as root, see
# bench/tunnel/run.sh) with bench.py here as the load driver. It loads the tunnel (wrk ->
# devserver :8080 -> tarnix -> nginx) with tarnix's standard output on a pseudo-terminal (the
# full screen), on a pipe (the plain lines) and on /dev/null, and prints tarnix's CPU per
# request, the ratios between the three, and the bytes written per request and per second.
#
# Environment: CONSOLE_BENCH_DURATION (seconds per run, 5), CONSOLE_BENCH_ROUNDS (3),
# CONSOLE_BENCH_CASES (a regular expression over the case names, e.g. "c64"), and
# TUNNEL_BENCH_NO_BUILD=1 to skip the build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
TUNNEL_BENCH_DRIVER=$here/bench.py exec bash "$here/../tunnel/run.sh"
