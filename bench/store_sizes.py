"""Calls whose cost should follow what they return, not what the store holds,
timed on stores of growing size, beside a baseline build loaded the same way.

For each size and each server given: a fresh data directory, the server
pinned to one processor (--cpu), a DynamoDB table of SIZE items with a global
secondary index (100 items under each index hash value), a queue of SIZE
messages and --secrets secrets (at most SIZE); then one client times each
call --calls times in turn. Prints per call and size the median and p99 in
ms, the ratio of each median to the same call's at the smallest size, and
this build's median over the baseline's.

    python3 bench/store_sizes.py --server build/src/server/velk-server \\
        --baseline /work/main/build/src/server/velk-server --sizes 1000,100000 --calls 200
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from local_server import LISTENING  # noqa: E402

AUTH = "AWS4-HMAC-SHA256 Credential=bench/20240101/us-east-1/{}/aws4_request, SignedHeaders=host, Signature=0"
TARGETS = {"dynamodb": ("DynamoDB_20120810.", "1.0"), "sqs": ("AmazonSQS.", "1.0"),
           "secretsmanager": ("secretsmanager.", "1.1")}


class Client:
    def __init__(self, port):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def call(self, service, op, body):
        prefix, version = TARGETS[service]
        self.conn.request("POST", "/", json.dumps(body), {
            "Authorization": AUTH.format(service), "X-Amz-Target": prefix + op,
            "Content-Type": f"application/x-amz-json-{version}"})
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError(f"{service} {op}: {r.status} {data[:200]!r}")
        return json.loads(data or b"{}")


def start(server, data_dir, cpu):
    cmd = [os.path.abspath(server), "--host", "127.0.0.1", "--port", "0", "--data-dir", data_dir]
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=os.path.dirname(data_dir))
    for line in iter(proc.stdout.readline, b""):
        m = LISTENING.search(line)
        if m:
            threading.Thread(target=lambda: [None for _ in iter(proc.stdout.readline, b"")], daemon=True).start()
            return proc, int(m.group(2))
    raise SystemExit("the server printed no listening line")


def in_parallel(port, jobs, threads=8):
    """Runs `job(client)` for each job on `threads` connections."""
    jobs = list(jobs)
    lock = threading.Lock()
    errors = []

    def worker():
        c = Client(port)
        while True:
            with lock:
                if not jobs or errors:
                    return
                job = jobs.pop()
            try:
                job(c)
            except Exception as e:  # noqa: BLE001
                errors.append(e)

    ts = [threading.Thread(target=worker) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        raise errors[0]


def load(port, size, secrets):
    c = Client(port)
    c.call("dynamodb", "CreateTable", {
        "TableName": "big", "BillingMode": "PAY_PER_REQUEST",
        "AttributeDefinitions": [{"AttributeName": n, "AttributeType": "S"} for n in ("pk", "g")] +
                                [{"AttributeName": "n", "AttributeType": "N"}],
        "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}],
        "GlobalSecondaryIndexes": [{"IndexName": "by-g", "Projection": {"ProjectionType": "ALL"},
                                    "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"},
                                                  {"AttributeName": "n", "KeyType": "RANGE"}]}]})
    groups = max(1, size // 100)

    def put_items(start):
        def job(cl):
            cl.call("dynamodb", "BatchWriteItem", {"RequestItems": {"big": [
                {"PutRequest": {"Item": {"pk": {"S": f"item{i:08d}"}, "g": {"S": f"g{i % groups:06d}"},
                                         "n": {"N": str(i)}, "body": {"S": "x" * 100}}}}
                for i in range(start, min(size, start + 25))]}})
        return job

    url = c.call("sqs", "CreateQueue", {"QueueName": "big"})["QueueUrl"]
    c.call("sqs", "CreateQueue", {"QueueName": "small"})

    def send(start):
        def job(cl):
            cl.call("sqs", "SendMessageBatch", {"QueueUrl": url, "Entries": [
                {"Id": str(i), "MessageBody": "m" * 100} for i in range(start, min(size, start + 10))]})
        return job

    def secret(i):
        def job(cl):
            cl.call("secretsmanager", "CreateSecret", {"Name": f"secret-{i:07d}", "SecretString": "s"})
        return job

    t0 = time.monotonic()
    in_parallel(port, [put_items(s) for s in range(0, size, 25)])
    t1 = time.monotonic()
    in_parallel(port, [send(s) for s in range(0, size, 10)])
    t2 = time.monotonic()
    in_parallel(port, [secret(i) for i in range(min(size, secrets))])
    t3 = time.monotonic()
    print(f"  loaded {size:,}: items {t1 - t0:.1f} s, messages {t2 - t1:.1f} s, secrets {t3 - t2:.1f} s",
          flush=True)
    return url, groups


def calls(url, groups):
    return {
        "DynamoDB Query GSI Limit 100": lambda c, i: c.call("dynamodb", "Query", {
            "TableName": "big", "IndexName": "by-g", "Limit": 100, "KeyConditionExpression": "g = :g",
            "ExpressionAttributeValues": {":g": {"S": f"g{i % groups:06d}"}}}),
        "DynamoDB DescribeTable": lambda c, i: c.call("dynamodb", "DescribeTable", {"TableName": "big"}),
        "DynamoDB GetItem": lambda c, i: c.call("dynamodb", "GetItem", {
            "TableName": "big", "Key": {"pk": {"S": f"item{i:08d}"}}}),
        "SQS GetQueueAttributes All": lambda c, i: c.call("sqs", "GetQueueAttributes", {
            "QueueUrl": url, "AttributeNames": ["All"]}),
        "SQS GetQueueAttributes QueueArn": lambda c, i: c.call("sqs", "GetQueueAttributes", {
            "QueueUrl": url, "AttributeNames": ["QueueArn"]}),
        "Secrets Manager ListSecrets 10": lambda c, i: c.call("secretsmanager", "ListSecrets", {"MaxResults": 10}),
    }


def measure(port, url, groups, n):
    c = Client(port)
    out = {}
    for name, call in calls(url, groups).items():
        call(c, 0)  # warm the statement cache
        times = []
        for i in range(n):
            t = time.perf_counter()
            call(c, i)
            times.append((time.perf_counter() - t) * 1000)
        times.sort()
        out[name] = (statistics.median(times), times[min(len(times) - 1, int(0.99 * len(times)))])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--baseline")
    ap.add_argument("--sizes", default="1000,100000")
    ap.add_argument("--calls", type=int, default=200)
    ap.add_argument("--secrets", type=int, default=10000)
    ap.add_argument("--cpu", type=int, help="the one processor the servers run on")
    a = ap.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    servers = [("this", a.server)] + ([("baseline", a.baseline)] if a.baseline else [])
    results = {}
    for size in sizes:
        for label, binary in servers:
            tmp = tempfile.mkdtemp(prefix="velk-sizes-")
            proc, port = start(binary, os.path.join(tmp, "data"), a.cpu)
            try:
                print(f"{label} at {size:,}", flush=True)
                url, groups = load(port, size, a.secrets)
                results[(label, size)] = measure(port, url, groups, a.calls)
            finally:
                proc.terminate()
                proc.wait()
                shutil.rmtree(tmp, ignore_errors=True)
    names = list(calls("", 1))
    header = "| call | size | " + " | ".join(f"{label} p50 / p99 ms | ratio to {sizes[0]:,}" for label, _ in servers)
    if a.baseline:
        header += " | this / baseline"
    print(header + " |")
    print("|" + "---|" * (header.count("|")))
    for name in names:
        for size in sizes:
            row = f"| {name} | {size:,} |"
            for label, _ in servers:
                p50, p99 = results[(label, size)][name]
                row += f" {p50:.2f} / {p99:.2f} | {p50 / results[(label, sizes[0])][name][0]:.2f} |"
            if a.baseline:
                row += f" {results[('this', size)][name][0] / results[('baseline', size)][name][0]:.2f} |"
            print(row)


if __name__ == "__main__":
    main()
