"""Reads on a full disk never take the space reserve, what empties a store
always runs, and the start rule holds in every order of events:

- an SQS consumer that receives and never deletes, and a Kinesis reader
  that takes an iterator and reads in a loop, on a 16 MiB disk filled until
  writes are refused: the reserve stays whole, the databases do not grow,
  and the queues and the stream are purged and deleted after the loop and
  after a restart; the latest receive's handle deletes its message, a
  handle never issued stays ReceiptHandleIsInvalid;
- a queue with a 10 MB receipt table, a stream of 6 MB of small records and
  a table of 6 MB of items, at 0 bytes free: PurgeQueue, DeleteQueue,
  DeleteStream and DeleteTable run;
- a stop made while the reserve is given back records its room: a file
  fills the disk while velk is stopped, a start, a stop, the file goes, a
  start: no write is admitted;
- on ext4 (a loop device), room freed outside while velk is stopped is
  admitted within the README's bound.

The cases need root to mount a small tmpfs or a loop device; without it
they are skipped. Loops are bounded by count."""
import os
import shutil
import sqlite3
import unittest
import uuid

import botocore.exceptions

from test_full_disk_comeback import refused_for_room
from test_full_disk_episodes import GIVEN_BACK, Disk
from harness import LoopExt4Case, can_make_ext4

OBJECT = b"o" * (64 << 10)


def fill_outside(path):
    """A file that takes every free byte of the disk it is on."""
    with open(path, "ab", buffering=0) as f:
        try:
            while True:
                f.write(b"x" * 65536)
        except OSError:
            pass
        try:
            while True:
                f.write(b"x" * 512)
        except OSError:
            pass


class FullDiskCase(Disk):
    DISK_SIZE = "16m"

    def put_until_refused(self, s3, tag, limit=2000):
        for i in range(limit):
            try:
                s3.put_object(Bucket="fill", Key=f"{tag}/{i}", Body=OBJECT)
            except botocore.exceptions.ClientError as e:
                self.assertTrue(refused_for_room("s3", e), e.response)
                return i
        self.fail("the disk never filled")

    def rows(self, name, table):
        """How many rows a table of the running server's database holds."""
        db = sqlite3.connect(f"file:{os.path.join(self.data, name)}?mode=ro", uri=True)
        try:
            return db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
        finally:
            db.close()


