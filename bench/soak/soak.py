#!/usr/bin/env python3
"""The fault soak's driver, started by run.sh after the build (see run.sh for the why).

Two phases of SOAK_SECONDS / 2 each, one per frame mode (protobuf, then JSON with
PROTOBUF_DISABLED=true and the devserver's -json). Each phase starts nginx, tarnix-devserver with
the inspector enabled, and tarnix in a pseudo-terminal (the full-screen console), then runs two
wrk loads side by side through the tunnel for the whole phase:

  small  8 connections, GET of 100 bytes
  big    2 connections, GET of 1 MiB and POST of 1 MiB in turn

Both pause a little between requests (SOAK_SMALL_PAUSE_MS, SOAK_BIG_PAUSE_MS) so that the soak
leaves CPU to the rest of the machine. The frame modes run one after the other: a tarnix keeps
its mode for the whole run and the service port is fixed, so both side by side would need a
second network namespace and twice the CPU. The two body sizes run side by side, so each of
them meets every fault. During the load:

  every 20 s  the devserver is killed (SIGKILL) and started again
  every 30 s  nginx (master and worker) is killed (SIGKILL) and started again
  every 10 s  a feed client connects to the inspector, reads for 5 s and leaves

At the end of a phase it presses "r" (the console must show the key's activity line: its loop
still answers) and "q" (tarnix must end with status 0, leave the alternate screen and give the
terminal back in the modes it found: what a user needs to go on in that terminal). tarnix's log
is read for fatal lines: each gzip backup as it appears (under this load the log rotates within
a minute and backups are pruned within minutes), and the current file at the end. It prints the
figures of both phases and one PASS or FAIL line per check; the exit status is 1 when a check
failed.
"""

import fcntl
import gzip
import importlib.util
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


tb = load("tunnel_bench", os.path.join(HERE, "..", "tunnel", "bench.py"))
ib = load("inspect_bench", os.path.join(HERE, "..", "inspect", "bench.py"))

SOAK_SECONDS = int(os.environ.get("SOAK_SECONDS", "600"))
PHASE_SECONDS = SOAK_SECONDS // 2
MODES = ["protobuf", "json"]
DEV_PERIOD = 20
NGINX_PERIOD = 30
FEED_PERIOD = 10
FEED_STAY = 5
OUTAGE = 0.5  # seconds between a kill and the restart
SLOW_LIMIT_S = 31
WRK_TIMEOUT_S = 60  # above the limit, so a slow answer is counted and not dropped as a timeout
SMALL_PAUSE_MS = int(os.environ.get("SOAK_SMALL_PAUSE_MS", "10"))
BIG_PAUSE_MS = int(os.environ.get("SOAK_BIG_PAUSE_MS", "50"))
LOADS = [("small", 8, SMALL_PAUSE_MS), ("big", 2, BIG_PAUSE_MS)]
# The first memory figure: after the first minute, or a third into a shorter phase.
EARLY_RSS_AT = min(60, PHASE_SECONDS // 3)
RSS_GROWTH_LIMIT = 1.2
ROWS, COLS = 50, 120
# A fatal or panic line: the level opens a text line (after its colour code in the local run mode)
# or is the "level" field of a JSON line.
FATAL_RE = re.compile(r"^(?:\x1b\[[0-9;]*m)?(?:FATAL|PANIC)\b|\"level\":\s*\"(?:fatal|panic)\"")
ANSI_RE = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[=>78]")


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


class Terminal:
    """A pseudo-terminal for tarnix. A reader thread drains it and keeps the last 256 KiB."""

    KEEP = 256 * 1024

    def __init__(self):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
        # The modes tarnix finds; it must leave the same ones behind.
        self.initial = termios.tcgetattr(self.slave)
        self.tail = bytearray()
        self.total = 0
        self.lock = threading.Lock()
        self.thread = tb.drain(self.master, self._keep)

    def _keep(self, data):
        with self.lock:
            self.total += len(data)
            self.tail += data
            if len(self.tail) > 2 * self.KEEP:
                del self.tail[:-self.KEEP]

    def mark(self):
        with self.lock:
            return self.total

    def since(self, mark):
        """Output written after mark (as far as it is still kept)."""
        with self.lock:
            n = min(self.total - mark, len(self.tail))
            return bytes(self.tail[len(self.tail) - n:]) if n > 0 else b""

    def press(self, key):
        os.write(self.master, key)

    def close(self):
        os.close(self.slave)
        os.close(self.master)
        self.thread.join(timeout=5)


class Devserver:
    def __init__(self, workdir, mode):
        self.workdir, self.mode = workdir, mode
        self.proc = None
        self.starts = 0

    def start(self):
        self.starts += 1
        args = ["taskset", "-c", tb.TUNNEL_CPU,
                os.path.join(tb.BUILD, "tools/devserver/tarnix-devserver"),
                "-port", str(tb.SERVICE_PORT), "-inspect", "-inspect-secret", ib.SECRET,
                "-console-port", "0"]
        if self.mode == "json":
            args.append("-json")
        out_path = os.path.join(self.workdir, f"devserver-{self.mode}-{self.starts}.out")
        with open(out_path, "w") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            with open(out_path) as f:
                if "listening on" in f.read():
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"tarnix-devserver did not start; see {out_path}")

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.proc is not None:
            tb.stop(self.proc, "tarnix-devserver")


