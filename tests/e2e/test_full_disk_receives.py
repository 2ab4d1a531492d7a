"""Receives, visibility changes and deletes run on a full disk whatever the
size of the messages they touch, and every write refused there is refused
with the full-disk error, its store usable after it.

On each disk (ext4 of 1 KiB and of 4 KiB blocks on a loop device, and
tmpfs; root needed to mount them, skipped without), 200 KB messages are
sent until a send is refused for room. Then ReceiveMessage of 10 (ten 200
KB messages: their write must not be their size), of 1, 2 and 5,
ChangeMessageVisibilityBatch and DeleteMessageBatch of ten handles each all
answer, the queue drains to empty and a send is taken again.

On a full tmpfs, writes of every service arriving at once (Kinesis
PutRecord, Lambda, SQS sends beside receives, DynamoDB, ...) are each
either taken or refused with the full-disk error in the service's own code,
never a "SQL logic error", and their stores serve afterwards."""
import threading
import time
import unittest

import botocore.exceptions

from harness import LoopExt4Case, SmallDiskTestCase, can_make_ext4
from test_full_disk_codes import DISK_FULL, FUNCTION, OWN_CODES

BODY = "b" * 200_000


def refusal_of(service, error):
    """None when `error` is the full-disk refusal in the service's code, else
    what it was instead."""
    meta, err = error.response["ResponseMetadata"], error.response["Error"]
    got = (meta["HTTPStatusCode"], err.get("Code"), err.get("Message"))
    return None if got == (500, OWN_CODES[service], DISK_FULL) else got


class Drains:
    """A mixin of unittest.TestCase: `drain` empties a full disk's queue."""

    def drain(self, sqs, url, sent, body=BODY):
        """Receives of every size, visibility changes and deletes of ten at
        once, until the queue's `sent` messages are gone; then a send is
        taken."""
        # Ten at once, the receive the build before answered with a "SQL
        # logic error"; then their visibility is changed, ten at once.
        got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=600)["Messages"]
        self.assertEqual(len(got), 10)
        self.assertTrue(all(m["Body"] == body for m in got))
        changed = sqs.change_message_visibility_batch(QueueUrl=url, Entries=[
            {"Id": str(i), "ReceiptHandle": m["ReceiptHandle"], "VisibilityTimeout": 0} for i, m in enumerate(got)])
        self.assertEqual(len(changed.get("Successful", [])), 10, changed)
        self.assertEqual(changed.get("Failed", []), [])
        # Every other size, the handles kept for the deletes.
        handles = []
        for size in (1, 2, 5, 10, 3, 7):
            got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=size, VisibilityTimeout=600)["Messages"]
            self.assertEqual(len(got), size)
            self.assertTrue(all(m["Body"] == body for m in got))
            handles += [m["ReceiptHandle"] for m in got]
        left = sent
        for i in range(0, len(handles), 10):
            batch = handles[i:i + 10]
            deleted = sqs.delete_message_batch(
                QueueUrl=url, Entries=[{"Id": str(n), "ReceiptHandle": h} for n, h in enumerate(batch)])
            self.assertEqual(len(deleted.get("Successful", [])), len(batch), deleted)
            self.assertEqual(deleted.get("Failed", []), [])
            left -= len(batch)
        # The rest drains, ten at a time.
        while left:
            got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=600)["Messages"]
            self.assertEqual(len(got), min(10, left))
            deleted = sqs.delete_message_batch(
                QueueUrl=url, Entries=[{"Id": str(n), "ReceiptHandle": m["ReceiptHandle"]} for n, m in enumerate(got)])
            self.assertEqual(deleted.get("Failed", []), [])
            left -= len(got)
        attributes = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["All"])["Attributes"]
        self.assertEqual((attributes["ApproximateNumberOfMessages"], attributes["ApproximateNumberOfMessagesNotVisible"]),
                         ("0", "0"))
        sqs.send_message(QueueUrl=url, MessageBody="after")
        self.assertEqual(sqs.receive_message(QueueUrl=url)["Messages"][0]["Body"], "after")


