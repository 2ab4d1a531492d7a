"""A log that a reader of another process holds takes no more than its
bound, whatever writes to it: receives, deletes and purges too.

A 64 MiB ext4 disk of 1 KiB blocks, `--disk-reserve 32`, filled by velk's
own writes until they are refused; a Python sqlite3 reader (`mode=ro`,
`BEGIN` and one `SELECT`) then holds the database while three clients
receive and delete (SQS, then a PurgeQueue) or delete items (DynamoDB):
the log stays under half the reserve (twice a quarter of it, and half a
quarter more for freeing work), the disk keeps at least the margin, the
calls past the bound are answered with the error that names the reader,
and the reserve stays whole. Once the reader ends a write is taken
(polled for), and after a kill -9 a start serves. Needs root and a loop
device; skipped without."""
import os
import signal
import sqlite3
import threading
import time
import unittest

import botocore.exceptions

from harness import LoopExt4Case, can_make_ext4, start_in_threads
from test_full_disk_comeback import refused_for_room

HELD = "a reader of another process holds an old snapshot"
COMEBACK_S = 60


def held_by_reader(service, error):
    meta, message = error.response["ResponseMetadata"], error.response["Error"]["Message"]
    return meta["HTTPStatusCode"] == 500 and HELD in message and f"{service}.db" in message


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and a loop device")
class APinnedLog(LoopExt4Case):
    DISK_MIB = 64
    BLOCK = 1024

    def start(self):
        s = self.server(start=False)
        s.args += ["--disk-reserve", "32"]
        return s.start()

    def reserve_bytes(self):
        return os.path.getsize(os.path.join(self.data, "velk.reserve"))

    def fill(self, write, service):
        """`write(client, worker, i)` by four clients until each is refused
        for room; how many were taken."""
        taken = [0]
        lock = threading.Lock()

        def worker(w):
            client = self.running.client(service)
            for i in range(20000):
                try:
                    write(client, w, i)
                except botocore.exceptions.ClientError as e:
                    self.assertTrue(refused_for_room(service, e) or held_by_reader(service, e), e.response)
                    return
                with lock:
                    taken[0] += 1
            self.fail("never refused")

        start_in_threads(worker, [(w,) for w in range(4)])()
        return taken[0]

    def hold(self, service):
        reader = sqlite3.connect(f"file:{os.path.join(self.data, service + '.db')}?mode=ro", uri=True,
                                 isolation_level=None, timeout=30)
        self.addCleanup(reader.close)
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM sqlite_master").fetchone()
        return reader

    def watch(self, service, stop, worst):
        """Records the least free space and the largest log until `stop`."""
        wal = os.path.join(self.data, service + ".db-wal")
        while not stop.is_set():
            worst["free"] = min(worst["free"], self.disk.free())
            try:
                worst["wal"] = max(worst["wal"], os.path.getsize(wal))
            except OSError:
                pass
            time.sleep(0.01)

    def while_held(self, service, freeing, clients=3):
        """`freeing(client, worker)` in `clients` threads, each until it is
        refused naming the reader, while the disk and the log are watched;
        the reserve's size, the margin and what was seen."""
        reserve = self.reserve_bytes()
        margin = max(reserve // 4, 1 << 20)
        worst = {"free": self.disk.free(), "wal": 0}
        stop = threading.Event()
        watcher = threading.Thread(target=self.watch, args=(service, stop, worst))
        watcher.start()
        refusals = []
        try:
            def worker(w):
                client = self.running.client(service)
                done = freeing(client, w)
                refusals.append(done)
            start_in_threads(worker, [(w,) for w in range(clients)])()
        finally:
            stop.set()
            watcher.join()
        worst["free"] = min(worst["free"], self.disk.free())
        worst["wal"] = max(worst["wal"], os.path.getsize(os.path.join(self.data, service + ".db-wal")))
        self.assertTrue(all(refusals), "a client was never refused naming the reader")
        # Twice a quarter of the reserve, half a quarter more for freeing
        # work, and a transaction's frames in flight.
        self.assertLess(worst["wal"], reserve // 2 + reserve // 8 + (1 << 20), worst)
        self.assertGreaterEqual(worst["free"], margin, worst)
        self.assertEqual(self.reserve_bytes(), reserve, "the reserve was given to a log that cannot be copied")
        return reserve, margin, worst

    def until_held(self, service, call):
        """`call(i)` for i = 0, 1, ... until it is refused naming the
        reader (True), or 20000 times (False)."""
        for i in range(20000):
            try:
                call(i)
            except botocore.exceptions.ClientError as e:
                self.assertTrue(held_by_reader(service, e), e.response)
                return True
        return False

    def comes_back(self, write):
        """Polls `write()` until it is taken; the seconds it took."""
        began = time.monotonic()
        while True:
            try:
                write()
                return time.monotonic() - began
            except botocore.exceptions.ClientError as e:
                self.assertLess(time.monotonic() - began, COMEBACK_S, e.response)
            time.sleep(0.05)

    def test_sqs_receives_deletes_and_a_purge(self):
        self.running = self.start()
        sqs = self.running.client("sqs")
        url = sqs.create_queue(QueueName="pinned")["QueueUrl"]
        body = "m" * 8192
        sent = self.fill(lambda c, w, i: c.send_message(QueueUrl=url, MessageBody=body), "sqs")
        reader = self.hold("sqs")
        deleted = [0]
        lock = threading.Lock()

        def receive_and_delete(client, w):
            def one(i):
                got = client.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=0)
                for m in got.get("Messages", []):
                    client.delete_message(QueueUrl=url, ReceiptHandle=m["ReceiptHandle"])
                    with lock:
                        deleted[0] += 1
            return self.until_held("sqs", one)

        reserve, margin, worst = self.while_held("sqs", receive_and_delete)
        with self.assertRaises(botocore.exceptions.ClientError) as purge:
            sqs.purge_queue(QueueUrl=url)
        self.assertTrue(held_by_reader("sqs", purge.exception), purge.exception.response)
        # Reads are still served.
        sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["ApproximateNumberOfMessages"])
        reader.execute("COMMIT")
        reader.close()
        # The disk was filled with messages before the reader came, so the
        # way out is the user's: the purge the reader held off, then a send.
        self.comes_back(lambda: sqs.purge_queue(QueueUrl=url))
        took = self.comes_back(lambda: sqs.send_message(QueueUrl=url, MessageBody="after"))
        print(f"\nsqs: {sent} sends of 8 KB, then {deleted[0]} deleted while the reader held; reserve "
              f"{reserve >> 10} KiB, margin {margin >> 10} KiB; least free {worst['free'] >> 10} KiB, largest log "
              f"{worst['wal'] >> 10} KiB; a send taken {took:.2f} s after the purge that followed the reader")
        self.running.stop(signal.SIGKILL)
        self.running = self.start()
        sqs = self.running.client("sqs")
        got = sqs.receive_message(QueueUrl=url, VisibilityTimeout=0)
        self.assertEqual(len(got["Messages"]), 1)
        sqs.purge_queue(QueueUrl=url)
        self.assertEqual(self.running.stop(), 0, self.running.output()[-3000:])

    def test_dynamodb_deletes(self):
        self.running = self.start()
        ddb = self.running.client("dynamodb")
        ddb.create_table(TableName="pinned", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                         BillingMode="PAY_PER_REQUEST")
        value = "x" * 8192
        put = self.fill(lambda c, w, i: c.put_item(TableName="pinned", Item={"pk": {"S": f"{w}-{i}"},
                                                                             "v": {"S": value}}), "dynamodb")
        reader = self.hold("dynamodb")
        deleted = [0]
        lock = threading.Lock()

        def delete(client, w):
            def one(i):
                client.delete_item(TableName="pinned", Key={"pk": {"S": f"{w}-{i}"}})
                with lock:
                    deleted[0] += 1
            return self.until_held("dynamodb", one)

        reserve, margin, worst = self.while_held("dynamodb", delete)
        ddb.get_item(TableName="pinned", Key={"pk": {"S": "3-0"}})
        reader.execute("COMMIT")
        reader.close()
        # The disk was filled with items before the reader came, so the way
        # out is the user's: deletes the reader held off, then a put.
        for item in ddb.scan(TableName="pinned", Limit=10, ProjectionExpression="pk")["Items"]:
            self.comes_back(lambda: ddb.delete_item(TableName="pinned", Key={"pk": item["pk"]}))
        took = self.comes_back(lambda: ddb.put_item(TableName="pinned", Item={"pk": {"S": "after"}}))
        print(f"\ndynamodb: {put} puts of 8 KB, then {deleted[0]} deleted while the reader held; reserve "
              f"{reserve >> 10} KiB, margin {margin >> 10} KiB; least free {worst['free'] >> 10} KiB, largest log "
              f"{worst['wal'] >> 10} KiB; a put taken {took:.2f} s after the deletes that followed the reader")
        self.running.stop(signal.SIGKILL)
        self.running = self.start()
        ddb = self.running.client("dynamodb")
        self.assertIn("Item", ddb.get_item(TableName="pinned", Key={"pk": {"S": "after"}}))
        ddb.delete_item(TableName="pinned", Key={"pk": {"S": "after"}})
        self.assertEqual(self.running.stop(), 0, self.running.output()[-3000:])


if __name__ == "__main__":
    unittest.main()
