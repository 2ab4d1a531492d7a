"""SQS PurgeQueue empties the queue at once, for every receive and count,
whatever is left on disk for the background to delete; messages sent after
it are served; other queues are untouched; the counts are those of a model
of the queue wherever the deletion is, through purges, a purge during a
purge, restarts and kills; and a purge cut by kill -9 finishes after the
next start, which serves at once.
"""
import contextlib
import os
import signal
import sqlite3
import unittest

from harness import Server, data_dir, read_db, server_on, wait_for
from harness import sqs_counts as counts


def fill(sqs, url, n, **extra):
    for start in range(0, n, 10):
        sqs.send_message_batch(QueueUrl=url, Entries=[
            {"Id": str(i), "MessageBody": f"m{i}", **extra} for i in range(start, min(n, start + 10))])


def purge_left(data):
    """The queue cut's messages on disk, and how many purges are pending."""
    return read_db(data, "SELECT (SELECT COUNT(*) FROM messages m JOIN queues q ON q.id = m.queue_id "
                         "WHERE q.name = 'cut'), (SELECT COUNT(*) FROM queues WHERE purged_through IS NOT NULL)")[0]


# What a build that kept no figure of purged messages left: a purge cut half
# way, with the counts table and its delete trigger of that build.
AS_A_BUILD_BEFORE = """
DROP TRIGGER messages_count_delete;
ALTER TABLE queue_counts DROP COLUMN purged;
ALTER TABLE queue_counts DROP COLUMN purged_floor;
CREATE TRIGGER messages_count_delete AFTER DELETE ON messages BEGIN
    UPDATE queue_counts SET messages = messages - 1 WHERE queue_id = OLD.queue_id;
END;
"""


class Model:
    """What GetQueueAttributes must count for one queue, kept beside it, and
    the receipts it handed out (live, or of messages a purge took)."""

    def __init__(self, sqs, url):
        self.sqs, self.url = sqs, url
        self.visible = self.in_flight = self.delayed = 0
        self.live, self.purged = [], []

    def counts(self):
        return (self.visible, self.in_flight, self.delayed)

    def send(self, n, delayed=False):
        fill(self.sqs, self.url, n, **({"DelaySeconds": 900} if delayed else {}))
        if delayed:
            self.delayed += n
        else:
            self.visible += n

    def receive(self, n):
        got = self.sqs.receive_message(QueueUrl=self.url, MaxNumberOfMessages=n, VisibilityTimeout=900)["Messages"]
        assert len(got) == n, len(got)
        self.live += [m["ReceiptHandle"] for m in got]
        self.visible -= n
        self.in_flight += n

    def delete_live(self):
        self.sqs.delete_message(QueueUrl=self.url, ReceiptHandle=self.live.pop())
        self.in_flight -= 1

    def release_live(self):
        self.sqs.change_message_visibility(QueueUrl=self.url, ReceiptHandle=self.live.pop(), VisibilityTimeout=0)
        self.in_flight -= 1
        self.visible += 1

    def delete_purged(self):
        # A receipt of a purged message deletes what is left of it, if
        # anything: no count changes.
        self.sqs.delete_message(QueueUrl=self.url, ReceiptHandle=self.purged.pop())

    def purge(self):
        self.sqs.purge_queue(QueueUrl=self.url)
        self.purged += self.live
        self.live = []
        self.visible = self.in_flight = self.delayed = 0


