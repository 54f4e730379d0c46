#!/usr/bin/env python3
"""The tunnel's end-to-end load driver, started by run.sh after the build.

It starts nginx (one worker, static files of 100 bytes, 1 MiB and 10 MiB) from a temporary
prefix. For each mode it starts tarnix-devserver and tarnix against nginx, both pinned to CPU 1
beside nginx, then loads the same files with wrk (pinned to CPU 0) straight from nginx and
through the tunnel, round after round. The modes:

  protobuf  the local run mode (PELMAR_MODE=local, debug log in text lines), binary frames
  json      the same with PROTOBUF_DISABLED=true and the devserver's -json
  prod      tarnix as users run it: no PELMAR_MODE, so the tunnel record comes over https and
            the tunnel over wss from the service's own names (which run.sh points at 127.0.0.1),
            and the log is at info level in JSON lines; the devserver serves TLS on port 443
            with a certificate made for the run, and wrk speaks https to it

Placement: every process under test (nginx, the devserver, tarnix, wrk) stays in the process
session of this script. The kernel's autogroup scheduler puts each session in a scheduling group
of its own; a process in a session of its own (a daemonised nginx, or a tarnix started with
setsid to give it a terminal) then gets half of the shared core against the rest, which on one
core doubled the CPU per request of all three and halved the throughput. So nginx runs in the
foreground (daemon off) as a child of this script, and tarnix gets a pseudo-terminal opened here
and passed as its standard input, output and error, without a new session: it runs its
full-screen console as users see it, and a thread drains the terminal.

Around every run it reads the CPU time (utime + stime) of tarnix, the devserver and the nginx
worker from /proc, and tarnix's resident memory (VmRSS, and VmHWM reset before each tunnel run).
The table gives the medians over the rounds and the ratios of the tunnel to the direct figures.
After the rounds of a mode, a load of 10 MiB answers runs once more and tarnix's memory is read
10 s after it ends. Then, when the build has tarnix-counted (tarnix with a counting allocator),
that binary replaces tarnix for one run of 100-byte requests at c=16, which gives the
allocations and (from perf, when present) the system calls per request.

TUNNEL_BENCH_BUILDS="before=<build dir> after=<build dir>" compares builds in one sitting: each
mode runs with each build in turn against the same nginx.
"""

import fcntl
import json
import os
import re
import shutil
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import urllib.request

BUILD = os.environ["TUNNEL_BENCH_BUILD"]
# label=dir pairs; by default the one build of run.sh.
BUILDS = [tuple(item.split("=", 1)) for item in os.environ.get("TUNNEL_BENCH_BUILDS", "").split()]
BUILDS = BUILDS or [("", BUILD)]
HERE = os.path.dirname(os.path.abspath(__file__))
DURATION = int(os.environ.get("TUNNEL_BENCH_DURATION", "5"))
ROUNDS = int(os.environ.get("TUNNEL_BENCH_ROUNDS", "3"))
MODES = os.environ.get("TUNNEL_BENCH_MODES", "protobuf json prod").split()
CASES_FILTER = os.environ.get("TUNNEL_BENCH_CASES", "")
# Runs tarnix under a wrapper (e.g. "perf record -g -o /tmp/tarnix.perf --"); its PID is then
# found as the wrapper's child.
TARNIX_WRAPPER = os.environ.get("TUNNEL_BENCH_TARNIX_WRAPPER", "").split()
# Runs tarnix under callgrind and gives the instructions per request of each tunnel run (the
# counts are zeroed before the run and dumped after it): a figure the shared machine's load does
# not move. Much slower; use short runs of the small cases.
CALLGRIND = bool(os.environ.get("TUNNEL_BENCH_CALLGRIND"))
SERVICE_PORT = 8080
TLS_PORT = 443
# The production names, pointed at 127.0.0.1 by run.sh (empty: no production mode here).
BASE_DOMAIN = os.environ.get("TUNNEL_BENCH_BASE_DOMAIN", "")
PROD_REGION = "eu"
MEMORY_SETTLE = 10  # seconds after a load of 10 MiB answers before the memory is read
TUNNEL_CPU = "1"
LOAD_CPU = "0"
TICK = os.sysconf("SC_CLK_TCK")
MiB = 1 << 20
GiB = 1 << 30

