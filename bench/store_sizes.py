"""Calls whose cost should follow what they return, not what the store holds,
timed on stores of growing size, beside a baseline build loaded the same way.

For each size and each server given: a fresh data directory, the server
pinned to one processor (--cpu), a DynamoDB table of SIZE items with a global
secondary index (100 items under each index hash value), a queue of SIZE
messages, --secrets secrets and --objects S3 keys in 100 folders and as
many versions of a tenth as many keys (each at most SIZE); then one client times each
call --calls times in turn (or for --budget seconds, at least 5 times). Prints per call and size the median and p99 in
ms (for PurgeQueue and DeleteQueue, each of a queue of SIZE messages: the
call's time; for the sends to another queue from just before the call until
the queue's messages have left the disk: median and slowest; for
GetQueueAttributes of the purged queue from the purge's answer until its
messages have left the disk: median and p99; with --restart-mid-purge, for
a start after a kill -9 cut a purge of SIZE messages: the time to the first
answer and to the listening line), the ratio of each median to the same call's at the smallest size, and
this build's median over the baseline's. With --baseline, this build is
then started on each store the baseline made: the time to its listening
line (the migrations) and to the end of its index build.

    python3 bench/store_sizes.py --server build/src/server/velk-server \\
        --baseline /work/main/build/src/server/velk-server --sizes 1000,100000 --calls 200

With --queues-only, only the two queues are loaded and only the purge and
the deletion are timed.
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from local_server import start_server  # noqa: E402

AUTH = "AWS4-HMAC-SHA256 Credential=bench/20240101/us-east-1/{}/aws4_request, SignedHeaders=host, Signature=0"
TARGETS = {"dynamodb": ("DynamoDB_20120810.", "1.0"), "sqs": ("AmazonSQS.", "1.0"),
           "secretsmanager": ("secretsmanager.", "1.1")}


class Rest:
    """S3 over its REST paths, one keep-alive connection."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def request(self, method, path, body=b""):
        self.conn.request(method, path, body, {"Authorization": AUTH.format("s3"), "x-amz-content-sha256": "UNSIGNED-PAYLOAD"})
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError(f"s3 {method} {path}: {r.status} {data[:200]!r}")
        return data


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
    return start_server(server, os.path.dirname(data_dir), extra=["--sqs-expiry-sweep-ms", "1000"],
                        data_dir=data_dir, cpu=cpu, drain=True)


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


def load_queue(port, c, name, size):
    url = c.call("sqs", "CreateQueue", {"QueueName": name})["QueueUrl"]

    def send(start):
        def job(cl):
            cl.call("sqs", "SendMessageBatch", {"QueueUrl": url, "Entries": [
                {"Id": str(i), "MessageBody": "m" * 100} for i in range(start, min(size, start + 10))]})
        return job

    in_parallel(port, [send(s) for s in range(0, size, 10)])
    return url


def load_queues(port, size):
    """The queue to purge, the queue to delete, and the one sent to meanwhile."""
    c = Client(port)
    t0 = time.monotonic()
    url = load_queue(port, c, "big", size)
    load_queue(port, c, "doomed", size)
    c.call("sqs", "CreateQueue", {"QueueName": "small"})
    print(f"  loaded 2 queues of {size:,} messages in {time.monotonic() - t0:.1f} s", flush=True)
    return url


