#!/usr/bin/env python3
"""Server memory of Kinesis GetRecords with large pages.

Fills one stream of --readers shards with records of --record-bytes (by
default 1 MB, so that a page reaches the 10 MB bound of GetRecords), restarts
the server so that filling leaves nothing behind in its memory, then has
--readers clients read their shard from TRIM_HORIZON at once, page by page,
for --rounds passes. Prints the server's resident memory before the reads,
its peak (VmHWM), the peak growth per reader and the records read per second.

    python3 bench/kinesis_get_memory.py [--server build/src/server/velk-server] [--readers 8]
"""
import argparse
import base64
import http.client
import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import urllib.request
from local_server import free_port, status_kib

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")
AUTH = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/kinesis/aws4_request, "
        "SignedHeaders=host, Signature=x")


class Server:
    def __init__(self, binary, data_dir):
        self.binary, self.data_dir, self.proc = binary, data_dir, None

    def start(self):
        self.port = free_port()
        self.proc = subprocess.Popen([self.binary, "--host", "127.0.0.1", "--port", str(self.port), "--data-dir",
                                      self.data_dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/velk-api/health", timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the server did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(60)


class Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def call(self, operation, body):
        self.conn.request("POST", "/", body=json.dumps(body), headers={
            "X-Amz-Target": "Kinesis_20131202." + operation, "Content-Type": "application/x-amz-json-1.1",
            "Authorization": AUTH})
        resp = self.conn.getresponse()
        data = resp.read()
        if resp.status != 200:
            raise RuntimeError(f"{operation}: {resp.status} {data[:300]!r}")
        return json.loads(data) if data else {}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=DEFAULT_SERVER)
    ap.add_argument("--readers", type=int, default=8)
    ap.add_argument("--record-bytes", type=int, default=1000000)
    ap.add_argument("--records-per-shard", type=int, default=30)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="velk-bench-kinesis-") as tmp:
        server = Server(args.server, os.path.join(tmp, "data")).start()
        c = Client(server.port)
        c.call("CreateStream", {"StreamName": "pages", "ShardCount": args.readers})
        shards = c.call("ListShards", {"StreamName": "pages"})["Shards"]
        data = base64.b64encode(b"r" * args.record_bytes).decode()
        for shard in shards:
            for _ in range(args.records_per_shard):
                c.call("PutRecord", {"StreamName": "pages", "PartitionKey": "k", "Data": data,
                                     "ExplicitHashKey": shard["HashKeyRange"]["StartingHashKey"]})
        server.stop()

        server = Server(args.server, os.path.join(tmp, "data")).start()
        before = status_kib(server.proc.pid, "VmRSS")
        counts = [0] * len(shards)
        errors = []

        def read(n, shard_id):
            try:
                client = Client(server.port)
                for _ in range(args.rounds):
                    it = client.call("GetShardIterator", {"StreamName": "pages", "ShardId": shard_id,
                                                          "ShardIteratorType": "TRIM_HORIZON"})["ShardIterator"]
                    while it:
                        page = client.call("GetRecords", {"ShardIterator": it})
                        if not page["Records"]:
                            break
                        counts[n] += len(page["Records"])
                        it = page.get("NextShardIterator")
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=read, args=(n, s["ShardId"])) for n, s in enumerate(shards)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        peak = status_kib(server.proc.pid, "VmHWM")
        server.stop()
        if errors:
            raise errors[0]
        records = sum(counts)
        print(f"readers={args.readers} record_bytes={args.record_bytes} records_read={records} "
              f"seconds={elapsed:.2f} records_per_s={records / elapsed:.1f}")
        print(f"rss_before_mib={before / 1024:.1f} peak_rss_mib={peak / 1024:.1f} "
              f"peak_growth_per_reader_mib={(peak - before) / 1024 / args.readers:.1f}")
        print(f"load_average={os.getloadavg()}")


if __name__ == "__main__":
    main()
