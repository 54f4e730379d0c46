#!/usr/bin/env python3
"""What tarnix's console costs under load; started by run.sh after the build.

It starts nginx (100-byte file) and tarnix-devserver as the tunnel benchmark does (it borrows
that script's helpers), then, round after round, runs tarnix in the local run mode with its
standard output on each of (all in this process session, as the tunnel benchmark places them):

  pty      a pseudo-terminal of 100x50 (TERM=xterm-256color): the full-screen console
  pipe     a pipe: the plain lines
  devnull  /dev/null: the plain lines, thrown away

and loads the tunnel with wrk at a few concurrencies and with a paced client at 50 requests a
second. A reader thread drains the terminal or the pipe and counts the bytes. For every run it
reads tarnix's CPU time (utime + stime) from /proc. The modes run in a different order every
round, so a load drifting within a round does not always land on the same mode. At the end
tarnix sits idle for a few seconds on the terminal, which must write nothing.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import fcntl
import termios

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tunnel"))
import bench as tb  # noqa: E402  (the tunnel benchmark's helpers)

DURATION = int(os.environ.get("CONSOLE_BENCH_DURATION", "5"))
ROUNDS = int(os.environ.get("CONSOLE_BENCH_ROUNDS", "3"))
MODES = ["pty", "pipe", "devnull"]
# (name, concurrency; 0: the paced client)
CASES = [("100B c64", 64), ("100B c16", 16), ("100B c1", 1), ("50/s", 0)]
CASES_FILTER = os.environ.get("CONSOLE_BENCH_CASES", "")
if CASES_FILTER:
    CASES = [c for c in CASES if re.search(CASES_FILTER, c[0])]
PACED_RATE = 50
IDLE_SECONDS = 5


class Output:
    """tarnix's standard output: where it goes, and a count of the bytes that reached it."""

    def __init__(self, mode):
        self.mode = mode
        self.bytes = 0
        self.lock = threading.Lock()
        self.reader = None
        self.read_fd = None
        self.child_fd = None
        if mode == "pty":
            self.read_fd, self.child_fd = os.openpty()
            fcntl.ioctl(self.child_fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 100, 0, 0))
        elif mode == "pipe":
            self.read_fd, self.child_fd = os.pipe()
        else:
            self.child_fd = os.open(os.devnull, os.O_RDWR)

    def start(self):
        os.close(self.child_fd)
        if self.read_fd is not None:
            self.reader = tb.drain(self.read_fd, self._count)

    def _count(self, data):
        with self.lock:
            self.bytes += len(data)

    def count(self):
        with self.lock:
            return self.bytes

    def close(self):
        if self.reader is not None:
            self.reader.join(timeout=5)
        if self.read_fd is not None:
            os.close(self.read_fd)


def paced(url, rate, duration):
    """Requests one after the other at `rate` a second; the number answered."""
    done = 0
    start = time.monotonic()
    while time.monotonic() - start < duration:
        with urllib.request.urlopen(url, timeout=5) as r:
            r.read()
        done += 1
        delay = start + done / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    return {"requests": done, "rps": done / duration, "errors": 0}


def start_tarnix(mode, workdir, nginx, rnd):
    home = os.path.join(workdir, f"home-{mode}-{rnd}")
    os.makedirs(home)
    env = dict(os.environ, PELMAR_MODE="local", HOME=home, TERM="xterm-256color")
    for name in ("PROTOBUF_DISABLED", "NO_COLOR", "COLORTERM"):
        env.pop(name, None)
    out = Output(mode)
    proc = subprocess.Popen(
        ["taskset", "-c", tb.TUNNEL_CPU, os.path.join(tb.BUILD, "src/tarnix"), str(nginx.port),
         "demo"],
        env=env, stdin=out.child_fd if mode == "pty" else subprocess.DEVNULL, stdout=out.child_fd,
        stderr=out.child_fd)
    out.start()
    return proc, out


def measure(proc, out, case, url):
    name, conc = case
    c0, b0 = tb.cpu_seconds(proc.pid), out.count()
    t0 = time.monotonic()
    if conc:
        r = tb.wrk(url, conc, DURATION)
    else:
        r = paced(url, PACED_RATE, DURATION)
    time.sleep(0.3)  # the last frame or lines of the run reach the output
    elapsed = time.monotonic() - t0
    r["cpu"] = tb.cpu_seconds(proc.pid) - c0
    r["bytes"] = out.count() - b0
    r["bytes_per_s"] = r["bytes"] / elapsed
    return r