def kill_nginx(nginx):
    """SIGKILL to the master and its workers: a worker left alone would go on serving."""
    workers = []
    try:
        with open(f"/proc/{nginx.master}/task/{nginx.master}/children") as f:
            workers = [int(p) for p in f.read().split()]
    except FileNotFoundError:
        pass
    for pid in [nginx.master] + workers:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid in workers:
        while os.path.exists(f"/proc/{pid}"):
            time.sleep(0.01)
    os.unlink(os.path.join(nginx.prefix, "nginx.pid"))


def write_nginx_conf(nginx):
    # The tunnel benchmark's server, plus an upload route that reads and drops 1 MiB bodies.
    path = os.path.join(nginx.prefix, "nginx.conf")
    with open(path) as f:
        conf = f.read()
    root = f"root {nginx.prefix}/html;"
    conf = conf.replace(root, root + "\n        client_max_body_size 2m;\n"
                        "        location = /upload { return 200 \"ok\\n\"; }")
    with open(path, "w") as f:
        f.write(conf)


def parse_wrk(out):
    result = {"statuses": {}, "socket": {}, "slow": None, "max_ms": None, "n": 0}
    m = re.search(r"^SOAK statuses(.*)$", out, re.M)
    if m:
        for item in m.group(1).split():
            code, n = item.split("=")
            result["statuses"][int(code)] = int(n)
    m = re.search(r"^SOAK socket (.*)$", out, re.M)
    if m:
        result["socket"] = {k: int(v) for k, v in (i.split("=") for i in m.group(1).split())}
    m = re.search(r"^SOAK latency n=(\d+) max_us=(\d+) slow=(\d+)$", out, re.M)
    if m:
        result["n"], result["max_ms"], result["slow"] = (int(m.group(1)), int(m.group(2)) / 1000,
                                                         int(m.group(3)))
    return result


def start_wrk(name, conns, pause, duration, workdir, mode):
    out = open(os.path.join(workdir, f"wrk-{mode}-{name}.out"), "w")
    proc = subprocess.Popen(
        ["taskset", "-c", tb.LOAD_CPU, "wrk", "-t1", f"-c{conns}", f"-d{duration}s",
         "--latency", "--timeout", f"{WRK_TIMEOUT_S}s", "-s", os.path.join(HERE, "soak.lua"),
         f"http://127.0.0.1:{tb.SERVICE_PORT}/", "--", name, str(pause)],
        stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
        env=dict(os.environ, SOAK_SLOW_US=str(SLOW_LIMIT_S * 1_000_000)))
    return proc, out


class LogWatch:
    """Reads tarnix's log for fatal lines: each rotated backup once, before pruning removes it,
    and the current file at the end."""

    def __init__(self, home):
        self.dir = os.path.join(home, ".tarnix/logs")
        self.seen = set()
        self.bytes = 0
        self.fatal = []

    def _take(self, text):
        self.bytes += len(text)
        self.fatal += [line for line in text.splitlines() if FATAL_RE.search(line)]

    def scan(self, final=False):
        names = sorted(os.listdir(self.dir)) if os.path.isdir(self.dir) else []
        for name in names:
            path = os.path.join(self.dir, name)
            if name.endswith(".gz") and name not in self.seen:
                try:
                    with gzip.open(path, "rt", errors="replace") as f:
                        text = f.read()
                except (OSError, EOFError):
                    continue  # still being written (read at the next scan) or already pruned
                self.seen.add(name)
                self._take(text)
            elif final and name.endswith(".log"):
                with open(path, errors="replace") as f:
                    self._take(f.read())


