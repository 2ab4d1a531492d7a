#!/usr/bin/env python3
"""Start-up time and idle memory of velk-server.

Measures, over repeated runs, the time from starting the process to the first
answered request (GET /velk-api/health), in ephemeral mode and with a data
directory (new, so the migrations run, and one kept between runs), and the resident memory of an idle
server once it has answered. Prints the median and the spread of each.

    python3 bench/startup.py [--server build/src/server/velk-server] [--runs 21]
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_run(server, mode, workdir):
    port = free_port()
    args = [server, "--host", "127.0.0.1", "--port", str(port)]
    if mode == "ephemeral":
        args += ["--ephemeral"]
    elif mode == "new data directory":
        args += ["--data-dir", os.path.join(workdir, f"data-{port}")]
    else:
        args += ["--data-dir", os.path.join(workdir, "data-kept")]
    env = dict(os.environ, SPDLOG_LEVEL="warn")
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
                pass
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
    print(f"{name:<44} median {statistics.median(values):8.2f} {unit}   "
          f"min {min(values):8.2f}   max {max(values):8.2f}   ({len(values)} runs)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=DEFAULT_SERVER)
    ap.add_argument("--runs", type=int, default=21)
    opts = ap.parse_args()
    opts.server = os.path.abspath(opts.server)
    with tempfile.TemporaryDirectory(prefix="velk-bench-") as workdir:
        for label in ("ephemeral", "new data directory", "existing data directory"):
            times, rss = [], []
            one_run(opts.server, label, workdir)  # warm the page cache; creates the kept directory
            for _ in range(opts.runs):
                t, r = one_run(opts.server, label, workdir)
                times.append(t)
                rss.append(r)
            summary(f"first answer, {label}", times, "ms", 1000)
            summary(f"idle resident memory, {label}", rss, "MiB", 1 / 1024)


if __name__ == "__main__":
    main()