# (name, file, body bytes, concurrency)
CASES = [
    ("100B c1", "small.bin", 100, 1),
    ("100B c16", "small.bin", 100, 16),
    ("100B c64", "small.bin", 100, 64),
    ("1MiB c1", "big.bin", MiB, 1),
    ("1MiB c16", "big.bin", MiB, 16),
    ("1MiB c64", "big.bin", MiB, 64),
    ("10MiB c1", "huge.bin", 10 * MiB, 1),
    ("10MiB c4", "huge.bin", 10 * MiB, 4),
]
if CASES_FILTER:
    CASES = [c for c in CASES if re.search(CASES_FILTER, c[0])]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / TICK


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    # Writing 5 to clear_refs resets VmHWM to the current VmRSS.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(url, concurrency, duration):
    cmd = ["taskset", "-c", LOAD_CPU, "wrk", "-t1", f"-c{concurrency}", f"-d{duration}s",
           "--latency", "--timeout", "20s", url]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    result = {"errors": 0}
    m = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m),", out)
    result["requests"] = int(m.group(1))
    result["rps"] = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}(?:\.000)?%\s+(\S+)", out, re.M)
        result[f"p{pct}"] = to_ms(m.group(1))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        result["errors"] += int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        result["errors"] += sum(int(g) for g in m.groups())
    return result


def wait_http(url, limit):
    # The production mode's certificate is made for the service's names, not for 127.0.0.1.
    context = ssl._create_unverified_context() if url.startswith("https:") else None
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            with urllib.request.urlopen(url, timeout=2, context=context) as r:
                if r.status == 200:
                    r.read()
                    return True
        except Exception:
            pass
        time.sleep(0.2)
    return False


def child_pid(pid, required=False):
    for _ in range(100):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    if required:
        raise RuntimeError(f"process {pid} started no child")
    return pid


def stop(proc, name):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        print(f"{name} did not stop on SIGINT; killing PID {proc.pid}", file=sys.stderr)
        proc.kill()
        proc.wait()