def run_phase(mode, workdir):
    home = os.path.join(workdir, f"home-{mode}")
    os.makedirs(home)
    r = {"mode": mode, "rss": [], "feed_ok": 0, "feed_failed": [], "feed_bytes": 0,
         "dev_kills": 0, "nginx_kills": 0, "died_at": None}
    nginx = tb.Nginx(os.path.join(workdir, f"nginx-{mode}"))
    write_nginx_conf(nginx)
    nginx.start()
    dev = Devserver(workdir, mode)
    dev.start()
    term = Terminal()
    env = dict(os.environ, PELMAR_MODE="local", HOME=home, TERM="xterm-256color")
    for name in ("PROTOBUF_DISABLED", "NO_COLOR", "COLORTERM"):
        env.pop(name, None)
    if mode == "json":
        env["PROTOBUF_DISABLED"] = "true"
    tarnix = subprocess.Popen(
        ["taskset", "-c", tb.TUNNEL_CPU, os.path.join(tb.BUILD, "src/tarnix"), str(nginx.port),
         "demo"],
        env=env, stdin=term.slave, stdout=term.slave, stderr=term.slave, start_new_session=True)
    wrks = []
    feed = None
    logs = LogWatch(home)
    try:
        if not tb.wait_http(f"http://127.0.0.1:{tb.SERVICE_PORT}/small.bin", 30):
            raise RuntimeError(f"the tunnel did not answer in {mode} mode")
        log(f"{mode}: tarnix {tarnix.pid} serves; load for {PHASE_SECONDS} s with faults")
        for name, conns, pause in LOADS:
            wrks.append((name,) + start_wrk(name, conns, pause, PHASE_SECONDS, workdir, mode))
        t0 = time.monotonic()
        next_dev, next_nginx, next_feed = DEV_PERIOD, NGINX_PERIOD, FEED_PERIOD / 2
        feed_until = None
        next_sample = 10
        while True:
            t = time.monotonic() - t0
            if t >= PHASE_SECONDS:
                break
            if tarnix.poll() is not None:
                r["died_at"] = t
                log(f"{mode}: tarnix ended with status {tarnix.returncode} at {t:.0f} s")
                break
            if t >= next_dev:
                next_dev += DEV_PERIOD
                dev.kill()
                r["dev_kills"] += 1
                time.sleep(OUTAGE)
                dev.start()
            if t >= next_nginx:
                next_nginx += NGINX_PERIOD
                kill_nginx(nginx)
                r["nginx_kills"] += 1
                time.sleep(OUTAGE)
                nginx.start()
            if feed is None and t >= next_feed:
                next_feed += FEED_PERIOD
                try:
                    feed = ib.FeedClient(reading=True)
                    feed_until = t + FEED_STAY
                    r["feed_ok"] += 1
                except (OSError, RuntimeError) as e:
                    r["feed_failed"].append(f"{t:.0f} s: {e}")
            if feed is not None and t >= feed_until:
                feed.close()
                r["feed_bytes"] += feed.bytes
                feed = None
            if t >= next_sample:
                next_sample += 10
                logs.scan()
                r["rss"].append((round(t), tb.status_kib(tarnix.pid, "VmRSS")))
                if len(r["rss"]) % 6 == 0:
                    log(f"{mode}: {t:.0f} s, tarnix RSS {r['rss'][-1][1] / 1024:.1f} MiB")
            if t >= EARLY_RSS_AT and "early_rss" not in r:
                r["early_rss"] = (round(t), tb.status_kib(tarnix.pid, "VmRSS"),
                                  len(os.listdir(f"/proc/{tarnix.pid}/fd")))
            time.sleep(0.1)
        if feed is not None:
            feed.close()
            r["feed_bytes"] += feed.bytes
            feed = None
        for name, proc, out in wrks:
            try:
                proc.wait(timeout=WRK_TIMEOUT_S + 30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            out.close()
            with open(out.name) as f:
                r[name] = parse_wrk(f.read())
        wrks = []
        r["alive"] = tarnix.poll() is None
        if r["alive"]:
            r["end_rss"] = (round(time.monotonic() - t0), tb.status_kib(tarnix.pid, "VmRSS"),
                            len(os.listdir(f"/proc/{tarnix.pid}/fd")))
            r.update(check_terminal(tarnix, term))
        logs.scan(final=True)
        r["log_bytes"], r["backups"], r["fatal"] = logs.bytes, len(logs.seen), logs.fatal
        return r
    finally:
        if feed is not None:
            feed.close()
        for _, proc, out in wrks:
            proc.kill()
            proc.wait()
            out.close()
        if tarnix.poll() is None:
            tb.stop(tarnix, "tarnix")
        term.close()
        dev.stop()
        nginx.stop()


def check_terminal(tarnix, term):
    """"r" must bring its activity line to the screen; "q" must end tarnix with status 0, leave
    the alternate screen and give back the terminal's modes."""
    r = {}
    mark = term.mark()
    term.press(b"r")
    deadline = time.time() + 5
    r["key_answered"] = False
    while time.time() < deadline and not r["key_answered"]:
        time.sleep(0.2)
        screen = ANSI_RE.sub("", term.since(mark).decode("utf-8", "replace"))
        r["key_answered"] = "'r' key pressed, isPaused=false" in screen
    mark = term.mark()
    term.press(b"q")
    try:
        r["quit_status"] = tarnix.wait(timeout=5)
    except subprocess.TimeoutExpired:
        r["quit_status"] = None
        return r
    time.sleep(0.3)  # the reader takes the last bytes
    tail = term.since(mark)
    r["left_alt_screen"] = b"\x1b[?1049l" in tail
    r["modes_restored"] = termios.tcgetattr(term.slave) == term.initial
    return r


def summary(results):
    checks = []

    def check(ok, text):
        checks.append(ok)
        print(f"{'PASS' if ok else 'FAIL'} {text}")

    print(f"\n== fault soak: {SOAK_SECONDS} s, {PHASE_SECONDS} s per frame mode; loads side by side: "
          + ", ".join(f"{n} c{c} pause {p} ms" for n, c, p in LOADS))
    grand = {}
    for r in results:
        mode = r["mode"]
        print(f"\n-- {mode} mode: devserver killed {r['dev_kills']}x, nginx killed "
              f"{r['nginx_kills']}x, feed client sessions {r['feed_ok']} "
              f"({r['feed_bytes'] / 1e6:.1f} MB read)")
        for name, _, _ in LOADS:
            w = r.get(name)
            if w is None:
                continue
            st = w["statuses"]
            served = sum(n for c, n in st.items() if 200 <= c < 400)
            other = ", ".join(f"{c}: {n}" for c, n in sorted(st.items()) if not 200 <= c < 400)
            sock = w["socket"]
            print(f"   {name:5} served {served}; statuses {other or 'none other'}; socket errors "
                  f"connect {sock.get('connect')}, read {sock.get('read')}, write "
                  f"{sock.get('write')}, timeout {sock.get('timeout')}; slowest "
                  f"{w['max_ms'] / 1000 if w['max_ms'] is not None else float('nan'):.2f} s")
            for c, n in st.items():
                grand[c] = grand.get(c, 0) + n
            for k, n in sock.items():
                grand[k] = grand.get(k, 0) + n
        rss = " ".join(f"{t}s:{k / 1024:.1f}" for t, k in r["rss"])
        print(f"   tarnix RSS MiB every 10 s: {rss}")
        if "early_rss" in r and "end_rss" in r:
            print(f"   tarnix open files: {r['early_rss'][2]} at {r['early_rss'][0]} s, "
                  f"{r['end_rss'][2]} at the end")
        print(f"   log: {r['log_bytes'] / 1e6:.1f} MB written and read, {r['backups']} rotated "
              f"backups")

    served = sum(n for c, n in grand.items() if isinstance(c, int) and 200 <= c < 400)
    answers = sum(n for c, n in grand.items() if isinstance(c, int))
    print(f"\nrequests served (2xx): {served} of {answers} answers")
    print("errors by class: " + ", ".join(
        [f"status {c}: {n}" for c, n in sorted((c, n) for c, n in grand.items()
                                               if isinstance(c, int) and not 200 <= c < 400)]
        + [f"socket {k}: {grand.get(k, 0)}" for k in ("connect", "read", "write", "timeout")]))
    print("   (expected: 502 while the devserver restarts and tarnix redials, no tunnel being "
          "connected;\n    500 while nginx is down; socket read errors where the devserver's kill "
          "cuts wrk's connections,\n    connect and write errors from wrk's reconnect attempts "
          "while the devserver is down)\n")

    for r in results:
        mode = r["mode"]
        loads = [r[n] for n, _, _ in LOADS if n in r]
        st = {}
        for w in loads:
            for c, n in w["statuses"].items():
                st[c] = st.get(c, 0) + n
        ok_n = sum(n for c, n in st.items() if 200 <= c < 400)
        total = sum(st.values())
        check(len(loads) == len(LOADS) and total > 0 and ok_n >= 0.5 * total,
              f"{mode}: most answers are served (2xx): {ok_n} of {total}")
        unexpected = {c: n for c, n in st.items() if not (200 <= c < 400 or c in (500, 502))}
        check(not unexpected, f"{mode}: no answers other than 2xx, 500, 502: {unexpected or 'none'}")
        slow = sum(w["slow"] for w in loads if w["slow"] is not None)
        timeouts = sum(w["socket"].get("timeout", 0) for w in loads)
        known = all(w["slow"] is not None for w in loads) and len(loads) == len(LOADS)
        check(known and slow == 0 and timeouts == 0,
              f"{mode}: requests that waited longer than {SLOW_LIMIT_S} s: {slow} answered, "
              f"{timeouts} past wrk's {WRK_TIMEOUT_S} s timeout")
        if "early_rss" in r and "end_rss" in r:
            early, end = r["early_rss"][1], r["end_rss"][1]
            check(end <= RSS_GROWTH_LIMIT * early,
                  f"{mode}: tarnix RSS {early / 1024:.1f} MiB at {r['early_rss'][0]} s, "
                  f"{end / 1024:.1f} MiB at the end ({end / early:.2f}x, at most "
                  f"{RSS_GROWTH_LIMIT}x)")
        else:
            check(False, f"{mode}: tarnix RSS at {EARLY_RSS_AT} s and at the end were not read")
        check(r.get("alive", False) and r["died_at"] is None,
              f"{mode}: tarnix alive after the load"
              + (f" (ended at {r['died_at']:.0f} s)" if r["died_at"] is not None else ""))
        fatal = r["fatal"]
        check(r["log_bytes"] > 0 and not fatal,
              f"{mode}: log ({r['backups']} gzip backups) free of fatal lines"
              + (f"; first: {fatal[0][:160]}" if fatal else ""))
        check(not r["feed_failed"] and r["feed_ok"] > 0,
              f"{mode}: feed client connected {r['feed_ok']}x"
              + (f", refused {r['feed_failed']}" if r["feed_failed"] else ""))
        check(r.get("key_answered", False),
              f"{mode}: tarnix answers a key ('r' shows its activity line)")
        check(r.get("quit_status") == 0 and r.get("left_alt_screen", False)
              and r.get("modes_restored", False),
              f"{mode}: after 'q' tarnix ends with status {r.get('quit_status')}, the terminal "
              f"leaves the alternate screen ({r.get('left_alt_screen')}) and has its modes back "
              f"({r.get('modes_restored')})")
    print(f"\n{'PASS' if all(checks) else 'FAIL'} fault soak: {sum(checks)} of {len(checks)} "
          f"checks passed")
    return all(checks)


def main():
    if PHASE_SECONDS < 30:
        sys.exit("SOAK_SECONDS must be at least 60")
    # No socket of the driver (the feed client's above all) may wait for ever on a hung peer.
    socket.setdefaulttimeout(15)
    workdir = tempfile.mkdtemp(prefix="tarnix-soak.")
    os.chmod(workdir, 0o755)  # nginx's workers must reach the files below it
    log(f"fault soak: {SOAK_SECONDS} s; work files in {workdir}; tarnix, devserver and nginx on "
        f"CPU {tb.TUNNEL_CPU}, wrk on CPU {tb.LOAD_CPU}")
    results = []
    for mode in MODES:
        results.append(run_phase(mode, workdir))
    ok = summary(results)
    if ok and not os.environ.get("SOAK_KEEP"):
        shutil.rmtree(workdir, ignore_errors=True)
    else:
        print(f"work files kept in {workdir}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
