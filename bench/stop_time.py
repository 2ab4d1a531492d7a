#!/usr/bin/env python3
"""How long an idle velk-server takes to stop.

Starts the server (ephemeral, and with a new data directory), waits for its
listening line and one answered request, lets it idle for a moment, then
sends SIGTERM and measures the time until the process has exited. Prints the
median and the spread of each mode, and the exit statuses seen.

    python3 bench/stop_time.py [--server build/src/server/velk-server] [--runs 11] [--idle 0.5]
"""
import argparse
import http.client
import os
import re
import signal
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")
LISTENING = re.compile(rb"velk listening on http://\S+:(\d+) ")


def one_run(server, mode, workdir, idle):
    args = [server, "--host", "127.0.0.1", "--port", "0"]
    if mode == "ephemeral":
        args += ["--ephemeral"]
    else:
        args += ["--data-dir", os.path.join(workdir, f"data-{time.monotonic_ns()}")]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=workdir)
    port = None
    for line in iter(proc.stdout.readline, b""):
        m = LISTENING.search(line)
        if m:
            port = int(m.group(1))
            break
    if port is None:
        proc.wait()
        raise RuntimeError(f"velk-server exited with {proc.returncode} before listening")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/velk-api/health")
    conn.getresponse().read()
    conn.close()
    time.sleep(idle)  # idle: every worker is in its wait
    started = time.perf_counter()
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    took = time.perf_counter() - started
    proc.stdout.read()
    proc.stdout.close()
    return took, proc.returncode


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--server", default=DEFAULT_SERVER)
    p.add_argument("--runs", type=int, default=11)
    p.add_argument("--idle", type=float, default=0.5)
    a = p.parse_args()
    print(f"load average: {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory(prefix="velk-stop-") as workdir:
        for mode in ("ephemeral", "new data directory"):
            times, statuses = [], set()
            for _ in range(a.runs):
                took, rc = one_run(a.server, mode, workdir, a.idle)
                times.append(took * 1000)
                statuses.add(rc)
            print(f"{mode}: SIGTERM to exit median {statistics.median(times):.0f} ms, "
                  f"min {min(times):.0f} ms, max {max(times):.0f} ms, exit statuses {sorted(statuses)}")


if __name__ == "__main__":
    main()