def load(port, size, secrets, objects):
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

    def secret(i):
        def job(cl):
            cl.call("secretsmanager", "CreateSecret", {"Name": f"secret-{i:07d}", "SecretString": "s"})
        return job

    objects = min(size, objects)
    rest = Rest(port)
    rest.request("PUT", "/folders")
    rest.request("PUT", "/versioned")
    rest.request("PUT", "/versioned?versioning",
                 b'<VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                 b"<Status>Enabled</Status></VersioningConfiguration>")

    def put_object(i):
        def job(cl):
            r = Rest(cl.port) if not hasattr(cl, "rest") else cl.rest
            cl.rest = r
            r.request("PUT", f"/folders/f{i % 100:03d}/k{i:07d}", b"x")
            r.request("PUT", f"/versioned/k{i % max(1, objects // 10):07d}", b"x")
        return job

    t0 = time.monotonic()
    in_parallel(port, [put_object(i) for i in range(objects)])
    print(f"  loaded {objects:,} objects and versions in {time.monotonic() - t0:.1f} s", flush=True)
    t0 = time.monotonic()
    in_parallel(port, [put_items(s) for s in range(0, size, 25)])
    t1 = time.monotonic()
    url = load_queues(port, size)
    t2 = time.monotonic()
    in_parallel(port, [secret(i) for i in range(min(size, secrets))])
    t3 = time.monotonic()
    print(f"  loaded {size:,}: items {t1 - t0:.1f} s, messages (two queues) {t2 - t1:.1f} s, secrets {t3 - t2:.1f} s",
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
        "S3 ListObjectsV2 Delimiter / (100 folders)": lambda c, i: c.rest.request(
            "GET", "/folders?list-type=2&delimiter=%2F"),
        "S3 ListObjectVersions first 100": lambda c, i: c.rest.request("GET", "/versioned?versions&max-keys=100"),
    }


def measure(port, url, groups, n, budget, data_dir, queues_only):
    c = Client(port)
    c.rest = Rest(port)
    out = {}
    for name, call in ({} if queues_only else calls(url, groups)).items():
        call(c, 0)  # warm the statement cache
        times = []
        until = time.monotonic() + budget
        for i in range(n):
            if i >= 5 and time.monotonic() > until:
                break  # a slow call: its first calls make its figures
            t = time.perf_counter()
            call(c, i)
            times.append((time.perf_counter() - t) * 1000)
        times.sort()
        out[name] = (statistics.median(times), times[min(len(times) - 1, int(0.99 * len(times)))])
    small = c.call("sqs", "GetQueueUrl", {"QueueName": "small"})["QueueUrl"]
    doomed = c.call("sqs", "GetQueueUrl", {"QueueName": "doomed"})["QueueUrl"]
    for op, target, what in (("PurgeQueue", url, "the purge"), ("DeleteQueue", doomed, "the deletion")):
        call_ms, sends, counts, left_ms = beside(port, c, small, op, target, data_dir)
        print(f"  {op}: {call_ms:.2f} ms, its messages gone from the disk {left_ms / 1000:.2f} s after, "
              f"{len(sends):,} sends beside it", flush=True)
        out[f"SQS {op} of the whole queue"] = (call_ms, call_ms)
        out[f"SQS SendMessage to another queue during {what}"] = (statistics.median(sends), sends[-1])
        if counts:
            print(f"  {len(counts):,} GetQueueAttributes of the purged queue while its messages left", flush=True)
            out["SQS GetQueueAttributes All during the purge"] = (
                statistics.median(counts), counts[min(len(counts) - 1, int(0.99 * len(counts)))])
    return out


def emptying_left(data_dir):
    """Whether a deleted or purged queue still has pieces to delete, by the
    store's own marks (the baseline's are cleared in its call)."""
    import sqlite3
    path = os.path.join(data_dir, "sqs.db")
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return db.execute("SELECT COUNT(*) FROM queues WHERE deleted = 1 OR purged_through IS NOT NULL").fetchone()[0]


def beside(port, c, small, op, url, data_dir):
    """`op` on the queue at `url` while another client sends to the queue
    `small`, from half a second before the call until the queue's messages
    have left the disk, and half a second more; after a purge, a third client
    reads the purged queue's counts (each must be 0) from the answer until
    the disk is clear. The call's time, the sends' and the counts' times
    (sorted) and the time from the answer until the disk was clear."""
    sends, counts, done, cleared = [], [], threading.Event(), threading.Event()

    def sender():
        s = Client(port)
        while not done.is_set():
            t = time.perf_counter()
            s.call("sqs", "SendMessage", {"QueueUrl": small, "MessageBody": "beside"})
            sends.append((time.perf_counter() - t) * 1000)

    def counter():
        s = Client(port)
        while not cleared.is_set():
            t = time.perf_counter()
            a = s.call("sqs", "GetQueueAttributes", {"QueueUrl": url, "AttributeNames": ["All"]})["Attributes"]
            counts.append((time.perf_counter() - t) * 1000)
            assert a["ApproximateNumberOfMessages"] == "0", a

    th = threading.Thread(target=sender)
    th.start()
    time.sleep(0.5)
    t = time.perf_counter()
    c.call("sqs", op, {"QueueUrl": url})
    call_ms = (time.perf_counter() - t) * 1000
    tc = threading.Thread(target=counter)
    if op == "PurgeQueue":
        tc.start()
    while emptying_left(data_dir):
        time.sleep(0.05)
    left_ms = (time.perf_counter() - t) * 1000 - call_ms
    cleared.set()
    if tc.is_alive():
        tc.join()
    time.sleep(0.5)
    done.set()
    th.join()
    sends.sort()
    counts.sort()
    return call_ms, sends, counts, left_ms


def restart_mid_purge(server, cpu, size):
    """A queue of `size` messages purged and the server killed (-9) at the
    answer, with nearly all of them still on disk: the time from the next
    start until its listening line and until its first GetQueueAttributes
    of that queue answers (0 messages), in ms."""
    import signal
    tmp = tempfile.mkdtemp(prefix="velk-sizes-")
    data_dir = os.path.join(tmp, "data")
    try:
        proc, port = start(server, data_dir, cpu)
        try:
            url = load_queue(port, Client(port), "cut", size)
            Client(port).call("sqs", "PurgeQueue", {"QueueUrl": url})
            proc.send_signal(signal.SIGKILL)
        finally:
            proc.wait()
        t0 = time.perf_counter()
        proc, port = start(server, data_dir, cpu)
        listening_ms = (time.perf_counter() - t0) * 1000
        try:
            a = Client(port).call("sqs", "GetQueueAttributes", {"QueueUrl": url, "AttributeNames": ["All"]})
            answer_ms = (time.perf_counter() - t0) * 1000
            assert a["Attributes"]["ApproximateNumberOfMessages"] == "0", a
        finally:
            proc.terminate()
            proc.wait()
        print(f"  start after a kill -9 mid-purge of {size:,}: listening {listening_ms:.0f} ms, "
              f"first answer {answer_ms:.0f} ms", flush=True)
        return listening_ms, answer_ms
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def upgrade(server, data_dir, cpu, size):
    """This build started on the baseline's store: the time to its
    listening line (the migrations), and then until its background pass has
    built every secondary index (by the store's own record)."""
    import sqlite3
    t0 = time.monotonic()
    proc, port = start(server, data_dir, cpu)
    t1 = time.monotonic()
    try:
        path = os.path.join(data_dir, "dynamodb.db")
        while True:
            with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
                if db.execute("SELECT COUNT(*) FROM index_builds").fetchone()[0] == 0:
                    break
            time.sleep(0.05)
        t2 = time.monotonic()
        Client(port).call("dynamodb", "DescribeTable", {"TableName": "big"})
        print(f"  this build on the baseline's store of {size:,}: start {t1 - t0:.2f} s, "
              f"index built {t2 - t1:.2f} s after", flush=True)
    finally:
        proc.terminate()
        proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--baseline")
    ap.add_argument("--sizes", default="1000,100000")
    ap.add_argument("--calls", type=int, default=200)
    ap.add_argument("--budget", type=float, default=15, help="seconds per call and size, after its first 5 calls")
    ap.add_argument("--secrets", type=int, default=10000)
    ap.add_argument("--objects", type=int, default=10000, help="S3 keys and versions, at most SIZE")
    ap.add_argument("--cpu", type=int, help="the one processor the servers run on")
    ap.add_argument("--queues-only", action="store_true", help="only the purge and the deletion")
    ap.add_argument("--restart-mid-purge", action="store_true",
                    help="also time a start after a kill -9 cut a purge of SIZE messages")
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
                if a.queues_only:
                    url, groups = load_queues(port, size), 1
                else:
                    url, groups = load(port, size, a.secrets, a.objects)
                results[(label, size)] = measure(port, url, groups, a.calls, a.budget, os.path.join(tmp, "data"),
                                                 a.queues_only)
                print("  " + json.dumps({k: [round(x, 2) for x in v] for k, v in results[(label, size)].items()}),
                      flush=True)
                proc.terminate()
                proc.wait()
                if label == "baseline" and not a.queues_only:
                    upgrade(a.server, os.path.join(tmp, "data"), a.cpu, size)
                if a.restart_mid_purge:
                    listening, answer = restart_mid_purge(binary, a.cpu, size)
                    results[(label, size)]["SQS start after a kill -9 mid-purge: first answer"] = (answer, listening)
            finally:
                proc.terminate()
                proc.wait()
                shutil.rmtree(tmp, ignore_errors=True)
    names = [] if a.queues_only else list(calls("", 1))
    names += ["SQS PurgeQueue of the whole queue", "SQS SendMessage to another queue during the purge",
              "SQS GetQueueAttributes All during the purge",
              "SQS DeleteQueue of the whole queue", "SQS SendMessage to another queue during the deletion"]
    if a.restart_mid_purge:
        names.append("SQS start after a kill -9 mid-purge: first answer")
    header = "| call | size | " + " | ".join(f"{label} p50 / p99 ms | ratio to {sizes[0]:,}" for label, _ in servers)
    if a.baseline:
        header += " | this / baseline"
    print(header + " |")
    print("|" + "---|" * (header.count("|")))
    for name in names:
        for size in sizes:
            # A purge that leaves nothing for the background has no counts
            # during it.
            if any(name not in results[(label, at)] for label, _ in servers for at in (size, sizes[0])):
                print(f"| {name} | {size:,} |" + " - | - |" * len(servers) + (" - |" if a.baseline else ""))
                continue
            row = f"| {name} | {size:,} |"
            for label, _ in servers:
                p50, p99 = results[(label, size)][name]
                row += f" {p50:.2f} / {p99:.2f} | {p50 / results[(label, sizes[0])][name][0]:.2f} |"
            if a.baseline:
                row += f" {results[('this', size)][name][0] / results[('baseline', size)][name][0]:.2f} |"
            print(row)


if __name__ == "__main__":
    main()