def main():
    workdir = tempfile.mkdtemp(prefix="tarnix-console-bench.")
    os.chmod(workdir, 0o755)
    nginx = tb.Nginx(os.path.join(workdir, "nginx"))
    nginx.start()
    dev_out = open(os.path.join(workdir, "devserver.out"), "w")
    dev = subprocess.Popen(
        ["taskset", "-c", tb.TUNNEL_CPU, os.path.join(tb.BUILD, "tools/devserver/tarnix-devserver"),
         "-port", str(tb.SERVICE_PORT)],
        stdout=dev_out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{tb.SERVICE_PORT}/small.bin"
    print(f"tarnix, devserver and nginx on CPU {tb.TUNNEL_CPU}, load on CPU {tb.LOAD_CPU}; "
          f"{ROUNDS} rounds of {DURATION} s; work files in {workdir}", flush=True)
    results = {m: {c[0]: [] for c in CASES} for m in MODES}
    idle = None
    try:
        time.sleep(0.5)
        for rnd in range(ROUNDS):
            order = MODES if rnd % 2 == 0 else list(reversed(MODES))
            order = order[rnd % len(order):] + order[:rnd % len(order)]
            for mode in order:
                proc, out = start_tarnix(mode, workdir, nginx, rnd)
                try:
                    if not tb.wait_http(url, 30):
                        raise RuntimeError(f"the tunnel did not answer with output {mode}")
                    tb.wrk(url, 16, 1)  # warm-up
                    for case in CASES:
                        r = measure(proc, out, case, url)
                        results[mode][case[0]].append(r)
                        print(f"  round {rnd + 1} {mode:7} {case[0]:8}: {r['rps']:7.0f}/s, "
                              f"tarnix {r['cpu']:.2f}s CPU, {r['bytes_per_s'] / 1000:6.1f} KB/s "
                              f"written" + (f", ERRORS {r['errors']}" if r["errors"] else ""),
                              flush=True)
                    if mode == "pty" and rnd == ROUNDS - 1:
                        time.sleep(1.0)
                        b0 = out.count()
                        time.sleep(IDLE_SECONDS)
                        idle = out.count() - b0
                finally:
                    tb.stop(proc, "tarnix")
                    out.close()
    finally:
        tb.stop(dev, "tarnix-devserver")
        dev_out.close()
        nginx.stop()

    print(f"\n{'case':9} {'output':8} {'req/s':>7} {'s/10k req':>9} {'B/req':>7} {'KB/s':>7}")
    per = {}
    for case, _ in CASES:
        for mode in MODES:
            runs = results[mode][case]
            reqs = sum(r["requests"] for r in runs)
            cpu = sum(r["cpu"] for r in runs)
            written = sum(r["bytes"] for r in runs)
            rate = max(r["bytes_per_s"] for r in runs)
            per[(mode, case)] = cpu / reqs * 10000
            print(f"{case:9} {mode:8} {tb.med(runs, 'rps'):7.0f} {per[(mode, case)]:9.3f} "
                  f"{written / reqs:7.1f} {rate / 1000:7.1f}")
    print("\nCPU per request on the terminal against:")
    for case, _ in CASES:
        print(f"  {case:9} /dev/null {per[('pty', case)] / per[('devnull', case)]:.3f}x, "
              f"pipe {per[('pty', case)] / per[('pipe', case)]:.3f}x")
    worst = max(r["bytes_per_s"] for runs in results["pty"].values() for r in runs)
    print("-- targets")
    if ("pty", "100B c64") in per:
        ratio = per[("pty", "100B c64")] / per[("devnull", "100B c64")]
        print(f"   {'met   ' if ratio <= 1.1 else 'MISSED'} 100B c64 tarnix CPU, terminal / no "
              f"terminal: {ratio:.3f} (<= 1.1)")
    print(f"   {'met   ' if worst <= 20000 else 'MISSED'} most written to the terminal: "
          f"{worst / 1000:.1f} KB/s (<= 20)")
    print(f"   {'met   ' if idle == 0 else 'MISSED'} written to the terminal in {IDLE_SECONDS} s "
          f"idle: {idle} bytes (0)")


if __name__ == "__main__":
    main()
