"""SQS under hostile load: growth of stored state and oversized bodies."""
import os
import sqlite3
import unittest

import botocore.exceptions

from harness import Server


def count_rows(db_path, table):
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as db:
        return db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]


class ReceiptGrowth(unittest.TestCase):
    def test_receipts_go_with_their_messages(self):
        with Server(ephemeral=False) as server:
            sqs = server.client("sqs")
            db = os.path.join(server.data_dir, "sqs.db")
            url = sqs.create_queue(QueueName="receipts")["QueueUrl"]
            other = sqs.create_queue(QueueName="receipts-other")["QueueUrl"]
            for i in range(10):
                sqs.send_message(QueueUrl=url, MessageBody=f"m{i}")
            handles = []
            # Every receive issues a handle; visibility 0 lets each message
            # be received again at once.
            for _ in range(5):
                got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=0)
                handles += [m["ReceiptHandle"] for m in got.get("Messages", [])]
            self.assertGreaterEqual(len(handles), 10)
            self.assertEqual(count_rows(db, "receipts"), len(handles))

            # Any handle of a live message still works.
            sqs.delete_message(QueueUrl=url, ReceiptHandle=handles[0])
            for h in handles:
                sqs.delete_message(QueueUrl=url, ReceiptHandle=h)
            self.assertEqual(count_rows(db, "receipts"), 0)

            # A handle whose message is gone still succeeds, changing nothing;
            # one this queue never issued does not.
            sqs.delete_message(QueueUrl=url, ReceiptHandle=handles[-1])
            for bad in [handles[0][:-1] + ("0" if handles[0][-1] != "0" else "1"), "garbage"]:
                with self.assertRaises(botocore.exceptions.ClientError) as cm:
                    sqs.delete_message(QueueUrl=url, ReceiptHandle=bad)
                self.assertEqual(cm.exception.response["Error"]["Code"], "ReceiptHandleIsInvalid")
            with self.assertRaises(botocore.exceptions.ClientError) as cm:
                sqs.delete_message(QueueUrl=other, ReceiptHandle=handles[0])
            self.assertEqual(cm.exception.response["Error"]["Code"], "ReceiptHandleIsInvalid")

            # Purge and queue deletion take the receipts of their messages.
            for i in range(5):
                sqs.send_message(QueueUrl=url, MessageBody=f"p{i}")
                sqs.send_message(QueueUrl=other, MessageBody=f"o{i}")
            sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10)
            sqs.receive_message(QueueUrl=other, MaxNumberOfMessages=10)
            self.assertGreater(count_rows(db, "receipts"), 0)
            sqs.purge_queue(QueueUrl=url)
            sqs.delete_queue(QueueUrl=other)
            self.assertEqual(count_rows(db, "receipts"), 0)


if __name__ == "__main__":
    unittest.main()
