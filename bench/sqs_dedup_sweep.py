"""SendMessage to a standard queue while the five-minute sweep removes the
deduplication ids of a burst of FIFO sends, against a baseline build.

For each server: a fresh data directory, the server pinned to one processor;
--burst FIFO sends (batches of 10, each with its own deduplication id) and
their messages received and deleted; a stop; a start with the server's clock
six minutes ahead (VELK_CLOCK_OFFSET_MS), so that every id is due at the first
sweep; then one client sends to a standard queue for --seconds and prints the
median, p99 and slowest send, and how many ids are left at the end.

    python3 bench/sqs_dedup_sweep.py --server build/src/server/velk-server \\
        --baseline /work/before/velk-server --burst 100000
"""
import argparse
import json
import os
import re
import sqlite3
import statistics
import subprocess
import tempfile
import threading
import time
import http.client

LISTENING = re.compile(rb"listening on http://127\.0\.0\.1:(\d+)")
AUTH = "AWS4-HMAC-SHA256 Credential=bench/20240101/us-east-1/sqs/aws4_request, SignedHeaders=host, Signature=0"


class Sqs:
    def __init__(self, port):
        self.c = http.client.HTTPConnection("127.0.0.1", port)

    def call(self, op, body):
        self.c.request("POST", "/", json.dumps(body), {"X-Amz-Target": f"AmazonSQS.{op}", "Authorization": AUTH,
                                                      "Content-Type": "application/x-amz-json-1.0"})
        r = self.c.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError(f"{op}: {r.status} {data[:200]!r}")
        return json.loads(data or b"{}")


def start(binary, data, cpu, offset_ms=0):
    env = dict(os.environ, VELK_CLOCK_OFFSET_MS=str(offset_ms))
    p = subprocess.Popen(["taskset", "-c", str(cpu), binary, "--port", "0", "--data-dir", data],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    for line in p.stdout:
        m = LISTENING.search(line)
        if m:
            threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
            return p, int(m.group(1))
    raise RuntimeError("no listening line")


def run(binary, burst, seconds, cpu):
    tmp = tempfile.mkdtemp(prefix="velk-dedup-bench-")
    data = os.path.join(tmp, "data")
    p, port = start(binary, data, cpu)
    sqs = Sqs(port)
    fifo = sqs.call("CreateQueue", {"QueueName": "burst.fifo", "Attributes": {"FifoQueue": "true"}})["QueueUrl"]
    plain = sqs.call("CreateQueue", {"QueueName": "plain"})["QueueUrl"]
    for b in range(0, burst, 10):
        sqs.call("SendMessageBatch", {"QueueUrl": fifo, "Entries": [
            {"Id": str(i), "MessageBody": "x", "MessageGroupId": f"g{(b + i) % 50}",
             "MessageDeduplicationId": f"d{b + i}"} for i in range(10)]})
    sqs.call("PurgeQueue", {"QueueUrl": fifo})
    p.send_signal(2)
    p.wait()
    db = os.path.join(data, "sqs.db")
    ids = lambda: sqlite3.connect(f"file:{db}?mode=ro", uri=True).execute(  # noqa: E731
        "SELECT COUNT(*) FROM dedup_ids").fetchone()[0]
    before = ids()
    p, port = start(binary, data, cpu, offset_ms=6 * 60 * 1000)
    sqs = Sqs(port)
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.perf_counter()
        sqs.call("SendMessage", {"QueueUrl": plain, "MessageBody": "beside"})
        times.append((time.perf_counter() - t) * 1000)
    p.send_signal(2)
    p.wait()
    times.sort()
    return {"ids before": before, "ids after": ids(), "sends": len(times), "median ms": round(statistics.median(times), 2),
            "p99 ms": round(times[int(len(times) * 0.99)], 2), "slowest ms": round(times[-1], 1)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--baseline")
    ap.add_argument("--burst", type=int, default=100000)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--cpu", type=int, default=12)
    a = ap.parse_args()
    for label, binary in (("this build", a.server), ("baseline", a.baseline)):
        if binary:
            print(label, run(binary, a.burst, a.seconds, a.cpu), flush=True)


if __name__ == "__main__":
    main()
