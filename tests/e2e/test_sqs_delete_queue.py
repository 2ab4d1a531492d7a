"""SQS DeleteQueue of a large queue answers once the queue is marked: no
call finds it, its name is free for a new, empty queue at once, and its
messages, bodies, receipts and deduplication ids leave the disk in the
background, also when a kill -9 cuts that work (the next start finishes it).
Other queues are served meanwhile. The console lists neither a deleted
queue's messages nor those a purge took.
"""
import concurrent.futures
import contextlib
import json
import os
import signal
import sqlite3
import threading
import unittest
import urllib.parse

from harness import Server, data_dir, read_db, server_on, wait_for
from harness import sqs_counts as counts

BIG = 20000
LARGE_BODY = "L" * 3000  # past what a message row keeps: a row of message_bodies


def fill(server, url, n, fifo=False):
    """n messages, every 20th with a large body; FIFO ones each with its own
    deduplication id, in 10 groups. Four clients at once."""
    def batch(start):
        if not hasattr(local, "sqs"):
            local.sqs = server.client("sqs")
        sqs = local.sqs
        entries = []
        for i in range(start, min(n, start + 10)):
            e = {"Id": str(i), "MessageBody": LARGE_BODY if i % 20 == 0 else f"m{i}"}
            if fifo:
                e.update(MessageGroupId=f"g{i % 10}", MessageDeduplicationId=f"d{i}")
            entries.append(e)
        got = sqs.send_message_batch(QueueUrl=url, Entries=entries)
        assert not got.get("Failed"), got["Failed"]

    local = threading.local()
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(batch, range(0, n, 10)))


def nothing_marked(data):
    return read_db(data, "SELECT COUNT(*) FROM queues WHERE deleted = 1")[0][0] == 0