class AConsumerThatNeverDeletes(FullDiskCase):
    RECEIVES = 1500
    PAIRS = 1000

    def test_sqs_receives_keep_the_reserve_and_the_queue_can_be_emptied(self):
        server = self.server()
        sqs, s3 = server.client("sqs"), server.client("s3")
        urls = {n: sqs.create_queue(QueueName=n)["QueueUrl"] for n in ("a", "b")}
        for url in urls.values():
            for start in range(0, 50, 10):
                sqs.send_message_batch(QueueUrl=url, Entries=[
                    {"Id": str(i), "MessageBody": f"m{start + i}" * 20} for i in range(10)])
        # On a roomy disk every receive keeps a row.
        for url in urls.values():
            for _ in range(5):
                sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=0)
        self.assertEqual(self.rows("sqs.db", "receipts"), 100)
        s3.create_bucket(Bucket="fill")
        made = self.reserve_size()
        self.assertGreater(made, 0)
        self.assertGreater(self.put_until_refused(s3, "fill"), 10)
        before = self.rows("sqs.db", "receipts")
        for i in range(self.RECEIVES):
            url = urls["a" if i % 2 else "b"]
            got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=0)
            self.assertEqual(len(got.get("Messages", [])), 10)
            if i % 100 == 0:
                self.assertEqual(self.reserve_size(), made, self.state(server))
        self.assertEqual(self.reserve_size(), made, self.state(server))
        self.assertNotIn(GIVEN_BACK, server.output())
        # No receive stored a row; those a roomy disk stored are dropped as
        # their messages are received again.
        self.assertEqual(self.rows("sqs.db", "receipts"), 0, before)

        # The latest handle deletes its message; one never issued does not.
        got = sqs.receive_message(QueueUrl=urls["b"], MaxNumberOfMessages=1, VisibilityTimeout=600)
        handle = got["Messages"][0]["ReceiptHandle"]
        sqs.delete_message(QueueUrl=urls["b"], ReceiptHandle=handle)
        left = sqs.get_queue_attributes(QueueUrl=urls["b"], AttributeNames=["ApproximateNumberOfMessages",
                                                                             "ApproximateNumberOfMessagesNotVisible"])
        self.assertEqual(int(left["Attributes"]["ApproximateNumberOfMessages"]), 49)
        self.assertEqual(int(left["Attributes"]["ApproximateNumberOfMessagesNotVisible"]), 0)
        with self.assertRaises(botocore.exceptions.ClientError) as e:
            sqs.delete_message(QueueUrl=urls["b"], ReceiptHandle=uuid.uuid4().hex * 2)
        self.assertEqual(e.exception.response["Error"]["Code"], "ReceiptHandleIsInvalid")
        # A handle of the other queue is not this one's either.
        other = sqs.receive_message(QueueUrl=urls["a"], MaxNumberOfMessages=1, VisibilityTimeout=0)
        with self.assertRaises(botocore.exceptions.ClientError) as e:
            sqs.change_message_visibility(QueueUrl=urls["b"], ReceiptHandle=other["Messages"][0]["ReceiptHandle"],
                                          VisibilityTimeout=5)
        self.assertEqual(e.exception.response["Error"]["Code"], "ReceiptHandleIsInvalid")

        sqs.purge_queue(QueueUrl=urls["a"])
        self.assertEqual(sqs.receive_message(QueueUrl=urls["a"]).get("Messages", []), [])
        sqs.delete_queue(QueueUrl=urls["a"])
        self.assertEqual(self.reserve_size(), made, self.state(server))

        server.stop()
        server = self.server()
        sqs = server.client("sqs")
        sqs.purge_queue(QueueUrl=urls["b"])
        self.assertEqual(sqs.receive_message(QueueUrl=urls["b"]).get("Messages", []), [])
        sqs.delete_queue(QueueUrl=urls["b"])
        self.assertEqual(sqs.list_queues().get("QueueUrls", []), [])
        self.assertEqual(self.reserve_size(), made, self.state(server))
        server.stop()

    def test_kinesis_readers_keep_the_reserve_and_the_stream_can_be_deleted(self):
        server = self.server()
        kinesis, s3 = server.client("kinesis"), server.client("s3")
        for name in ("a", "b"):
            kinesis.create_stream(StreamName=name, ShardCount=1)
            kinesis.get_waiter("stream_exists").wait(StreamName=name, WaiterConfig={"Delay": 0.1})
            kinesis.put_records(StreamName=name, Records=[
                {"Data": b"r" * 100, "PartitionKey": str(i)} for i in range(20)])
        shard = kinesis.list_shards(StreamName="a")["Shards"][0]["ShardId"]
        s3.create_bucket(Bucket="fill")
        made = self.reserve_size()
        self.assertGreater(self.put_until_refused(s3, "fill"), 10)
        before = self.rows("kinesis.db", "tokens")
        for i in range(self.PAIRS):
            name = "a" if i % 2 else "b"
            it = kinesis.get_shard_iterator(StreamName=name, ShardId=shard,
                                            ShardIteratorType="TRIM_HORIZON")["ShardIterator"]
            got = kinesis.get_records(ShardIterator=it)
            self.assertEqual(len(got["Records"]), 20)
            # The iterator it hands on reads on from the end.
            self.assertEqual(kinesis.get_records(ShardIterator=got["NextShardIterator"])["Records"], [])
            if i % 100 == 0:
                self.assertEqual(self.reserve_size(), made, self.state(server))
        self.assertEqual(self.reserve_size(), made, self.state(server))
        self.assertNotIn(GIVEN_BACK, server.output())
        # The iterators of the two streams' two positions, and what was there.
        self.assertLessEqual(self.rows("kinesis.db", "tokens"), before + 4)

        kinesis.delete_stream(StreamName="a")
        server.stop()
        server = self.server()
        kinesis = server.client("kinesis")
        kinesis.delete_stream(StreamName="b")
        self.assertEqual(kinesis.list_streams()["StreamNames"], [])
        self.assertEqual(self.reserve_size(), made, self.state(server))
        server.stop()


