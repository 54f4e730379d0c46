#!/usr/bin/env python3
"""What the inspector's live feed costs under load; started by run.sh after the build.

It starts nginx (100-byte file) and tarnix-devserver with the inspector enabled in its tunnel
record, as the tunnel benchmark does (it borrows that script's helpers), then, round after
round, runs tarnix in the local run mode (output to /dev/null) with each feed setting:

  none     the inspector listens, no feed client is connected
  reading  one feed client that reads every frame as fast as it comes
  stalled  one feed client that never reads after its handshake

and loads the tunnel with wrk. For every run it reads tarnix's CPU time from /proc. The
settings run in a different order every round. After a stalled run the log must show that the
client was dropped.
"""

import base64
import gzip
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tunnel"))
import bench as tb  # noqa: E402  (the tunnel benchmark's helpers)

DURATION = int(os.environ.get("INSPECT_BENCH_DURATION", "5"))
ROUNDS = int(os.environ.get("INSPECT_BENCH_ROUNDS", "3"))
MODES = ["none", "reading", "stalled"]
CASES = [("100B c16", 16), ("100B c64", 64)]
CASES_FILTER = os.environ.get("INSPECT_BENCH_CASES", "")
if CASES_FILTER:
    CASES = [c for c in CASES if re.search(CASES_FILTER, c[0])]
INSPECT_PORT = 4000
SECRET = "bench"


class FeedClient:
    """A raw WebSocket client of the feed: reads and drops bytes (reading) or never reads."""

    def __init__(self, reading):
        self.sock = socket.create_connection(("127.0.0.1", INSPECT_PORT))
        if not reading:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /inspect?subdomain=demo&secret={SECRET} HTTP/1.1\r\n"
                           f"Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                           f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise RuntimeError("the feed closed during the handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"feed handshake refused: {head!r}")
        self.bytes = 0
        self.thread = None
        if reading:
            self.thread = threading.Thread(target=self._drain, daemon=True)
            self.thread.start()

    def _drain(self):
        while True:
            try:
                data = self.sock.recv(1 << 16)
            except OSError:
                break
            if not data:
                break
            self.bytes += len(data)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if self.thread is not None:
            self.thread.join(timeout=5)
        self.sock.close()


def start_tarnix(workdir, nginx, tag):
    home = os.path.join(workdir, f"home-{tag}")
    os.makedirs(home)
    env = dict(os.environ, PELMAR_MODE="local", HOME=home, TERM="dumb")
    env.pop("PROTOBUF_DISABLED", None)
    proc = subprocess.Popen(
        ["taskset", "-c", tb.TUNNEL_CPU, os.path.join(tb.BUILD, "src/tarnix"), str(nginx.port),
         "demo"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, home


def log_text(home):
    logs = os.path.join(home, ".tarnix/logs")
    text = ""
    # Under load the log rotates within seconds: the rotated, gzipped backups count too.
    for name in sorted(os.listdir(logs)):
        path = os.path.join(logs, name)
        if name.endswith(".log.gz"):
            with gzip.open(path, "rt", errors="replace") as f:
                text += f.read()
        elif name.endswith(".log"):
            with open(path, errors="replace") as f:
                text += f.read()
    return text


def main():
    workdir = tempfile.mkdtemp(prefix="tarnix-inspect-bench.")
    os.chmod(workdir, 0o755)
    nginx = tb.Nginx(os.path.join(workdir, "nginx"))
    nginx.start()
    dev_out = open(os.path.join(workdir, "devserver.out"), "w")
    dev = subprocess.Popen(
        ["taskset", "-c", tb.TUNNEL_CPU, os.path.join(tb.BUILD, "tools/devserver/tarnix-devserver"),
         "-port", str(tb.SERVICE_PORT), "-inspect", "-inspect-secret", SECRET],
        stdout=dev_out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{tb.SERVICE_PORT}/small.bin"
    print(f"tarnix, devserver and nginx on CPU {tb.TUNNEL_CPU}, load on CPU {tb.LOAD_CPU}; "
          f"{ROUNDS} rounds of {DURATION} s; work files in {workdir}", flush=True)
    results = {m: {c[0]: [] for c in CASES} for m in MODES}
    dropped = []
    try:
        time.sleep(0.5)
        for rnd in range(ROUNDS):
            order = MODES if rnd % 2 == 0 else list(reversed(MODES))
            order = order[rnd % len(order):] + order[:rnd % len(order)]
            for mode in order:
                proc, home = start_tarnix(workdir, nginx, f"{mode}-{rnd}")
                feed = None
                try:
                    if not tb.wait_http(url, 30):
                        raise RuntimeError(f"the tunnel did not answer ({mode})")
                    tb.wrk(url, 16, 1)  # warm-up
                    if mode != "none":
                        feed = FeedClient(mode == "reading")
                    for name, conc in CASES:
                        c0 = tb.cpu_seconds(proc.pid)
                        r = tb.wrk(url, conc, DURATION)
                        r["cpu"] = tb.cpu_seconds(proc.pid) - c0
                        results[mode][name].append(r)
                        print(f"  round {rnd + 1} {mode:8} {name:8}: {r['rps']:7.0f}/s, "
                              f"tarnix {r['cpu']:.2f}s CPU"
                              + (f", feed read {feed.bytes / 1e6:.1f} MB" if feed and feed.thread
                                 else "")
                              + (f", ERRORS {r['errors']}" if r["errors"] else ""), flush=True)
                    if mode == "stalled":
                        dropped.append("Inspect client disconnected (remaining: 0)" in log_text(home))
                finally:
                    if feed is not None:
                        feed.close()
                    tb.stop(proc, "tarnix")
    finally:
        tb.stop(dev, "tarnix-devserver")
        dev_out.close()
        nginx.stop()

    print(f"\n{'case':9} {'feed':8} {'req/s':>7} {'s/10k req':>9}")
    per, rps = {}, {}
    for case, _ in CASES:
        for mode in MODES:
            runs = results[mode][case]
            reqs = sum(r["requests"] for r in runs)
            per[(mode, case)] = sum(r["cpu"] for r in runs) / reqs * 10000
            rps[(mode, case)] = tb.med(runs, "rps")
            print(f"{case:9} {mode:8} {rps[(mode, case)]:7.0f} {per[(mode, case)]:9.3f}")
    print("-- targets")
    for case, _ in CASES:
        cpu = per[("reading", case)] / per[("none", case)]
        thr = rps[("stalled", case)] / rps[("none", case)]
        print(f"   {'met   ' if cpu <= 1.3 else 'MISSED'} {case} tarnix CPU per request, one "
              f"reading feed client / none: {cpu:.3f} (<= 1.3)")
        print(f"   {'met   ' if thr >= 0.9 else 'MISSED'} {case} requests/s, one stalled feed "
              f"client / none: {thr:.3f} (>= 0.9)")
    print(f"   {'met   ' if dropped and all(dropped) else 'MISSED'} stalled client dropped in "
          f"every stalled run: {dropped}")


if __name__ == "__main__":
    main()
