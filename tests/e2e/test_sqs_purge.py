"""SQS PurgeQueue empties the queue at once, for every receive and count,
whatever is left on disk for the background to delete; messages sent after
it are served; other queues are untouched; and a purge cut by kill -9
finishes at the next start.
"""
import os
import signal
import sqlite3
import tempfile
import unittest

from harness import Server

COUNTS = ["ApproximateNumberOfMessages", "ApproximateNumberOfMessagesNotVisible", "ApproximateNumberOfMessagesDelayed"]


def counts(sqs, url):
    a = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=COUNTS)["Attributes"]
    return tuple(int(a[n]) for n in COUNTS)


def fill(sqs, url, n, **extra):
    for start in range(0, n, 10):
        sqs.send_message_batch(QueueUrl=url, Entries=[
            {"Id": str(i), "MessageBody": f"m{i}", **extra} for i in range(start, min(n, start + 10))])


class PurgeTest(unittest.TestCase):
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

    def test_purge_cut_by_a_kill_finishes_at_start(self):
        with tempfile.TemporaryDirectory(prefix="velk-purge-") as tmp:
            data = os.path.join(tmp, "data")
            server = Server(ephemeral=False, data_dir=data).start()
            try:
                sqs = server.client("sqs")
                url = sqs.create_queue(QueueName="cut")["QueueUrl"]
                other = sqs.create_queue(QueueName="beside")["QueueUrl"]
                fill(sqs, url, 3000)
                fill(sqs, other, 10)
                sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=900)
                sqs.purge_queue(QueueUrl=url)
                sqs.send_message(QueueUrl=url, MessageBody="after")
                self.assertEqual(counts(sqs, url), (1, 0, 0))
            finally:
                # Wherever the background deletion is, the kill cuts it.
                self.assertEqual(server.stop(signal.SIGKILL), -signal.SIGKILL)
                server.tmp.cleanup()
            server = Server(ephemeral=False, data_dir=data).start()
            try:
                sqs = server.client("sqs")
                url = sqs.get_queue_url(QueueName="cut")["QueueUrl"]
                with sqlite3.connect(f"file:{os.path.join(data, 'sqs.db')}?mode=ro", uri=True) as db:
                    left = db.execute("SELECT COUNT(*) FROM messages m JOIN queues q ON q.id = m.queue_id "
                                      "WHERE q.name = 'cut'").fetchone()[0]
                    pending = db.execute("SELECT COUNT(*) FROM queues WHERE purged_through IS NOT NULL").fetchone()[0]
                self.assertEqual((left, pending), (1, 0))
                self.assertEqual(counts(sqs, url), (1, 0, 0))
                other = sqs.get_queue_url(QueueName="beside")["QueueUrl"]
                self.assertEqual(counts(sqs, other), (10, 0, 0))
                got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10)["Messages"]
                self.assertEqual([m["Body"] for m in got], ["after"])
            finally:
                self.assertEqual(server.stop(), 0)
                server.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