class LargeStoresAtZeroBytesFree(Disk):
    """What a store holds, however large, is deleted at 0 bytes free: in
    pieces whose logs each fit in a 4 MiB reserve."""
    DISK_SIZE = "48m"

    def test_purge_delete_queue_stream_and_table(self):
        server = self.server("--disk-reserve", "4")
        sqs, kinesis, ddb = server.client("sqs"), server.client("kinesis"), server.client("dynamodb")
        urls = [sqs.create_queue(QueueName=n)["QueueUrl"] for n in ("purged", "deleted")]
        for url in urls:
            for start in range(0, 100, 10):
                sqs.send_message_batch(QueueUrl=url, Entries=[
                    {"Id": str(i), "MessageBody": f"m{start + i}"} for i in range(10)])
        kinesis.create_stream(StreamName="s", ShardCount=2)
        kinesis.get_waiter("stream_exists").wait(StreamName="s", WaiterConfig={"Delay": 0.1})
        for _ in range(12):
            kinesis.put_records(StreamName="s", Records=[
                {"Data": os.urandom(1000), "PartitionKey": str(i)} for i in range(500)])
        ddb.create_table(TableName="big", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                         BillingMode="PAY_PER_REQUEST")
        ddb.get_waiter("table_exists").wait(TableName="big", WaiterConfig={"Delay": 0.1})
        for start in range(0, 6000, 25):
            ddb.batch_write_item(RequestItems={"big": [
                {"PutRequest": {"Item": {"pk": {"S": f"k{start + i}"}, "v": {"S": "v" * 900}}}}
                for i in range(25)]})
        made = self.reserve_size()
        server.stop()
        # A receipt table of about 10 MB: what a consumer that never deletes
        # leaves after tens of thousands of receives on a roomy disk.
        db = sqlite3.connect(os.path.join(self.data, "sqs.db"))
        rows = db.execute("SELECT id, (SELECT seq FROM messages WHERE queue_id = queues.id ORDER BY seq LIMIT 1) "
                          "FROM queues").fetchall()
        for queue_id, seq in rows:
            db.executemany("INSERT INTO receipts (handle, queue_id, seq) VALUES (?, ?, ?)",
                           ((uuid.uuid4().hex * 2, queue_id, seq + i % 100) for i in range(30000)))
        db.commit()
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.close()
        self.assertGreater(os.path.getsize(os.path.join(self.data, "sqs.db")), 9 << 20)
        fill_outside(os.path.join(self.mount_point, "outside"))
        self.assertLess(self.free(), 4096)

        server = self.server("--disk-reserve", "4")
        sqs, kinesis, ddb = server.client("sqs"), server.client("kinesis"), server.client("dynamodb")
        sqs.purge_queue(QueueUrl=urls[0])
        self.assertEqual(sqs.receive_message(QueueUrl=urls[0]).get("Messages", []), [])
        sqs.delete_queue(QueueUrl=urls[1])
        self.assertEqual([u.rsplit("/", 1)[1] for u in sqs.list_queues()["QueueUrls"]], ["purged"])
        kinesis.delete_stream(StreamName="s")
        self.assertEqual(kinesis.list_streams()["StreamNames"], [])
        ddb.delete_table(TableName="big")
        self.assertEqual(ddb.list_tables()["TableNames"], [])
        # The way out: the deletes gave the room back, and the reserve is
        # whole again.
        self.assertEqual(self.reserve_size(), made, self.state(server))
        server.stop()


class AStopWhileTheReserveIsGivenBack(FullDiskCase):

    def test_the_next_start_admits_nothing(self):
        server = self.server()
        s3 = server.client("s3")
        s3.create_bucket(Bucket="fill")
        self.assertGreater(self.put_until_refused(s3, "fill"), 10)
        server.stop()
        outside = os.path.join(self.mount_point, "outside")
        fill_outside(outside)
        server = self.server()
        self.assertEqual(self.put_until_refused(server.client("s3"), "given-back"), 0, self.state(server))
        server.stop()
        os.remove(outside)
        server = self.server()
        self.assertEqual(self.put_until_refused(server.client("s3"), "after"), 0, self.state(server))
        server.stop()


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and a loop device")
class RoomFreedOutsideOnExt4(LoopExt4Case):
    """A 32 MiB ext4 disk filled by velk beside a file of 1, 2 or 4 MiB; the
    file goes while velk is stopped, and the start admits what the README
    says: what the stopped server would have admitted (the free space at
    the stop less the margin) plus the room freed, never more (but for the
    write that crosses the margin), and at most half the reserve less (the
    most the logs' files hold on a tight disk beyond their size at the
    stop)."""

    def free(self):
        return self.disk.free()

    def test_room_freed_outside_is_admitted_within_the_bound(self):
        for mib in (1, 2, 4):
            with self.subTest(mib=mib):
                self.admitted_after_freeing(mib << 20)

    def admitted_after_freeing(self, freed):
        outside = os.path.join(self.mount_point, "outside")
        shutil.rmtree(self.data, ignore_errors=True)
        server = self.server()
        s3 = server.client("s3")
        s3.create_bucket(Bucket="fill")
        with open(outside, "wb") as f:
            f.write(b"x" * freed)
            os.fsync(f.fileno())
        self.assertGreater(FullDiskCase.put_until_refused(self, s3, "fill"), 10)
        at_stop = self.free()
        reserve = os.path.getsize(os.path.join(self.data, "velk.reserve"))
        server.stop()
        os.remove(outside)
        server = self.server()
        admitted = FullDiskCase.put_until_refused(self, server.client("s3"), "after") * len(OBJECT)
        server.stop()
        expected = at_stop + freed - max(reserve // 4, 1 << 20)
        why = f"freed {freed}, expected {expected}, admitted {admitted}:\n{server.output()[-3000:]}"
        self.assertLessEqual(admitted, max(expected, 0) + len(OBJECT), why)
        self.assertGreaterEqual(admitted, expected - reserve // 2, why)


if __name__ == "__main__":
    unittest.main()
