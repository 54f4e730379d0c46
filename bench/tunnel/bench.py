#!/usr/bin/env python3
"""The tunnel's end-to-end load driver, started by run.sh after the build.

It starts nginx (one worker, static files of 100 bytes, 1 MiB and 10 MiB) from a temporary
prefix. For each mode (protobuf, json) it starts tarnix-devserver on 127.0.0.1:8080 and tarnix in the
local run mode against nginx, both pinned to CPU 1 beside nginx, then loads the same files with
wrk (pinned to CPU 0) straight from nginx and through the tunnel, round after round. Around
every run it reads the CPU time (utime + stime) of tarnix, the devserver and the nginx worker
from /proc, and tarnix's resident memory (VmRSS, and VmHWM reset before each tunnel run). The
table gives the medians over the rounds and the ratios of the tunnel to the direct figures.
"""

import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BUILD = os.environ["TUNNEL_BENCH_BUILD"]
HERE = os.path.dirname(os.path.abspath(__file__))
DURATION = int(os.environ.get("TUNNEL_BENCH_DURATION", "5"))
ROUNDS = int(os.environ.get("TUNNEL_BENCH_ROUNDS", "3"))
MODES = os.environ.get("TUNNEL_BENCH_MODES", "protobuf json").split()
CASES_FILTER = os.environ.get("TUNNEL_BENCH_CASES", "")
# Runs tarnix under a wrapper (e.g. "perf record -g -o /tmp/tarnix.perf --"); its PID is then
# found as the wrapper's child.
TARNIX_WRAPPER = os.environ.get("TUNNEL_BENCH_TARNIX_WRAPPER", "").split()
SERVICE_PORT = 8080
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
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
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
        conf = os.path.join(self.prefix, "nginx.conf")
        subprocess.run(["taskset", "-c", TUNNEL_CPU, "nginx", "-p", self.prefix, "-c", conf,
                        "-e", os.path.join(self.prefix, "logs/error.log")], check=True,
                       stderr=subprocess.DEVNULL)
        pid_file = os.path.join(self.prefix, "nginx.pid")
        for _ in range(50):
            if os.path.exists(pid_file) and os.path.getsize(pid_file):
                break
            time.sleep(0.1)
        with open(pid_file) as f:
            self.master = int(f.read())
        self.worker = child_pid(self.master, required=True)

    def stop(self):
        if self.master is None:
            return
        try:
            os.kill(self.master, signal.SIGQUIT)
            for _ in range(50):
                os.kill(self.master, 0)
                time.sleep(0.1)
        except ProcessLookupError:
            pass