class ReceivesOnAFullDisk(Drains):
    """The check, for a disk of the test case's (`start_server()`)."""

    def fill_queue(self, sqs):
        url = sqs.create_queue(QueueName="big")["QueueUrl"]
        sent = 0
        for _ in range(1000):
            try:
                sqs.send_message(QueueUrl=url, MessageBody=BODY)
            except botocore.exceptions.ClientError as e:
                self.assertIsNone(refusal_of("sqs", e))
                break
            sent += 1
        else:
            self.fail("the disk never filled")
        self.assertGreaterEqual(sent, 30, "too few messages to receive ten at a time")
        return url, sent

    def test_receives_visibility_changes_and_deletes_of_large_messages_run(self):
        server = self.start_server()
        sqs = server.client("sqs")
        url, sent = self.fill_queue(sqs)
        self.drain(sqs, url, sent)


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and loop devices")
class OnExt4OfKibBlocks(ReceivesOnAFullDisk, LoopExt4Case):
    BLOCK = 1024

    def start_server(self):
        return self.server()


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and loop devices")
class OnExt4Of4KibBlocks(ReceivesOnAFullDisk, LoopExt4Case):
    BLOCK = 4096

    def start_server(self):
        return self.server()


class OnTmpfs(ReceivesOnAFullDisk, SmallDiskTestCase):
    DISK_SIZE = "32m"
    RESERVE_MIB = None

    def start_server(self):
        return self.start()


class EveryWriteAtOnceOnAFullTmpfs(SmallDiskTestCase):
    DISK_SIZE = "32m"
    RESERVE_MIB = None
    CLIENTS = 4
    CALLS = 10

    def test_each_refusal_is_the_full_disk_error_and_the_stores_serve_after_it(self):
        server = self.start()
        c = {name: server.client(name) for name in ("sqs", "kinesis", "lambda", "dynamodb", "ssm", "s3")}
        c["kinesis"].create_stream(StreamName="s", ShardCount=1)
        c["kinesis"].get_waiter("stream_exists").wait(StreamName="s", WaiterConfig={"Delay": 1})
        function = c["lambda"].create_function(**FUNCTION)["FunctionArn"]
        c["dynamodb"].create_table(TableName="table", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                                   AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                                   BillingMode="PAY_PER_REQUEST")
        c["s3"].create_bucket(Bucket="bucket")
        url, _ = ReceivesOnAFullDisk.fill_queue(self, c["sqs"])

        def receive(n):
            got = c["sqs"].receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=0)
            if len(got.get("Messages", [])) != 10:
                raise AssertionError(f"a receive of ten gave {len(got.get('Messages', []))}")

        writes = {
            "kinesis": lambda n: c["kinesis"].put_record(StreamName="s", PartitionKey=f"k{n}", Data=b"r" * 8000),
            "lambda": lambda n: c["lambda"].tag_resource(Resource=function, Tags={f"k{n}": "v" * 200}),
            "sqs": lambda n: c["sqs"].send_message(QueueUrl=url, MessageBody=BODY),
            "dynamodb": lambda n: c["dynamodb"].put_item(TableName="table", Item={"pk": {"S": f"i{n}"},
                                                                              "v": {"S": "x" * 8000}}),
            "ssm": lambda n: c["ssm"].put_parameter(Name=f"/p{n}", Value="v" * 4000, Type="String", Overwrite=True),
            "s3": lambda n: c["s3"].put_object(Bucket="bucket", Key=f"k{n}", Body=b"o" * 8000),
        }
        wrong, lock = [], threading.Lock()

        def client(service, write, k):
            for i in range(self.CALLS):
                try:
                    write(k * self.CALLS + i)
                except botocore.exceptions.ClientError as e:
                    if service == "receive" or refusal_of(service, e) is not None:
                        with lock:
                            wrong.append((service, e.response["ResponseMetadata"]["HTTPStatusCode"],
                                          e.response["Error"]))
                except AssertionError as e:
                    with lock:
                        wrong.append((service, str(e)))

        jobs = [(service, write, k) for service, write in writes.items() for k in range(self.CLIENTS)]
        jobs += [("receive", receive, k) for k in range(2)]
        threads = [threading.Thread(target=client, args=job) for job in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [])
        # Every store serves after the refusals.
        c["kinesis"].describe_stream(StreamName="s")
        c["lambda"].get_function(FunctionName="fn")
        c["dynamodb"].scan(TableName="table", Select="COUNT")
        c["sqs"].purge_queue(QueueUrl=url)
        # Once the purge has made room (it may empty the queue after it
        # answers), writes are taken again.
        self.taken_once_room_comes("kinesis", lambda: c["kinesis"].put_record(StreamName="s", PartitionKey="after",
                                                                             Data=b"r"))
        self.taken_once_room_comes("sqs", lambda: c["sqs"].send_message(QueueUrl=url, MessageBody="after"))

    def taken_once_room_comes(self, service, write):
        deadline = time.monotonic() + 60
        while True:
            try:
                return write()
            except botocore.exceptions.ClientError as e:
                self.assertIsNone(refusal_of(service, e))
                self.assertLess(time.monotonic(), deadline, "no room came back")
                time.sleep(0.2)

if __name__ == "__main__":
    unittest.main()
