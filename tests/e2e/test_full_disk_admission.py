"""A write is admitted only if the disk keeps its margin once the write is
copied into the database files, and a copy that meets a full disk takes
the reserve rather than failing at every round.

On tmpfs disks of their own (root needed to mount them; skipped without):
- 128 MiB with the default reserve, filled with 512 KiB S3 objects to
  about 12.7 MB free: a 9.5 MB BatchWriteItem is refused as a full disk and
  takes none of the room it found; a small PutItem works; a write that fits
  leaves the margin free once its log is copied.
- 64 MiB with an 8 MiB reserve: a reader of another process holds sqs.db
  while 2.5 MB of messages wait in its log, a file beside velk takes every
  free byte, and the reader ends: the log is copied (the reserve taken for
  it, told once) and cut, and once the file goes the reserve is made again."""
import os
import re
import sqlite3
import time
import unittest

import botocore.exceptions

from harness import SmallDiskTestCase
from test_full_disk_comeback import refused_for_room
from test_full_disk_reads import fill_outside

DEADLINE_S = 60
TOOK_THE_RESERVE = r"background checkpoint of \S+ met a full disk and took the space reserve to copy its log"


def items(count, tag):
    return [{"PutRequest": {"Item": {"pk": {"S": f"{tag}{n}"}, "v": {"S": "x" * 380000}}}} for n in range(count)]


class ALargeWriteOnATightDisk(SmallDiskTestCase):
    DISK_SIZE = "128m"
    RESERVE_MIB = None  # the default, 32 MiB

    def free(self):
        st = os.statvfs(self.mount_point)
        return st.f_bavail * st.f_frsize

    def test_is_refused_and_a_write_that_fits_keeps_the_margin(self):
        server = self.start()
        reserve = os.path.getsize(os.path.join(self.data_dir, "velk.reserve"))
        margin = max(reserve // 4, 1 << 20)
        ddb = server.client("dynamodb")
        ddb.create_table(TableName="big", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                         BillingMode="PAY_PER_REQUEST")
        s3 = server.client("s3")
        s3.create_bucket(Bucket="fill")
        for i in range(1000):
            if self.free() < 12_700_000 + (512 << 10):
                break
            s3.put_object(Bucket="fill", Key=f"o{i}", Body=b"o" * (512 << 10))
        before = self.free()
        self.assertGreater(before, margin)
        with self.assertRaises(botocore.exceptions.ClientError) as refused:
            ddb.batch_write_item(RequestItems={"big": items(25, "i")})
        self.assertTrue(refused_for_room("dynamodb", refused.exception), refused.exception.response)
        after = self.free()
        self.assertGreaterEqual(after, before - (1 << 20), (before, after))
        self.assertEqual(os.path.getsize(os.path.join(self.data_dir, "velk.reserve")), reserve)
        ddb.put_item(TableName="big", Item={"pk": {"S": "small"}})
        # Three of them fit twice beside the margin: taken, and once the
        # stop has copied the logs, the disk had the margin free when its
        # copy was done (the log file cut after it gives its own room back).
        answer = ddb.batch_write_item(RequestItems={"big": items(3, "f")})
        self.assertEqual(answer.get("UnprocessedItems", {}), {})
        wal = os.path.getsize(os.path.join(self.data_dir, "dynamodb.db-wal"))
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        copied = self.free() - wal
        print(f"\nreserve {reserve >> 10} KiB, margin {margin >> 10} KiB; {before} bytes free before the 9.5 MB "
              f"write, {after} after its refusal; a 1.1 MB write taken, {copied} free once copied")
        self.assertGreaterEqual(copied, margin)
        server = self.start()
        pages = server.client("dynamodb").get_paginator("scan").paginate(TableName="big", Select="COUNT")
        self.assertEqual(sum(page["Count"] for page in pages), 4)


class ACopyThatMeetsAFullDisk(SmallDiskTestCase):
    DISK_SIZE = "64m"
    RESERVE_MIB = "8"

    def test_takes_the_reserve_and_says_so_once(self):
        server = self.start()
        sqs = server.client("sqs")
        url = sqs.create_queue(QueueName="held")["QueueUrl"]
        reader = sqlite3.connect(f"file:{os.path.join(self.data_dir, 'sqs.db')}?mode=ro", uri=True,
                                 isolation_level=None, timeout=30)
        self.addCleanup(reader.close)
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM queues").fetchone()
        for i in range(40):
            sqs.send_message(QueueUrl=url, MessageBody="w" * (64 << 10))
        wal = os.path.join(self.data_dir, "sqs.db-wal")
        self.assertGreater(os.path.getsize(wal), 2 << 20)
        outside = os.path.join(self.mount_point, "outside")
        fill_outside(outside)
        reader.execute("COMMIT")
        reader.close()
        began = time.monotonic()
        while os.path.exists(wal) and os.path.getsize(wal) > 32:
            self.assertLess(time.monotonic() - began, DEADLINE_S, server.output()[-3000:])
            time.sleep(0.02)
        took = time.monotonic() - began
        # Its line may reach the output after the log is seen cut: the log
        # cutter that a refused write starts may cut it first, and what the
        # server prints is copied from its pipe a moment later. So it is
        # waited for, and counted once the server has stopped, when all it
        # printed is there.
        server.wait_for_lines(TOOK_THE_RESERVE, timeout=DEADLINE_S)
        print(f"\nthe log copied and cut {took:.2f} s after the reader ended, the reserve taken for it")
        # Reads and receives still work; once the file beside velk goes, the
        # reserve is made again and writes work.
        got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=0)
        self.assertEqual(len(got["Messages"]), 10)
        os.remove(outside)
        began = time.monotonic()
        while True:
            try:
                sqs.send_message(QueueUrl=url, MessageBody="after")
                break
            except botocore.exceptions.ClientError as e:
                self.assertTrue(refused_for_room("sqs", e), e.response)
                self.assertLess(time.monotonic() - began, DEADLINE_S, server.output()[-3000:])
            time.sleep(0.05)
        self.assertEqual(os.path.getsize(os.path.join(self.data_dir, "velk.reserve")), 8 << 20)
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        out = server.output()
        self.assertEqual(len(re.findall(TOOK_THE_RESERVE, out)), 1, out[-3000:])
        self.assertEqual(len(re.findall(r"background checkpoint of \S+ failed", out)), 0, out[-3000:])


if __name__ == "__main__":
    unittest.main()
