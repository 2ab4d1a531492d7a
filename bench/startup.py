#!/usr/bin/env python3
"""Start-up time and idle memory of velk-server, against an exec of /bin/true.

Measures, over repeated runs, the time from starting the process to the first
answered request (GET /velk-api/health), in ephemeral mode and with a data
directory (new, so the migrations run, and one kept between runs), and the
resident memory of an idle server once it has answered. Each server start is
followed by an exec of /bin/true, started and waited for the same way, so the
ratio of the two medians holds even on a busy machine; `--help` is timed the
same way. Several `--server` options alternate their runs (a baseline and a
branch under the same load); the load average is printed before and after.

Every timed start, of the server or of /bin/true, follows the same idle
pause (`--pause`): on a virtual machine a start right after other work runs
on warm processors and one after a pause does not, and it can take twice as
long, so both sides of the ratio are taken alike. /bin/true (and `--help`)
is waited for in the kernel, the quickest way to see a process end; the
first answer is polled for with a short sleep between tries (`--poll`),
which costs it up to that sleep. A poller that spins instead keeps busy the
processor the server was started from, and the server's start waits for
it: on a virtual machine that alone made the first answer up to 2 ms later.

    python3 bench/startup.py [--server build/src/server/velk-server ...] [--runs 21]
"""
import argparse
import http.client
import os
import signal
import socket
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")
TRUE = "/bin/true"
MODES = ("ephemeral", "new data directory", "existing data directory")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    """Resident memory, and its part not backed by files (the program's own
    code pages count in the first as far as the kernel mapped them ahead)."""
    rss = anon = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("RssAnon:"):
                anon = int(line.split()[1])
    return rss, anon


PAUSE = 0.3
POLL = 0.0001


def exec_time(args):
    """Seconds from starting `args` to its exit, output discarded."""
    time.sleep(PAUSE)
    started = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.wait()
    return time.perf_counter() - started


def one_run(server, mode, workdir, tag):
    port = free_port()
    args = [server, "--host", "127.0.0.1", "--port", str(port)]
    if mode == "ephemeral":
        args += ["--ephemeral"]
    elif mode == "new data directory":
        args += ["--data-dir", os.path.join(workdir, f"data-{tag}-{port}")]
    else:
        args += ["--data-dir", os.path.join(workdir, f"data-{tag}-kept")]
    env = dict(os.environ, SPDLOG_LEVEL="warn")
    time.sleep(PAUSE)
    started = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, cwd=workdir)
    try:
        while True:
            if proc.poll() is not None:
                raise RuntimeError(f"velk-server exited with {proc.returncode}")
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                conn.request("GET", "/velk-api/health")
                resp = conn.getresponse()
                resp.read()
                conn.close()
                if resp.status == 200:
                    break
            except OSError:
                if POLL:
                    time.sleep(POLL)
        first_answer = time.perf_counter() - started
        time.sleep(0.3)  # let start-up work settle before reading memory
        rss = rss_kib(proc.pid)
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return first_answer, rss


def summary(name, values, unit, scale):
    values = [v * scale for v in values]
    print(f"{name:<58} median {statistics.median(values):8.2f} {unit}   "
          f"min {min(values):8.2f}   max {max(values):8.2f}   ({len(values)} runs)")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    global PAUSE, POLL
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", action="append", help="velk-server to measure; repeat to alternate several")
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--modes", default=",".join(MODES), help="comma-separated subset of: " + ", ".join(MODES))
    ap.add_argument("--pause", type=float, default=PAUSE,
                    help="seconds of idleness before every timed start (default %(default)s)")
    ap.add_argument("--poll", type=float, default=POLL,
                    help="seconds between tries while waiting for the first answer; 0 spins (default %(default)s)")
    opts = ap.parse_args()
    PAUSE = opts.pause
    POLL = opts.poll
    servers = [os.path.abspath(s) for s in (opts.server or [DEFAULT_SERVER])]
    modes = [m.strip() for m in opts.modes.split(",") if m.strip()]
    for m in modes:
        if m not in MODES:
            ap.error(f"unknown mode {m!r}")
    print(f"load average {loadavg()}")
    with tempfile.TemporaryDirectory(prefix="velk-bench-") as workdir:
        # --help: the loader and static initialisation, nothing else.
        helps = {s: [] for s in servers}
        trues = []
        for s in servers:
            exec_time([s, "--help"])  # warm the page cache
        for _ in range(opts.runs):
            for s in servers:
                helps[s].append(exec_time([s, "--help"]))
                trues.append(exec_time([TRUE]))
        true_help = statistics.median(trues)
        summary("exec of /bin/true (beside --help)", trues, "ms", 1000)
        for s in servers:
            summary(f"--help  [{s}]", helps[s], "ms", 1000)
            print(f"{'':<58} ratio to /bin/true {statistics.median(helps[s]) / true_help:6.1f}")

        for mode in modes:
            times = {s: [] for s in servers}
            rss = {s: [] for s in servers}
            trues = []
            for i, s in enumerate(servers):
                one_run(s, mode, workdir, i)  # warm the page cache; creates the kept directory
            for _ in range(opts.runs):
                for i, s in enumerate(servers):
                    t, r = one_run(s, mode, workdir, i)
                    times[s].append(t)
                    rss[s].append(r)
                    trues.append(exec_time([TRUE]))
            true_median = statistics.median(trues)
            print()
            summary(f"exec of /bin/true (beside {mode})", trues, "ms", 1000)
            for s in servers:
                summary(f"first answer, {mode}  [{s}]", times[s], "ms", 1000)
                print(f"{'':<58} ratio to /bin/true {statistics.median(times[s]) / true_median:6.1f}")
                summary(f"idle resident memory, {mode}  [{s}]", [r for r, _ in rss[s]], "MiB", 1 / 1024)
                summary(f"  of it anonymous, {mode}  [{s}]", [a for _, a in rss[s]], "MiB", 1 / 1024)
    print(f"load average {loadavg()}")


if __name__ == "__main__":
    main()