def run_mode(mode, workdir, nginx):
    home = os.path.join(workdir, f"home-{mode}")
    os.makedirs(home)
    env = dict(os.environ, PELMAR_MODE="local", HOME=home, TERM="xterm")
    dev_args = [os.path.join(BUILD, "tools/devserver/tarnix-devserver"), "-port", str(SERVICE_PORT)]
    if mode == "json":
        dev_args.append("-json")
        env["PROTOBUF_DISABLED"] = "true"
    else:
        env.pop("PROTOBUF_DISABLED", None)
    dev_out = open(os.path.join(workdir, f"devserver-{mode}.out"), "w")
    dev = subprocess.Popen(["taskset", "-c", TUNNEL_CPU] + dev_args, stdout=dev_out,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    tarnix_out = open(os.path.join(workdir, f"tarnix-{mode}.out"), "w")
    tarnix = None
    try:
        deadline = time.time() + 10
        while time.time() < deadline:
            with open(dev_out.name) as f:
                if "listening on" in f.read():
                    break
            time.sleep(0.05)
        tarnix = subprocess.Popen(
            ["taskset", "-c", TUNNEL_CPU] + TARNIX_WRAPPER +
            [os.path.join(BUILD, "src/tarnix"), str(nginx.port), "demo"],
            env=env, stdout=tarnix_out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        tarnix_pid = child_pid(tarnix.pid) if TARNIX_WRAPPER else tarnix.pid
        url = f"http://127.0.0.1:{SERVICE_PORT}/small.bin"
        if not wait_http(url, 30):
            raise RuntimeError(f"the tunnel did not answer in {mode} mode; see {tarnix_out.name}")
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
                tunnel_url = f"http://127.0.0.1:{SERVICE_PORT}/{path}"
                n0 = cpu_seconds(nginx.worker)
                d = wrk(direct_url, conc, DURATION)
                d["nginx_cpu"] = cpu_seconds(nginx.worker) - n0
                reset_peak(tarnix_pid)
                before = [cpu_seconds(p) for p in (tarnix_pid, dev.pid, nginx.worker)]
                t = wrk(tunnel_url, conc, DURATION)
                after = [cpu_seconds(p) for p in (tarnix_pid, dev.pid, nginx.worker)]
                t["tarnix_cpu"], t["dev_cpu"], t["nginx_cpu"] = (a - b for a, b in
                                                                 zip(after, before))
                t["peak_kib"] = status_kib(tarnix_pid, "VmHWM")
                entry = figures["cases"].setdefault(name, {"size": size, "conc": conc,
                                                           "direct": [], "tunnel": []})
                entry["direct"].append(d)
                entry["tunnel"].append(t)
                print(f"  {mode} round {rnd + 1} {name}: direct {d['rps']:.0f}/s, "
                      f"tunnel {t['rps']:.0f}/s, tarnix {t['tarnix_cpu']:.2f}s CPU, "
                      f"peak {t['peak_kib'] / 1024:.1f} MiB"
                      + (f", ERRORS {d['errors']}/{t['errors']}" if d["errors"] + t["errors"]
                         else ""), flush=True)
        time.sleep(1.0)
        figures["idle_after_rss_kib"] = status_kib(tarnix_pid, "VmRSS")
        logs = os.path.join(home, ".tarnix/logs")
        figures["log_bytes"] = sum(os.path.getsize(os.path.join(logs, n)) for n in os.listdir(logs))
        return figures
    finally:
        if tarnix is not None:
            stop(tarnix, "tarnix")
        stop(dev, "tarnix-devserver")
        dev_out.close()
        tarnix_out.close()
        if not os.environ.get("TUNNEL_BENCH_KEEP"):
            shutil.rmtree(home, ignore_errors=True)


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def per(cpu, requests, size):
    return cpu / requests * 10000, cpu / (requests * size / GiB)


def report(mode, fig):
    print(f"\n== {mode} mode: tarnix idle {fig['idle_rss_kib'] / 1024:.1f} MiB RSS after start "
          f"({fig['idle_file_kib'] / 1024:.1f} MiB files, {fig['idle_anon_kib'] / 1024:.1f} MiB "
          f"anonymous), "
          f"{fig['idle_after_rss_kib'] / 1024:.1f} MiB after the load; "
          f"log file {fig['log_bytes'] / MiB:.1f} MiB")
    hdr = (f"{'case':9} {'direct/s':>9} {'tunnel/s':>9} {'ratio':>6} {'dMB/s':>7} {'tMB/s':>7} "
           f"{'d p50':>7} {'t p50':>7} {'+p50':>6} {'d p99':>7} {'t p99':>7} {'p99x':>5} "
           f"{'tarnix s/10k':>12} {'s/GiB':>6} {'dev s/10k':>9} {'s/GiB':>6} "
           f"{'nginx s/10k':>11} {'peak MiB':>8} {'err':>4}")
    print(hdr)
    print("-" * len(hdr))
    out = {}
    for name, e in fig["cases"].items():
        d, t, size = e["direct"], e["tunnel"], e["size"]
        drps, trps = med(d, "rps"), med(t, "rps")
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
        out[name] = row
        print(f"{name:9} {drps:9.0f} {trps:9.0f} {row['ratio']:6.3f} {row['direct_mbs']:7.1f} "
              f"{row['tunnel_mbs']:7.1f} {row['d_p50']:7.3f} {row['t_p50']:7.3f} "
              f"{row['t_p50'] - row['d_p50']:6.3f} {row['d_p99']:7.3f} {row['t_p99']:7.3f} "
              f"{row['t_p99'] / row['d_p99']:5.2f} {tx[0]:12.3f} {tx[1]:6.2f} {dv[0]:9.3f} "
              f"{dv[1]:6.2f} {ng[0]:11.3f} {row['peak_mib']:8.1f} {row['errors']:4d}")
    return out


def targets(mode, fig, rows):
    checks = []
    cpu_gib_limit = 1.0 if mode == "protobuf" else 5.0

    def check(text, value, limit, at_most):
        if value is None:
            return
        ok = value <= limit if at_most else value >= limit
        checks.append((text, value, ("<=" if at_most else ">=") + f" {limit:g}", ok))

    def get(name, key):
        return rows[name][key] if name in rows else None

    check("100B c64 requests/s ratio", get("100B c64", "ratio"), 0.40, False)
    if "100B c1" in rows:
        check("100B c1 added p50 (ms)", rows["100B c1"]["t_p50"] - rows["100B c1"]["d_p50"],
              0.1, True)
        check("100B c1 p99 ratio", rows["100B c1"]["t_p99"] / rows["100B c1"]["d_p99"], 2.0, True)
    check("10MiB c1 MB/s ratio", get("10MiB c1", "ratio"), 0.30, False)
    check("10MiB c4 MB/s ratio", get("10MiB c4", "ratio"), 0.35, False)
    for name in ("100B c1", "100B c16", "100B c64"):
        if name in rows:
            check(f"{name} tarnix CPU / nginx CPU per request",
                  rows[name]["tarnix_10k"] / rows[name]["nginx_10k"], 1.0, True)
    for name in ("10MiB c1", "10MiB c4"):
        check(f"{name} tarnix CPU s/GiB", get(name, "tarnix_gib"), cpu_gib_limit, True)
    check("idle RSS (MiB)", fig["idle_rss_kib"] / 1024, 8.0, True)
    small = [rows[n]["peak_mib"] for n in rows if n.startswith("100B")]
    if small:
        check("peak RSS under 100B load (MiB)", max(small), 16.0, True)
    check("peak RSS 10MiB c4 (MiB)", get("10MiB c4", "peak_mib"), 64.0, True)
    print(f"-- targets, {mode} mode")
    for text, value, limit, ok in checks:
        print(f"   {'met   ' if ok else 'MISSED'} {text}: {value:.3f} ({limit})")


def main():
    workdir = tempfile.mkdtemp(prefix="tarnix-tunnel-bench.")
    os.chmod(workdir, 0o755)  # nginx's workers must reach the files below it
    nginx = Nginx(os.path.join(workdir, "nginx"))
    nginx.start()
    print(f"nginx worker {nginx.worker} on 127.0.0.1:{nginx.port}; devserver and tarnix on CPU "
          f"{TUNNEL_CPU} beside nginx; wrk on CPU {LOAD_CPU}; {ROUNDS} rounds of {DURATION} s; "
          f"work files in {workdir}", flush=True)
    try:
        results = {}
        for mode in MODES:
            results[mode] = run_mode(mode, workdir, nginx)
    finally:
        nginx.stop()
        shutil.rmtree(nginx.prefix, ignore_errors=True)
    for mode in MODES:
        rows = report(mode, results[mode])
        targets(mode, results[mode], rows)
    with open(os.path.join(workdir, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    print(f"\nraw figures: {workdir}/results.json")


if __name__ == "__main__":
    main()
