#!/usr/bin/env python3
"""Inspection console figures (run by hand, see bench/README.md):

- pages of a 100,000-row SQS `messages` and DynamoDB `items` collection: pages
  per second from one and from four clients, p50/p99, the page at offset 99,950;
- the SQS listing of a 10,000-message queue;
- a filtered DynamoDB query over 100,000 items;
- SQS SendMessage alone and while a client reads ten pages a second.

The rows are written straight into the databases of a stopped server (the
console only reads them), then the server is started again on that data.

Usage: console_pages.py [path/to/velk-server]
"""
import http.client
import json
import os
import sqlite3
import statistics
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
if len(sys.argv) > 1:
    os.environ["VELK_SERVER"] = os.path.abspath(sys.argv[1])
from harness import Server  # noqa: E402

ROWS = 100_000


def get(port, path, method="GET", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError(f"{path}: {r.status} {data[:200]!r}")
        return data
    finally:
        conn.close()


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def pages(port, path, seconds=5, clients=1):
    latencies = []
    lock = threading.Lock()
    stop = time.perf_counter() + seconds

    def run(k):
        i = k
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        while time.perf_counter() < stop:
            offset = (i * 50) % ROWS
            i += clients
            t = time.perf_counter()
            conn.request("GET", f"{path}?offset={offset}")
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                raise RuntimeError(r.status)
            with lock:
                latencies.append(time.perf_counter() - t)
        conn.close()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(clients)]
    started = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - started
    latencies.sort()
    return len(latencies) / elapsed, statistics.median(latencies), latencies[int(len(latencies) * 0.99) - 1]


def fill(data_dir):
    sqs = sqlite3.connect(os.path.join(data_dir, "sqs.db"))
    qid = sqs.execute("SELECT id FROM queues WHERE name = 'big'").fetchone()[0]
    small = sqs.execute("SELECT id FROM queues WHERE name = 'listed'").fetchone()[0]
    now = int(time.time() * 1000)
    rows = [(q, str(uuid.uuid4()), f"message body {i}", "0" * 32, now, now, "AIDA")
            for q, n in ((qid, ROWS), (small, 10_000)) for i in range(n)]
    sqs.executemany("INSERT INTO messages (queue_id, message_id, body, md5, sent_at, visible_at, sender_id) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
    sqs.commit()
    sqs.close()
    ddb = sqlite3.connect(os.path.join(data_dir, "dynamodb.db"))
    table_id = ddb.execute("SELECT table_id FROM tables WHERE name = 'big'").fetchone()[0]
    items = []
    for i in range(ROWS):
        pk = f"user{i % 1000:04d}"
        item = json.dumps({"pk": {"S": pk}, "sk": {"N": str(i)}, "payload": {"S": "x" * 40}})
        items.append((table_id, pk.encode(), i.to_bytes(8, "big"), item))
    cols = [r[1] for r in ddb.execute("PRAGMA table_info(items)")]
    extra = [c for c in cols if c not in ("table_id", "hk", "rk", "item")]
    notnull = {r[1]: (r[3], r[4]) for r in ddb.execute("PRAGMA table_info(items)")}
    names = ["table_id", "hk", "rk", "item"] + [c for c in extra if notnull[c][0] and notnull[c][1] is None]
    values = [row + tuple(0 for _ in names[4:]) for row in items]
    ddb.executemany(f"INSERT INTO items ({', '.join(names)}) VALUES ({', '.join('?' * len(names))})", values)
    ddb.commit()
    ddb.close()
    return table_id


def main():
    server = Server(ephemeral=False)
    server.start()
    sqs = server.client("sqs")
    sqs.create_queue(QueueName="big")
    sqs.create_queue(QueueName="listed")
    ddb = server.client("dynamodb")
    ddb.create_table(TableName="big", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"},
                                                 {"AttributeName": "sk", "KeyType": "RANGE"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"},
                                           {"AttributeName": "sk", "AttributeType": "N"}],
                     BillingMode="PAY_PER_REQUEST")
    server.stop()
    table_id = fill(server.data_dir)
    server.start()
    port = server.port
    sqs = server.client("sqs")  # the restarted server listens on a port of its own
    print(f"load average before: {os.getloadavg()}")
    for name, path in (("sqs messages", "/velk-api/resources/sqs/messages"),
                       ("dynamodb items", "/velk-api/resources/dynamodb/items")):
        for clients in (1, 4):
            rate, p50, p99 = pages(port, path, clients=clients)
            print(f"{name}: {clients} client(s) {rate:.0f} pages/s, p50 {p50 * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms")
        last = min(timed(lambda: get(port, f"{path}?offset=99950")) for _ in range(3))
        print(f"{name}: page at offset 99950 {last * 1000:.1f} ms")
    url = f"http://127.0.0.1:{port}/123456789012/listed"
    listing = min(timed(lambda: get(port, "/velk-api/sqs/messages?QueueUrl=" + url)) for _ in range(3))
    print(f"sqs listing of 10,000 messages: {listing * 1000:.0f} ms")
    body = json.dumps({"table_id": table_id, "partition_value": "user0999"})
    query = min(timed(lambda: get(port, "/velk-api/dynamodb/query", "POST", body,
                                  {"content-type": "application/json"})) for _ in range(3))
    print(f"filtered dynamodb query over 100,000 items: {query * 1000:.0f} ms")

    big = sqs.get_queue_url(QueueName="listed")["QueueUrl"]

    def send_rate(seconds=5):
        client = server.client("sqs")
        n = 0
        stop = time.perf_counter() + seconds
        while time.perf_counter() < stop:
            client.send_message(QueueUrl=big, MessageBody="x")
            n += 1
        return n / seconds

    alone = send_rate()
    reading = threading.Event()

    def reader():
        conn_path = "/velk-api/resources/sqs/messages"
        i = 0
        while not reading.is_set():
            t = time.perf_counter()
            get(port, f"{conn_path}?offset={(i * 50) % ROWS}")
            i += 1
            reading.wait(max(0.0, 0.1 - (time.perf_counter() - t)))

    t = threading.Thread(target=reader)
    t.start()
    beside = send_rate()
    reading.set()
    t.join()
    print(f"SendMessage alone {alone:.0f}/s, beside 10 pages/s {beside:.0f}/s ({beside / alone * 100:.0f} %)")
    print(f"load average after: {os.getloadavg()}")
    server.close()


if __name__ == "__main__":
    main()
