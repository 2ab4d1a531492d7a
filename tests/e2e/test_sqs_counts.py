"""SQS GetQueueAttributes message counts right after sends, receives,
deletes, visibility changes, redrives, purges and restarts, and on a store
whose counts were never kept (written by a build before): the same numbers
as counting the stored messages gives.

Delays and visibility timeouts are long (15 minutes) or zero, so no count
depends on how fast the test runs.
"""
import os
import sqlite3
import unittest

from harness import data_dir, server_on, sqs_counts


def counts(sqs, url):
    return sqs_counts(sqs, url, asked=["All"])


class SqsCountsTest(unittest.TestCase):
    def test_counts_through_every_change_and_restart(self):
        with data_dir("velk-sqs-counts-") as data:
            with server_on(self, data) as server:
                sqs = server.client("sqs")
                dlq = sqs.create_queue(QueueName="counts-dlq")["QueueUrl"]
                dlq_arn = sqs.get_queue_attributes(QueueUrl=dlq, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
                url = sqs.create_queue(QueueName="counts", Attributes={
                    "RedrivePolicy": '{"deadLetterTargetArn":"%s","maxReceiveCount":"1"}' % dlq_arn})["QueueUrl"]
                other = sqs.create_queue(QueueName="counts-other")["QueueUrl"]
                self.assertEqual(counts(sqs, url), (0, 0, 0))
                for i in range(10):
                    sqs.send_message(QueueUrl=url, MessageBody=f"m{i}")
                sqs.send_message_batch(QueueUrl=url, Entries=[
                    {"Id": str(i), "MessageBody": f"d{i}", "DelaySeconds": 900} for i in range(3)])
                sqs.send_message(QueueUrl=other, MessageBody="x")
                self.assertEqual(counts(sqs, url), (10, 0, 3))
                got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=4, VisibilityTimeout=900)["Messages"]
                self.assertEqual(len(got), 4)
                self.assertEqual(counts(sqs, url), (6, 4, 3))
                sqs.delete_message(QueueUrl=url, ReceiptHandle=got[0]["ReceiptHandle"])
                sqs.delete_message_batch(QueueUrl=url, Entries=[
                    {"Id": "a", "ReceiptHandle": got[1]["ReceiptHandle"]}])
                self.assertEqual(counts(sqs, url), (6, 2, 3))
                sqs.change_message_visibility(QueueUrl=url, ReceiptHandle=got[2]["ReceiptHandle"], VisibilityTimeout=0)
                self.assertEqual(counts(sqs, url), (7, 1, 3))
                # A message received beyond maxReceiveCount moves to the
                # dead-letter queue on the next receive.
                again = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=0)["Messages"]
                self.assertEqual(len(again), 6)
                left = counts(sqs, url)
                moved = counts(sqs, dlq)
                self.assertEqual(left[0] + left[1] + moved[0], 8)
            path = os.path.join(data, "sqs.db")
            with sqlite3.connect(path) as db:
                stored = dict(db.execute("SELECT q.name, COUNT(m.seq) FROM queues q LEFT JOIN messages m "
                                         "ON m.queue_id = q.id GROUP BY q.id"))
            with server_on(self, data) as server:
                sqs = server.client("sqs")
                for name, u in (("counts", url), ("counts-dlq", dlq), ("counts-other", other)):
                    u = sqs.get_queue_url(QueueName=name)["QueueUrl"]
                    self.assertEqual(sum(counts(sqs, u)), stored[name], name)
                url = sqs.get_queue_url(QueueName="counts")["QueueUrl"]
                before = counts(sqs, url)
                self.assertEqual(before, left)
                sqs.purge_queue(QueueUrl=url)
                self.assertEqual(counts(sqs, url), (0, 0, 0))
                other = sqs.get_queue_url(QueueName="counts-other")["QueueUrl"]
                self.assertEqual(counts(sqs, other), (1, 0, 0))
                sqs.send_message(QueueUrl=url, MessageBody="after purge")
                self.assertEqual(counts(sqs, url), (1, 0, 0))
                sqs.delete_queue(QueueUrl=other)
                made = sqs.create_queue(QueueName="counts-other")["QueueUrl"]
                self.assertEqual(counts(sqs, made), (0, 0, 0))

    # A store written by a build that kept no counts gets them at its next
    # start from the messages it holds.
    def test_counts_of_a_store_without_them(self):
        with data_dir("velk-sqs-counts-") as data:
            with server_on(self, data) as server:
                sqs = server.client("sqs")
                url = sqs.create_queue(QueueName="older")["QueueUrl"]
                for i in range(0, 30, 10):
                    sqs.send_message_batch(QueueUrl=url, Entries=[
                        {"Id": str(j), "MessageBody": f"m{j}", "DelaySeconds": 900 if j % 10 == 0 else 0}
                        for j in range(i, i + 10)])
                sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=5, VisibilityTimeout=900)
                want = counts(sqs, url)
                self.assertEqual(want, (22, 5, 3))
            with sqlite3.connect(os.path.join(data, "sqs.db")) as db:
                db.executescript("DROP TRIGGER IF EXISTS messages_count_insert; DROP TRIGGER IF EXISTS "
                                 "messages_count_delete; DROP TRIGGER IF EXISTS queues_count_delete;"
                                 "DROP TABLE IF EXISTS queue_counts;")
            with server_on(self, data) as server:
                sqs = server.client("sqs")
                self.assertEqual(counts(sqs, url), want)
                sqs.send_message(QueueUrl=url, MessageBody="one more")
                self.assertEqual(counts(sqs, url), (want[0] + 1, want[1], want[2]))


if __name__ == "__main__":
    unittest.main()
