"""Queues and messages survive a restart on the same data directory."""
import os
import sqlite3
import unittest

from harness import ACCOUNT, data_dir, server_on


class SqsRestartTest(unittest.TestCase):
    def test_state_survives_restart(self):
        with data_dir("velk-restart-") as data:
            with server_on(self, data) as first:
                sqs = first.client("sqs")
                url = sqs.create_queue(QueueName="durable", Attributes={"VisibilityTimeout": "7"},
                                       tags={"team": "a"})["QueueUrl"]
                fifo = sqs.create_queue(QueueName="durable.fifo",
                                        Attributes={"FifoQueue": "true", "ContentBasedDeduplication": "true"})["QueueUrl"]
                sqs.send_message(QueueUrl=url, MessageBody="kept",
                                 MessageAttributes={"k": {"DataType": "String", "StringValue": "v"}})
                sqs.send_message(QueueUrl=url, MessageBody="in flight")
                sent = sqs.send_message(QueueUrl=fifo, MessageBody="f", MessageGroupId="g")
                got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=1, VisibilityTimeout=600)["Messages"][0]
                self.assertEqual(got["Body"], "kept")

            with sqlite3.connect(os.path.join(data, "sqs.db")) as db:
                self.assertEqual([r[0] for r in db.execute("SELECT version FROM _velk_migrations ORDER BY version")],
                                 [1, 2, 3, 4, 5, 6])

            with server_on(self, data) as second:
                sqs = second.client("sqs")
                urls = sqs.list_queues()["QueueUrls"]
                self.assertEqual(sorted(u.rsplit("/", 1)[1] for u in urls), ["durable", "durable.fifo"])
                url = sqs.get_queue_url(QueueName="durable")["QueueUrl"]
                attrs = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["All"])["Attributes"]
                self.assertEqual(attrs["VisibilityTimeout"], "7")
                self.assertEqual(attrs["ApproximateNumberOfMessages"], "1")
                self.assertEqual(attrs["ApproximateNumberOfMessagesNotVisible"], "1")
                self.assertEqual(sqs.list_queue_tags(QueueUrl=url)["Tags"], {"team": "a"})
                # The handle issued before the restart still works.
                sqs.change_message_visibility(QueueUrl=url, ReceiptHandle=got["ReceiptHandle"], VisibilityTimeout=0)
                bodies = sorted(m["Body"] for m in sqs.receive_message(
                    QueueUrl=url, MaxNumberOfMessages=10, MessageAttributeNames=["All"])["Messages"])
                self.assertEqual(bodies, ["in flight", "kept"])
                # Deduplication and sequence numbers carry on.
                fifo = sqs.get_queue_url(QueueName="durable.fifo")["QueueUrl"]
                again = sqs.send_message(QueueUrl=fifo, MessageBody="f", MessageGroupId="g")
                self.assertEqual(again["MessageId"], sent["MessageId"])
                later = sqs.send_message(QueueUrl=fifo, MessageBody="g", MessageGroupId="g")
                self.assertGreater(int(later["SequenceNumber"]), int(sent["SequenceNumber"]))
                self.assertTrue(url.endswith(f"/{ACCOUNT}/durable"))


if __name__ == "__main__":
    unittest.main()