class PurgeTest(unittest.TestCase):
    def check_counts(self, data, models, when):
        for m in models:
            self.assertEqual(counts(m.sqs, m.url), m.counts(), f"{m.url} {when}")
        # The kept figures, read in one snapshot: every queue's messages on
        # disk, and those a purge took and has not deleted yet.
        kept = read_db(data, "SELECT q.id, c.messages, (SELECT COUNT(*) FROM messages WHERE queue_id = q.id), "
                             "c.purged, (SELECT COUNT(*) FROM messages WHERE queue_id = q.id AND seq <= "
                             "COALESCE(q.purged_through, 0)) FROM queues AS q JOIN queue_counts AS c "
                             "ON c.queue_id = q.id WHERE c.purged_floor IS q.purged_through")
        for queue_id, messages, held, purged, taken in kept:
            self.assertEqual((messages, purged), (held, taken), f"queue {queue_id} {when}")

    def test_counts_follow_a_model_through_purges_restarts_and_a_kill(self):
        """Counts after every step, wherever the background deletion of the
        purged messages is, as a model of the queue gives them."""
        steps = [
            ("sends", lambda q, b: (q.send(2500), q.send(20, delayed=True), b.send(30))),
            ("receives", lambda q, b: (q.receive(10), q.receive(10), b.receive(5))),
            ("deletes", lambda q, b: (q.delete_live(), q.release_live(), b.delete_live())),
            ("a purge", lambda q, b: q.purge()),
            ("sends after it", lambda q, b: (q.send(7), q.send(3, delayed=True), q.receive(2))),
            ("a purged receipt", lambda q, b: (q.delete_purged(), q.delete_live())),
            ("a purge during a purge", lambda q, b: (q.send(2500), q.receive(10), q.purge(), q.send(4),
                                                     q.receive(1), q.purge(), q.send(2))),
            ("a restart", "restart"),
            ("a purge and a kill -9", lambda q, b: (q.send(3000), q.receive(10), q.purge(), q.send(5))),
            ("the start after it", "kill"),
            ("receives after it", lambda q, b: (q.receive(3), q.delete_live(), b.release_live())),
            ("a purge and a kill -9 on the build before", lambda q, b: (q.send(3000), q.purge(), q.send(2))),
            ("the start on its store", "kill-as-before"),
            ("a purge on its store", lambda q, b: (q.send(50), q.purge(), q.send(1))),
        ]
        with data_dir("velk-purge-") as data:
            with server_on(self, data) as server:
                sqs = server.client("sqs")
                q = Model(sqs, sqs.create_queue(QueueName="modelled")["QueueUrl"])
                b = Model(sqs, sqs.create_queue(QueueName="beside")["QueueUrl"])
                for when, step in steps:
                    if isinstance(step, str):
                        sig = signal.SIGINT if step == "restart" else signal.SIGKILL
                        self.assertEqual(server.stop(sig), 0 if sig == signal.SIGINT else -sig)
                        if step == "kill-as-before":
                            with contextlib.closing(sqlite3.connect(os.path.join(data, "sqs.db"))) as db:
                                db.executescript(AS_A_BUILD_BEFORE)
                        # The same server again, on a port of its own.
                        server.start()
                        sqs = server.client("sqs")
                        q.sqs = b.sqs = sqs
                    else:
                        step(q, b)
                    self.check_counts(data, (q, b), f"after {when}")
                wait_for(self, lambda: read_db(data, "SELECT COUNT(*) FROM queues WHERE purged_through IS NOT NULL")
                         == [(0,)], "the purges finish")
                self.check_counts(data, (q, b), "once the purges are done")
                self.assertEqual(read_db(data, "SELECT COUNT(*) FROM queue_counts WHERE purged != 0 OR purged_floor "
                                               "IS NOT NULL"), [(0,)])

    def test_purge_empties_at_once(self):
        with Server() as server:
            sqs = server.client("sqs")
            url = sqs.create_queue(QueueName="purged")["QueueUrl"]
            other = sqs.create_queue(QueueName="kept")["QueueUrl"]
            fifo = sqs.create_queue(QueueName="purged.fifo", Attributes={
                "FifoQueue": "true", "ContentBasedDeduplication": "true"})["QueueUrl"]
            fill(sqs, url, 1500)
            fill(sqs, url, 20, DelaySeconds=900)
            fill(sqs, other, 30)
            for i in range(5):
                sqs.send_message(QueueUrl=fifo, MessageBody=f"f{i}", MessageGroupId="g")
            held = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=900)["Messages"]
            self.assertEqual(counts(sqs, url), (1490, 10, 20))
            sqs.receive_message(QueueUrl=fifo, MaxNumberOfMessages=1, VisibilityTimeout=900)
            sqs.purge_queue(QueueUrl=url)
            sqs.purge_queue(QueueUrl=fifo)
            self.assertEqual(counts(sqs, url), (0, 0, 0))
            self.assertEqual(sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10).get("Messages", []), [])
            self.assertEqual(counts(sqs, other), (30, 0, 0))
            # A receipt of a purged message is still one the queue issued.
            sqs.delete_message(QueueUrl=url, ReceiptHandle=held[0]["ReceiptHandle"])
            sqs.send_message(QueueUrl=url, MessageBody="after")
            got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10)["Messages"]
            self.assertEqual([m["Body"] for m in got], ["after"])
            self.assertEqual(counts(sqs, url), (0, 1, 0))
            # The purged group no longer holds the FIFO queue back; a retry of
            # a purged send is still absorbed.
            self.assertEqual(counts(sqs, fifo), (0, 0, 0))
            sqs.send_message(QueueUrl=fifo, MessageBody="f0", MessageGroupId="g")
            sqs.send_message(QueueUrl=fifo, MessageBody="new", MessageGroupId="g")
            got = sqs.receive_message(QueueUrl=fifo, MaxNumberOfMessages=10)["Messages"]
            self.assertEqual([m["Body"] for m in got], ["new"])

    def test_purge_cut_by_a_kill_finishes_after_the_start(self):
        with data_dir("velk-purge-") as data:
            # Wherever the background deletion is when the block ends, the kill cuts it.
            with server_on(self, data, stop=signal.SIGKILL, status=-signal.SIGKILL) as server:
                sqs = server.client("sqs")
                url = sqs.create_queue(QueueName="cut")["QueueUrl"]
                other = sqs.create_queue(QueueName="beside")["QueueUrl"]
                fill(sqs, url, 3000)
                fill(sqs, other, 10)
                sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=900)
                sqs.purge_queue(QueueUrl=url)
                sqs.send_message(QueueUrl=url, MessageBody="after")
                self.assertEqual(counts(sqs, url), (1, 0, 0))
            with server_on(self, data) as server:
                sqs = server.client("sqs")
                url = sqs.get_queue_url(QueueName="cut")["QueueUrl"]
                # The start serves at once; the background pass finishes
                # the purge after it.
                self.assertEqual(counts(sqs, url), (1, 0, 0))
                wait_for(self, lambda: purge_left(data) == (1, 0), "the cut purge finishes")
                self.assertEqual(counts(sqs, url), (1, 0, 0))
                other = sqs.get_queue_url(QueueName="beside")["QueueUrl"]
                self.assertEqual(counts(sqs, other), (10, 0, 0))
                got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10)["Messages"]
                self.assertEqual([m["Body"] for m in got], ["after"])


if __name__ == "__main__":
    unittest.main()