class Nginx:
    """nginx from a temporary prefix on a free port of 127.0.0.1, pinned to the tunnel's CPU."""

    FILES = {"small.bin": 100, "big.bin": MiB, "huge.bin": 10 * MiB}

    def __init__(self, prefix):
        self.prefix = prefix
        self.master = None
        html = os.path.join(prefix, "html")
        for d in ("logs", "html", "tmp"):
            os.makedirs(os.path.join(prefix, d))
        for name, size in self.FILES.items():
            with open(os.path.join(html, name), "wb") as f:
                f.write(os.urandom(size))
            os.chmod(os.path.join(html, name), 0o644)
        # Workers of a root-started nginx run as an unprivileged user; let them read the files.
        os.chmod(prefix, 0o755)
        os.chmod(html, 0o755)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        with open(os.path.join(HERE, "nginx.conf.in")) as f:
            conf = f.read().replace("@PORT@", str(self.port)).replace("@PREFIX@", prefix)
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(conf)

    def start(self):
        # In the foreground, so it stays in this script's process session (see the placement).
        conf = os.path.join(self.prefix, "nginx.conf")
        self.proc = subprocess.Popen(
            ["taskset", "-c", TUNNEL_CPU, "nginx", "-p", self.prefix, "-c", conf, "-e",
             os.path.join(self.prefix, "logs/error.log"), "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.master = self.proc.pid
        self.worker = child_pid(self.master, required=True)

    def stop(self):
        if self.master is None:
            return
        try:
            os.kill(self.master, signal.SIGQUIT)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def drain(fd, on_data):
    """Reads `fd` until its end (or EIO: a terminal's last user is gone), passing each piece to
    `on_data`; on a thread of its own, which it returns."""

    def run():
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            on_data(data)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


class Terminal:
    """A pseudo-terminal of 80x24 for tarnix, drained by a thread; no new session."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.bytes = 0
        self.thread = drain(self.master, self._count)

    def _count(self, data):
        self.bytes += len(data)

    def child_started(self):
        os.close(self.slave)

    def close(self):
        self.thread.join(timeout=5)
        os.close(self.master)


def make_certificates(workdir):
    """A CA and a certificate it signs for the service's names; returns (ca, cert, key)."""
    d = os.path.join(workdir, "tls")
    os.makedirs(d, exist_ok=True)
    env = dict(os.environ, OPENSSL_CONF="/dev/null")
    ca, ca_key = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    cert, key = os.path.join(d, "service.pem"), os.path.join(d, "service.key")
    common = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-nodes", "-days", "2"]
    subprocess.run(common + ["-keyout", ca_key, "-out", ca, "-subj", "/CN=bench-ca", "-addext",
                             "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign"],
                   env=env, check=True, capture_output=True)
    names = [f"tunnel.{BASE_DOMAIN}", f"*.{PROD_REGION}.{BASE_DOMAIN}"]
    storage = os.environ.get("TUNNEL_BENCH_STORAGE_HOST")
    if storage:
        names.append(storage)
    san = "subjectAltName=" + ",".join(f"DNS:{n}" for n in names)
    subprocess.run(common + ["-keyout", key, "-out", cert, "-subj", "/CN=service", "-addext", san,
                             "-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                             "extendedKeyUsage=serverAuth", "-CA", ca, "-CAkey", ca_key],
                   env=env, check=True, capture_output=True)
    return ca, cert, key


def tunnel_base(mode):
    return (f"https://127.0.0.1:{TLS_PORT}" if mode == "prod"
            else f"http://127.0.0.1:{SERVICE_PORT}")


def start_pair(mode, build, workdir, nginx, tag, binary="src/tarnix"):
    """The devserver and tarnix of a mode, tarnix on its terminal; (dev, tarnix, pid, term,
    home, files to close)."""
    home = os.path.join(workdir, f"home-{tag}")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, TERM="xterm-256color")
    for name in ("PROTOBUF_DISABLED", "PELMAR_MODE", "NO_COLOR", "COLORTERM", "SSL_CERT_DIR"):
        env.pop(name, None)
    dev_args = [os.path.join(build, "tools/devserver/tarnix-devserver")]
    if mode == "prod":
        ca, cert, key = make_certificates(workdir)
        dev_args += ["-port", str(TLS_PORT), "-region", PROD_REGION, "-tls-cert", cert,
                     "-tls-key", key]
        env["SSL_CERT_FILE"] = ca
    else:
        dev_args += ["-port", str(SERVICE_PORT)]
        env["PELMAR_MODE"] = "local"
    if mode == "json":
        dev_args.append("-json")
        env["PROTOBUF_DISABLED"] = "true"
    dev_out = open(os.path.join(workdir, f"devserver-{tag}.out"), "w")
    dev = subprocess.Popen(["taskset", "-c", TUNNEL_CPU] + dev_args, stdout=dev_out,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        with open(dev_out.name) as f:
            if "listening on" in f.read():
                break
        time.sleep(0.05)
    env.update(EXTRA_ENV.get(binary, {}))
    wrapper = TARNIX_WRAPPER
    if CALLGRIND and binary == "src/tarnix":
        wrapper = ["valgrind", "--tool=callgrind",
                   f"--callgrind-out-file={workdir}/callgrind-{tag}.%p"]
    term = Terminal()
    tarnix = subprocess.Popen(
        ["taskset", "-c", TUNNEL_CPU] + wrapper +
        [os.path.join(build, binary), str(nginx.port), "demo"],
        env=env, stdin=term.slave, stdout=term.slave, stderr=term.slave)
    term.child_started()
    tarnix_pid = child_pid(tarnix.pid) if TARNIX_WRAPPER else tarnix.pid
    return dev, tarnix, tarnix_pid, term, home, [dev_out]


def stop_pair(dev, tarnix, term, files, home):
    if tarnix is not None:
        stop(tarnix, "tarnix")
    stop(dev, "tarnix-devserver")
    term.close()
    for f in files:
        f.close()
    if not os.environ.get("TUNNEL_BENCH_KEEP"):
        shutil.rmtree(home, ignore_errors=True)


# Environment of the counted binary: where its counters live (set by counts()).
EXTRA_ENV = {}


def run_mode(mode, build, tag, workdir, nginx):
    dev, tarnix, tarnix_pid, term, home, files = start_pair(mode, build, workdir, nginx, tag)
    try:
        base = tunnel_base(mode)
        url = f"{base}/small.bin"
        if not wait_http(url, 30):
            raise RuntimeError(f"the tunnel did not answer in {tag}; see {workdir}")
        time.sleep(1.0)
        # The split tells mapped files (the program and its libraries) from heap and stacks.
        figures = {"idle_rss_kib": status_kib(tarnix_pid, "VmRSS"),
                   "idle_file_kib": status_kib(tarnix_pid, "RssFile"),
                   "idle_anon_kib": status_kib(tarnix_pid, "RssAnon"), "cases": {}}
        # One short warm-up through the tunnel: the forwarder's pool and the buffers fill up.
        wrk(url, 16, 1)
        for rnd in range(ROUNDS):
            for name, path, size, conc in CASES:
                direct_url = f"http://127.0.0.1:{nginx.port}/{path}"
                tunnel_url = f"{base}/{path}"
                n0 = cpu_seconds(nginx.worker)
                d = wrk(direct_url, conc, DURATION)
                d["nginx_cpu"] = cpu_seconds(nginx.worker) - n0
                reset_peak(tarnix_pid)
                if CALLGRIND:
                    subprocess.run(["callgrind_control", "-z", str(tarnix_pid)],
                                   capture_output=True, check=True)
                before = [cpu_seconds(p) for p in (tarnix_pid, dev.pid, nginx.worker)]
                t = wrk(tunnel_url, conc, DURATION)
                after = [cpu_seconds(p) for p in (tarnix_pid, dev.pid, nginx.worker)]
                if CALLGRIND:
                    t["instructions"] = callgrind_dump(tarnix_pid, workdir, tag)
                t["tarnix_cpu"], t["dev_cpu"], t["nginx_cpu"] = (a - b for a, b in
                                                                 zip(after, before))
                t["peak_kib"] = status_kib(tarnix_pid, "VmHWM")
                entry = figures["cases"].setdefault(name, {"size": size, "conc": conc,
                                                           "direct": [], "tunnel": []})
                entry["direct"].append(d)
                entry["tunnel"].append(t)
                print(f"  {tag} round {rnd + 1} {name}: direct {d['rps']:.0f}/s, "
                      f"tunnel {t['rps']:.0f}/s, tarnix {t['tarnix_cpu']:.2f}s CPU, "
                      f"peak {t['peak_kib'] / 1024:.1f} MiB"
                      + (f", ERRORS {d['errors']}/{t['errors']}" if d["errors"] + t["errors"]
                         else ""), flush=True)
        time.sleep(1.0)
        figures["idle_after_rss_kib"] = status_kib(tarnix_pid, "VmRSS")
        # Memory that returns: one more load of 10 MiB answers, then the resident size a while
        # after it ended.
        if not os.environ.get("TUNNEL_BENCH_NO_SETTLE"):
            wrk(f"{base}/huge.bin", 4, DURATION)
            time.sleep(MEMORY_SETTLE)
            figures["settled_rss_kib"] = status_kib(tarnix_pid, "VmRSS")
        logs = os.path.join(home, ".tarnix/logs")
        figures["log_bytes"] = sum(os.path.getsize(os.path.join(logs, n)) for n in os.listdir(logs))
        return figures
    finally:
        stop_pair(dev, tarnix, term, files, home)


def callgrind_dump(pid, workdir, tag):
    """Dumps callgrind's counts since the last zeroing; the instructions they hold."""
    before = set(os.listdir(workdir))
    subprocess.run(["callgrind_control", "-d", str(pid)], capture_output=True, check=True)
    for _ in range(100):
        new = [n for n in set(os.listdir(workdir)) - before if n.startswith(f"callgrind-{tag}")]
        if new:
            time.sleep(0.5)  # written in one go, but give it a moment
            with open(os.path.join(workdir, new[0])) as f:
                m = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
            return int(m.group(1)) if m else 0
        time.sleep(0.1)
    return 0


def counts(mode, build, tag, workdir, nginx):
    """Allocations and system calls per 100-byte request at c=16, from tarnix-counted."""
    binary = "bench/tarnix-counted"
    if not os.path.exists(os.path.join(build, binary)) or TARNIX_WRAPPER:
        return None
    counter = os.path.join(workdir, f"counter-{tag}")
    with open(counter, "wb") as f:
        f.write(bytes(16))
    EXTRA_ENV[binary] = {"TARNIX_ALLOC_COUNTER": counter}
    dev, tarnix, pid, term, home, files = start_pair(mode, build, workdir, nginx,
                                                     f"{tag}-counted", binary)
    try:
        url = f"{tunnel_base(mode)}/small.bin"
        if not wait_http(url, 30):
            raise RuntimeError(f"the counted tarnix did not answer in {tag}")
        wrk(url, 16, 1)

        def read():
            with open(counter, "rb") as f:
                return struct.unpack("<QQ", f.read(16))

        perf = None
        if shutil.which("perf"):
            perf_out = os.path.join(workdir, f"perf-{tag}.csv")
            perf = subprocess.Popen(["perf", "stat", "-x,", "-o", perf_out, "-e",
                                     "raw_syscalls:sys_enter", "-p", str(pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        a0 = read()
        r = wrk(url, 16, DURATION)
        a1 = read()
        out = {"requests": r["requests"], "allocs": (a1[0] - a0[0]) / r["requests"],
               "alloc_bytes": (a1[1] - a0[1]) / r["requests"]}
        if perf is not None:
            perf.send_signal(signal.SIGINT)
            perf.wait()
            with open(perf_out) as f:
                m = re.search(r"^(\d+),,raw_syscalls:sys_enter", f.read(), re.M)
            if m:
                out["syscalls"] = int(m.group(1)) / r["requests"]
        return out
    finally:
        stop_pair(dev, tarnix, term, files, home)


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def per(cpu, requests, size):
    if requests == 0:  # nothing got through in the run
        return float("nan"), float("nan")
    return cpu / requests * 10000, cpu / (requests * size / GiB)


def report(mode, fig):
    settled = (f", {fig['settled_rss_kib'] / 1024:.1f} MiB {MEMORY_SETTLE} s after a load of "
               f"10 MiB answers" if "settled_rss_kib" in fig else "")
    print(f"\n== {mode}: tarnix idle {fig['idle_rss_kib'] / 1024:.1f} MiB RSS after start "
          f"({fig['idle_file_kib'] / 1024:.1f} MiB files, {fig['idle_anon_kib'] / 1024:.1f} MiB "
          f"anonymous), {fig['idle_after_rss_kib'] / 1024:.1f} MiB after the load{settled}; "
          f"log files {fig['log_bytes'] / MiB:.1f} MiB")
    c = fig.get("counts")
    if c:
        print(f"   per 100 B request at c=16: {c['allocs']:.1f} allocations "
              f"({c['alloc_bytes']:.0f} bytes)"
              + (f", {c['syscalls']:.2f} system calls" if "syscalls" in c else ""))
    hdr = (f"{'case':9} {'direct/s':>9} {'tunnel/s':>9} {'ratio':>6} {'dMB/s':>7} {'tMB/s':>7} "
           f"{'d p50':>7} {'t p50':>7} {'+p50':>6} {'d p99':>7} {'t p99':>7} {'p99x':>5} "
           f"{'tarnix s/10k':>12} {'xnginx':>6} {'s/GiB':>6} {'dev s/10k':>9} {'s/GiB':>6} "
           f"{'nginx s/10k':>11} {'peak MiB':>8} {'err':>4}")
    print(hdr)
    print("-" * len(hdr))
    out = {}
    for name, e in fig["cases"].items():
        d, t, size = e["direct"], e["tunnel"], e["size"]
        drps, trps = med(d, "rps"), med(t, "rps")
        drps = drps or float("nan")
        treq = sum(r["requests"] for r in t)
        dreq = sum(r["requests"] for r in d)
        tx = per(sum(r["tarnix_cpu"] for r in t), treq, size)
        dv = per(sum(r["dev_cpu"] for r in t), treq, size)
        ng = per(sum(r["nginx_cpu"] for r in d), dreq, size)
        row = {
            "direct_rps": drps, "tunnel_rps": trps, "ratio": trps / drps,
            "direct_mbs": drps * size / 1e6, "tunnel_mbs": trps * size / 1e6,
            "d_p50": med(d, "p50"), "t_p50": med(t, "p50"),
            "d_p99": med(d, "p99"), "t_p99": med(t, "p99"),
            "tarnix_10k": tx[0], "tarnix_gib": tx[1], "dev_10k": dv[0], "dev_gib": dv[1],
            "nginx_10k": ng[0], "peak_mib": max(r["peak_kib"] for r in t) / 1024,
            "errors": sum(r["errors"] for r in d + t),
        }
        row["x_nginx"] = row["tarnix_10k"] / row["nginx_10k"] if row["nginx_10k"] else 0.0
        if all("instructions" in r for r in t):
            row["instructions"] = sum(r["instructions"] for r in t) / treq
            print(f"   {name}: tarnix {row['instructions']:.0f} instructions per request "
                  f"(callgrind)")
        out[name] = row
        print(f"{name:9} {drps:9.0f} {trps:9.0f} {row['ratio']:6.3f} {row['direct_mbs']:7.1f} "
              f"{row['tunnel_mbs']:7.1f} {row['d_p50']:7.3f} {row['t_p50']:7.3f} "
              f"{row['t_p50'] - row['d_p50']:6.3f} {row['d_p99']:7.3f} {row['t_p99']:7.3f} "
              f"{row['t_p99'] / row['d_p99']:5.2f} {tx[0]:12.3f} {row['x_nginx']:6.2f} "
              f"{tx[1]:6.2f} {dv[0]:9.3f} {dv[1]:6.2f} {ng[0]:11.3f} {row['peak_mib']:8.1f} "
              f"{row['errors']:4d}")
    return out


def targets(mode, fig, rows):
    checks = []

    def check(text, value, limit, at_most):
        if value is None:
            return
        ok = value <= limit if at_most else value >= limit
        checks.append((text, value, ("<=" if at_most else ">=") + f" {limit:g}", ok))

    def get(name, key):
        return rows[name][key] if name in rows else None

    # tarnix's own CPU per small request against nginx's in the same run: 2.0x in the local
    # run mode (aim 1.5x), 1.6x as users run it.
    cpu_limit = 1.6 if mode.startswith("prod") else 2.0
    for name in ("100B c1", "100B c16", "100B c64"):
        check(f"{name} tarnix CPU / nginx CPU per request", get(name, "x_nginx"),
              cpu_limit, True)
    if "100B c1" in rows:
        check("100B c1 added p50 (ms)", rows["100B c1"]["t_p50"] - rows["100B c1"]["d_p50"],
              0.1, True)
        check("100B c1 p99 ratio", rows["100B c1"]["t_p99"] / rows["100B c1"]["d_p99"], 2.0, True)
    check("10MiB c1 MB/s ratio", get("10MiB c1", "ratio"), 0.30, False)
    check("10MiB c4 MB/s ratio", get("10MiB c4", "ratio"), 0.30, False)
    for name in ("10MiB c1", "10MiB c4"):
        check(f"{name} tarnix CPU s/GiB", get(name, "tarnix_gib"), 0.5, True)
    check("idle RSS (MiB)", fig["idle_rss_kib"] / 1024, 10.0, True)
    if "settled_rss_kib" in fig:
        check(f"RSS {MEMORY_SETTLE} s after 10 MiB answers, above idle (MiB)",
              (fig["settled_rss_kib"] - fig["idle_rss_kib"]) / 1024, 2.0, True)
    small = [rows[n]["peak_mib"] for n in rows if n.startswith("100B")]
    if small:
        check("peak RSS under 100B load (MiB)", max(small), 16.0, True)
    check("peak RSS 10MiB c4 (MiB)", get("10MiB c4", "peak_mib"), 64.0, True)
    if fig.get("counts"):
        check("allocations per 100 B request", fig["counts"]["allocs"], 15.0, True)
    print(f"-- targets, {mode}")
    for text, value, limit, ok in checks:
        print(f"   {'met   ' if ok else 'MISSED'} {text}: {value:.3f} ({limit})")


def main():
    workdir = tempfile.mkdtemp(prefix="tarnix-tunnel-bench.")
    os.chmod(workdir, 0o755)  # nginx's workers must reach the files below it
    nginx = Nginx(os.path.join(workdir, "nginx"))
    nginx.start()
    print(f"nginx worker {nginx.worker} on 127.0.0.1:{nginx.port}; devserver and tarnix on CPU "
          f"{TUNNEL_CPU} beside nginx; wrk on CPU {LOAD_CPU}; {ROUNDS} rounds of {DURATION} s; "
          f"all in this process session; work files in {workdir}", flush=True)
    runs = []
    try:
        results = {}
        for mode in MODES:
            if mode == "prod" and not BASE_DOMAIN:
                print("prod mode skipped: run.sh points the service's names at 127.0.0.1 only "
                      "when it runs as root", file=sys.stderr)
                continue
            for label, build in BUILDS:
                tag = f"{mode}/{label}" if label else mode
                safe = tag.replace("/", "-")
                results[tag] = run_mode(mode, build, safe, workdir, nginx)
                if not os.environ.get("TUNNEL_BENCH_NO_COUNTS"):
                    results[tag]["counts"] = counts(mode, build, safe, workdir, nginx)
                runs.append(tag)
    finally:
        nginx.stop()
        shutil.rmtree(nginx.prefix, ignore_errors=True)
    with open(os.path.join(workdir, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    for tag in runs:
        rows = report(tag, results[tag])
        targets(tag, results[tag], rows)
    print(f"\nraw figures: {workdir}/results.json")


if __name__ == "__main__":
    main()
