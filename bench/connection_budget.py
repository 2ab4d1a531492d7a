#!/usr/bin/env python3
"""Health latency while plain connections hold more than the descriptor limit.

For each server given (this build and, with --baseline, another binary, run
one after the other in the same invocation), an ephemeral server under a
descriptor limit of --limit (1024) with its default timers, a prober that
asks for the health route on a fresh connection every 100 ms (5 s to
answer, else a failure), and --per-kind connections of each kind opened in
turn: silent, half a request header, idle after a keep-alive request. All
are held for --hold seconds more; then one SQS call (create, send,
receive). Prints, per server, the checks, those that failed (no answer in
5 s, or not 200), p50, p99 and the slowest answer, and whether SQS worked,
with the load average at the start and the end.

    python3 bench/connection_budget.py [--server build/src/server/velk-server] \
        [--baseline OLD_BUILD/src/server/velk-server] [--per-kind 1100] [--hold 10]
"""
import argparse
import http.client
import json
import os
import resource
import socket
import subprocess
import tempfile
import threading
import time

from local_server import LISTENING

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")
HEALTH = b"GET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
AUTH = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/sqs/aws4_request, "
        "SignedHeaders=host, Signature=x")


def start(server, limit, cwd):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    proc = subprocess.Popen([server, "--host", "127.0.0.1", "--port", "0", "--ephemeral"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, cwd=cwd, preexec_fn=apply)
    for line in iter(proc.stdout.readline, b""):
        m = LISTENING.search(line)
        if m:
            # The rest of its output is read and dropped, so that it never
            # blocks on a full pipe.
            threading.Thread(target=lambda: [None for _ in iter(proc.stdout.readline, b"")], daemon=True).start()
            return proc, int(m.group(2))
    proc.kill()
    raise SystemExit("the server printed no listening line")


def health(port):
    """Seconds to a 200, or None."""
    started = time.monotonic()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", "/velk-api/health")
        r = c.getresponse()
        r.read()
        c.close()
        return time.monotonic() - started if r.status == 200 else None
    except OSError:
        return None


def sqs_works(port):
    def call(target, body):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("POST", "/", body=json.dumps(body),
                  headers={"Authorization": AUTH, "Content-Type": "application/x-amz-json-1.0",
                           "X-Amz-Target": "AmazonSQS." + target})
        r = c.getresponse()
        data = r.read()
        c.close()
        if r.status != 200:
            raise OSError(f"{target}: {r.status} {data[:200]!r}")
        return json.loads(data)
    try:
        url = call("CreateQueue", {"QueueName": "bench-budget"})["QueueUrl"]
        call("SendMessage", {"QueueUrl": url, "MessageBody": "m"})
        return call("ReceiveMessage", {"QueueUrl": url})["Messages"][0]["Body"] == "m"
    except (OSError, KeyError, IndexError, ValueError):
        return False


def run(server, args):
    tmp = tempfile.TemporaryDirectory(prefix="velk-bench-")
    proc, port = start(server, args.limit, tmp.name)
    latencies, failures = [], [0]
    stop = threading.Event()

    def probe():
        while not stop.is_set():
            t = health(port)
            if t is None:
                failures[0] += 1
            else:
                latencies.append(t)
            stop.wait(0.1)

    prober = threading.Thread(target=probe)
    prober.start()
    held, unanswered = [], 0
    try:
        for _ in range(args.per_kind):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            half = socket.create_connection(("127.0.0.1", port), timeout=5)
            half.sendall(HEALTH[:30])
            held.append(half)
            idle = socket.create_connection(("127.0.0.1", port), timeout=5)
            idle.sendall(HEALTH)
            # A server that no longer accepts does not answer: after a few
            # such, the rest are not waited for.
            idle.settimeout(1 if unanswered < 3 else 0.01)
            try:
                if not idle.recv(65536):
                    unanswered += 1
            except OSError:
                unanswered += 1
            held.append(idle)
        time.sleep(args.hold)
        sqs = sqs_works(port)
    finally:
        stop.set()
        prober.join()
        for s in held:
            s.close()
        proc.kill()
        proc.wait()
        tmp.cleanup()
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000 if latencies else float("nan")
    checks = len(latencies) + failures[0]
    print(f"{server}: {checks} health checks, {failures[0]} failed (no 200 within 5 s); "
          f"p50 {pct(0.5):.1f} ms, p99 {pct(0.99):.1f} ms, slowest {pct(1.0):.1f} ms; "
          f"idle-kind requests unanswered {unanswered}; SQS after: {'works' if sqs else 'FAILED'}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", default=DEFAULT_SERVER)
    p.add_argument("--baseline")
    p.add_argument("--per-kind", type=int, default=1100)
    p.add_argument("--limit", type=int, default=1024)
    p.add_argument("--hold", type=float, default=10)
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 3 * args.per_kind + 256
    if hard != resource.RLIM_INFINITY and hard < need:
        raise SystemExit(f"needs {need} descriptors, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    print(f"load average at the start: {os.getloadavg()[0]:.2f}; {args.per_kind} connections of each kind, "
          f"server descriptor limit {args.limit}")
    for server in [args.server] + ([args.baseline] if args.baseline else []):
        run(server, args)
    print(f"load average at the end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
