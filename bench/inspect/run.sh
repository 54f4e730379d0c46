#!/usr/bin/env bash
# What the inspector's live feed costs under load, in one command: the tunnel benchmark's
# set-up (release build of tarnix and tarnix-devserver, a network namespace of its own when run
# as root, see bench/tunnel/run.sh) with bench.py here as the load driver. It loads the tunnel
# (wrk -> devserver :8080 -> tarnix -> nginx) with the inspector on and no feed client, one feed
# client that reads everything, and one feed client that never reads, and prints tarnix's CPU
# per request and the requests per second of each, with their ratios to no client.
#
# Environment: INSPECT_BENCH_DURATION (seconds per run, 5), INSPECT_BENCH_ROUNDS (3),
# INSPECT_BENCH_CASES (a regular expression over the case names, e.g. "c64"), and
# TUNNEL_BENCH_NO_BUILD=1 to skip the build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
TUNNEL_BENCH_DRIVER=$here/bench.py exec bash "$here/../tunnel/run.sh"