class DeleteQueueTest(unittest.TestCase):
    def assert_nothing_left(self, data, gone_ids):
        """Read after a stop: nothing of the queues `gone_ids` in any table,
        no body row without its message, and every kept count right."""
        marks = ",".join("?" * len(gone_ids))
        for table in ("queues WHERE id", "messages WHERE queue_id", "receipts WHERE queue_id",
                      "dedup_ids WHERE queue_id", "queue_counts WHERE queue_id"):
            self.assertEqual(read_db(data, f"SELECT COUNT(*) FROM {table} IN ({marks})", gone_ids), [(0,)], table)
        self.assertEqual(read_db(data, "SELECT COUNT(*) FROM message_bodies WHERE id NOT IN "
                                       "(SELECT body_id FROM messages WHERE body_id IS NOT NULL)"), [(0,)])
        self.assertEqual(read_db(data, "SELECT COUNT(*) FROM queues WHERE deleted = 1"), [(0,)])
        kept = dict(read_db(data, "SELECT queue_id, messages FROM queue_counts WHERE messages != 0"))
        held = dict(read_db(data, "SELECT queue_id, COUNT(*) FROM messages GROUP BY queue_id"))
        self.assertEqual(kept, held)

    def queue_ids(self, data, *names):
        return [read_db(data, "SELECT id FROM queues WHERE name = ? AND deleted = 0", (n,))[0][0] for n in names]

    def test_a_large_queue_leaves_the_disk_and_its_name_is_free_at_once(self):
        with data_dir("velk-deleteq-") as data:
            with server_on(self, data) as server:
                sqs = server.client("sqs")
                url = sqs.create_queue(QueueName="big", Attributes={"VisibilityTimeout": "77"},
                                       tags={"team": "old"})["QueueUrl"]
                fifo = sqs.create_queue(QueueName="big.fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]
                beside = sqs.create_queue(QueueName="beside")["QueueUrl"]
                fill(server, url, BIG)
                fill(server, fifo, 2000, fifo=True)
                for _ in range(3):
                    sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=900)
                sqs.receive_message(QueueUrl=fifo, MaxNumberOfMessages=10, VisibilityTimeout=900)
                self.assertEqual(counts(sqs, url), (BIG - 30, 30, 0))
                gone = self.queue_ids(data, "big", "big.fifo")
                self.assertGreater(read_db(data, "SELECT COUNT(*) FROM receipts WHERE queue_id = ?", (gone[0],))[0][0], 0)
                self.assertGreater(read_db(data, "SELECT COUNT(*) FROM dedup_ids WHERE queue_id = ?", (gone[1],))[0][0], 0)

                sqs.delete_queue(QueueUrl=url)
                sqs.delete_queue(QueueUrl=fifo)
                # Found by no call, listed nowhere.
                for name in ("big", "big.fifo"):
                    with self.assertRaises(sqs.exceptions.QueueDoesNotExist):
                        sqs.get_queue_url(QueueName=name)
                with self.assertRaises(sqs.exceptions.QueueDoesNotExist):
                    sqs.send_message(QueueUrl=url, MessageBody="late")
                self.assertEqual(sqs.list_queues()["QueueUrls"], [beside])
                # Other queues are served while the old messages go.
                for i in range(50):
                    sqs.send_message(QueueUrl=beside, MessageBody=f"b{i}")
                got = sqs.receive_message(QueueUrl=beside, MaxNumberOfMessages=10)["Messages"]
                self.assertEqual(len(got), 10)
                self.assertEqual(counts(sqs, beside), (40, 10, 0))

                # The same names make new, empty queues with their own
                # attributes; a retry of an old FIFO send is a new message.
                again = sqs.create_queue(QueueName="big")["QueueUrl"]
                self.assertEqual(again, url)
                attrs = sqs.get_queue_attributes(QueueUrl=again, AttributeNames=["All"])["Attributes"]
                self.assertEqual(attrs["VisibilityTimeout"], "30")
                self.assertEqual(counts(sqs, again), (0, 0, 0))
                self.assertEqual(sqs.list_queue_tags(QueueUrl=again).get("Tags", {}), {})
                self.assertEqual(sqs.receive_message(QueueUrl=again, MaxNumberOfMessages=10).get("Messages", []), [])
                fifo_again = sqs.create_queue(QueueName="big.fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]
                first = sqs.send_message(QueueUrl=fifo_again, MessageBody="new", MessageGroupId="g1",
                                         MessageDeduplicationId="d1")
                got = sqs.receive_message(QueueUrl=fifo_again, MaxNumberOfMessages=10)["Messages"]
                self.assertEqual([(m["Body"], m["MessageId"]) for m in got], [("new", first["MessageId"])])
                sqs.send_message(QueueUrl=again, MessageBody="fresh")
                self.assertEqual(counts(sqs, again), (1, 0, 0))

                # The console lists the new queues' messages only.
                listing = json.loads(server.request("GET", "/velk-api/sqs/messages")[2])["messages"]
                bodies = sorted(m["Body"] for per_region in listing.values() for queues in per_region.values()
                                for messages in queues.values() for m in messages)
                self.assertEqual(bodies, sorted(["fresh", "new"] + [f"b{i}" for i in range(50)]))
                page = json.loads(server.request("GET", "/velk-api/resources/sqs/queues")[2])
                self.assertEqual(sorted(r["name"] for r in page["records"]), ["beside", "big", "big.fifo"])
                for queue_id in gone:
                    page = json.loads(server.request(
                        "GET", f"/velk-api/resources/sqs/messages?field=queue_id&value={queue_id}")[2])
                    self.assertEqual(page["total"], 0)

                wait_for(self, lambda: nothing_marked(data), "the deleted queues leave the disk")
                self.assertEqual(counts(sqs, again), (1, 0, 0))
                self.assertEqual(counts(sqs, beside), (40, 10, 0))
            self.assert_nothing_left(data, gone)

    def test_a_deletion_cut_by_a_kill_or_a_stop_finishes_at_the_next_start(self):
        for sig, status in ((signal.SIGKILL, -signal.SIGKILL), (signal.SIGINT, 0)):
            with self.subTest(signal=sig.name):
                self.cut_and_start(sig, status)

    def cut_and_start(self, sig, status):
        with data_dir("velk-deleteq-") as data:
            # Wherever the background deletion is when the block ends, the
            # kill or the stop cuts it (a stop waits for one pass of it at most).
            with server_on(self, data, stop=sig, status=status) as server:
                sqs = server.client("sqs")
                url = sqs.create_queue(QueueName="cut")["QueueUrl"]
                crafted = sqs.create_queue(QueueName="crafted")["QueueUrl"]
                beside = sqs.create_queue(QueueName="beside")["QueueUrl"]
                fill(server, url, BIG)
                fill(server, crafted, 500)
                fill(server, beside, 10)
                sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=900)
                gone = self.queue_ids(data, "cut", "crafted")
                sqs.delete_queue(QueueUrl=url)
            # And what a kill between two pieces leaves, whatever the cut
            # above left: the mark and part of the messages.
            path = os.path.join(data, "sqs.db")
            with contextlib.closing(sqlite3.connect(path)) as db, db:
                db.execute("UPDATE queues SET deleted = 1, name = name || '/deleted-' || id WHERE id = ?", (gone[1],))
                db.execute("DELETE FROM messages WHERE queue_id = ? AND seq % 2 = 0", (gone[1],))
            with server_on(self, data) as server:
                sqs = server.client("sqs")
                for name in ("cut", "crafted"):
                    with self.assertRaises(sqs.exceptions.QueueDoesNotExist):
                        sqs.get_queue_url(QueueName=name)
                again = sqs.create_queue(QueueName="cut")["QueueUrl"]
                self.assertEqual(counts(sqs, again), (0, 0, 0))
                self.assertEqual(counts(sqs, beside), (10, 0, 0))
                sqs.send_message(QueueUrl=beside, MessageBody="after")
                wait_for(self, lambda: nothing_marked(data), "the cut deletions finish")
                self.assertEqual(counts(sqs, again), (0, 0, 0))
                self.assertEqual(counts(sqs, beside), (11, 0, 0))
            self.assert_nothing_left(data, gone)

    def test_the_console_lists_no_purged_message(self):
        with Server() as server:
            sqs = server.client("sqs")
            url = sqs.create_queue(QueueName="purged")["QueueUrl"]
            fill(server, url, 5000)
            sqs.purge_queue(QueueUrl=url)
            sqs.send_message(QueueUrl=url, MessageBody="after")
            quoted = urllib.parse.quote(url, safe="")
            listing = json.loads(server.request("GET", f"/velk-api/sqs/messages?QueueUrl={quoted}")[2])["messages"]
            self.assertEqual([m["Body"] for m in listing["123456789012"]["us-east-1"][url]], ["after"])
            page = json.loads(server.request("GET", "/velk-api/resources/sqs/messages")[2])
            self.assertEqual((page["total"], [r["body"] for r in page["records"]]), (1, ["after"]))


if __name__ == "__main__":
    unittest.main()
