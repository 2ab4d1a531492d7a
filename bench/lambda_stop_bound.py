#!/usr/bin/env python3
"""How long after SIGINT a server exits while a function runs, by executor:
a command (that sleeps 30 s) and an HTTP endpoint (that holds the request
and never answers), each invoked synchronously and asynchronously, the
signal sent --into seconds after the run began. The README's bound: about
2 s (the stop grace) after the signal.

For each server given, in --rounds rounds that take the servers in turn (so
that they meet the same load): one fresh ephemeral server per case, one
signal, the wait for its exit. It prints per server and case the median,
least and greatest seconds from the signal to the exit, and each server's
medians as a ratio to the first one's, with the load average at the start
and the end.

    python3 bench/lambda_stop_bound.py --server /tmp/old/velk-server \\
        --server build/src/server/velk-server --rounds 5
"""
import argparse
import json
import os
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

from local_server import start_ephemeral

SLEEPER = r'''
import json, os, sys, time
event = json.load(sys.stdin)
open(event["begun"], "w").close()
time.sleep(30)
print("{}")
'''

SCRIPT = r'''
velk.lambda.function_("cmd", {timeout = 60,
    executor = {command = {"python3", velk.vars.dir .. "/sleeper.py"}}})
velk.lambda.function_("http", {timeout = 60, executor = {url = velk.vars.url}})
'''


class Holder:
    """An endpoint that reads each request and never answers; `begun` is set
    once a request has come in whole."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/"
        self.begun = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.hold, args=(conn,), daemon=True).start()

    def hold(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(body) < length:
                body += conn.recv(65536)
            self.begun.set()
            while conn.recv(65536):
                pass


def invoke(port, function, event, asynchronous):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/2015-03-31/functions/{function}/invocations",
                                 data=json.dumps(event).encode(), method="POST")
    req.add_header("Authorization", "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/lambda/aws4_request, "
                   "SignedHeaders=host, Signature=0")
    if asynchronous:
        req.add_header("X-Amz-Invocation-Type", "Event")
    try:
        urllib.request.urlopen(req, timeout=120).read()
    except Exception:  # noqa: BLE001 - a sync call is cut by the stop
        pass


def one_stop(server, directory, holder, executor, asynchronous, into):
    """Seconds from SIGINT to the exit of a fresh server whose one run (of
    `executor`) began `into` seconds before the signal."""
    proc, port = start_ephemeral(server, directory, None,
                                 ["--setup", os.path.join(directory, "setup.lua"), "--set", f"dir={directory}",
                                  "--set", f"url={holder.url}"])
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    begun = os.path.join(directory, f"begun-{time.monotonic_ns()}")
    holder.begun.clear()
    caller = threading.Thread(target=invoke, args=(port, executor, {"begun": begun}, asynchronous), daemon=True)
    caller.start()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if (executor == "http" and holder.begun.is_set()) or (executor == "cmd" and os.path.exists(begun)):
            break
        time.sleep(0.01)
    else:
        proc.kill()
        raise SystemExit(f"the {executor} run never began")
    time.sleep(into)
    signalled = time.monotonic()
    proc.send_signal(signal.SIGINT)
    proc.wait(60)
    took = time.monotonic() - signalled
    caller.join(30)
    return took, proc.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", action="append", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--into", type=float, default=0.2)
    args = parser.parse_args()
    # The servers run in a directory of their own.
    args.server = [os.path.abspath(s) if os.sep in s else s for s in args.server]
    directory = tempfile.mkdtemp(prefix="velk-stop-bench-")
    with open(os.path.join(directory, "sleeper.py"), "w") as f:
        f.write(SLEEPER)
    with open(os.path.join(directory, "setup.lua"), "w") as f:
        f.write(SCRIPT)
    holder = Holder()
    cases = [(e, a) for e in ("cmd", "http") for a in (False, True)]
    times = {(s, c): [] for s in args.server for c in cases}
    load_start = os.getloadavg()
    for _ in range(args.rounds):
        for server in args.server:
            for case in cases:
                took, code = one_stop(server, directory, holder, case[0], case[1], args.into)
                if code != 0:
                    print(f"{server} {case}: exit status {code}", file=sys.stderr)
                times[(server, case)].append(took)
    load_end = os.getloadavg()
    print(f"load average at start {load_start[0]:.2f}, at end {load_end[0]:.2f}; signal {args.into} s into the run")
    base = args.server[0]
    for server in args.server:
        print(server)
        for case in cases:
            t = times[(server, case)]
            label = f"{'command' if case[0] == 'cmd' else 'HTTP'} {'async' if case[1] else 'sync'}"
            ratio = statistics.median(t) / statistics.median(times[(base, case)])
            print(f"  {label:14} median {statistics.median(t):.2f} s  min {min(t):.2f}  max {max(t):.2f}"
                  f"  ratio to first {ratio:.2f}")


if __name__ == "__main__":
    main()
