#!/usr/bin/env bash
# Fault soak in one command: the tunnel benchmark's set-up (release build of tarnix and
# tarnix-devserver, a network namespace of its own when run as root, see bench/tunnel/run.sh)
# with soak.py here as the driver. For SOAK_SECONDS (600) it loads the tunnel (wrk ->
# devserver :8080 -> tarnix -> nginx) with small and 1 MiB bodies while the devserver is killed
# (SIGKILL) and restarted every 20 s, nginx every 30 s, and a feed client comes and goes on the
# inspector; tarnix runs in a pseudo-terminal with its full-screen console. Half of the time runs
# in the protobuf frame mode, half in the JSON mode, each with a tarnix of its own; the small and
# the big load run side by side. At the end it prints the requests served, the errors by class,
# the requests slower than 31 s, tarnix's memory after the first minute and at the end, whether
# tarnix is alive, its log free of fatal lines and the terminal usable, with a PASS or FAIL line
# per check; the exit status is 1 when a check failed. Run it before a release; not part of CI.
#
# Environment: SOAK_SECONDS (600; at least 60), SOAK_SMALL_PAUSE_MS (10) and SOAK_BIG_PAUSE_MS
# (50), the pause of each wrk connection between its requests, SOAK_KEEP=1 to keep the work
# files (kept anyway when a check fails), TUNNEL_BENCH_NO_BUILD=1 to skip the build, BUILD_DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
TUNNEL_BENCH_DRIVER=$here/soak.py exec bash "$here/../tunnel/run.sh"
