"""Restarts never take room for good.

A 32 MiB ext4 disk (1 KiB blocks) filled by S3 objects until writes are
refused; then stop and start cycles with one SQS receive and one Kinesis
iterator each. What each stop records as held back (`velk.reserve`) stays
under the README's bound (the reserve's size less its margin) and does not
grow with the cycles; after the data is deleted, writes work, also after one
more restart. VELK_RESTART_CYCLES sets the count (bench/restart_cycles.py
runs 600). Needs root and a loop device; skipped without."""
import os
import re
import unittest

import botocore.exceptions

from harness import LoopExt4Case, can_make_ext4
from test_full_disk_comeback import refused_for_room

CYCLES = int(os.environ.get("VELK_RESTART_CYCLES", "30"))
OBJECT = b"o" * (64 << 10)
MIB = 1 << 20


def held_back(reserve_file):
    """What the reserve file records as held back: "velk-room N" at the
    start of a held one, or after the size of a given-back one; 0 without."""
    with open(reserve_file, "rb") as f:
        head = f.read(64).decode("ascii", "replace")
    m = re.search(r"velk-room (\d+)", head)
    return int(m.group(1)) if m else 0


def reserve_size(reserve_file):
    """The reserve's size: the file's while held, its record once given back."""
    size = os.path.getsize(reserve_file)
    if size >= MIB:
        return size
    with open(reserve_file, "rb") as f:
        return int(f.read(64).split()[0])


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and a loop device")
class RestartsOnATightDisk(LoopExt4Case):

    def setUp(self):
        super().setUp()
        self.reserve = os.path.join(self.data, "velk.reserve")

    def cycle(self, i):
        server = self.server()
        sqs = server.client("sqs")
        url = sqs.get_queue_url(QueueName="q")["QueueUrl"]
        self.assertEqual(len(sqs.receive_message(QueueUrl=url, VisibilityTimeout=0).get("Messages", [])), 1)
        kinesis = server.client("kinesis")
        shard = kinesis.list_shards(StreamName="s")["Shards"][0]["ShardId"]
        kinesis.get_shard_iterator(StreamName="s", ShardId=shard, ShardIteratorType="TRIM_HORIZON")
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        server.close()
        self.servers.remove(server)
        return held_back(self.reserve)

    def test_cycles_hold_back_no_more_than_the_bound(self):
        server = self.server()
        sqs = server.client("sqs")
        url = sqs.create_queue(QueueName="q")["QueueUrl"]
        sqs.send_message(QueueUrl=url, MessageBody="m")
        kinesis = server.client("kinesis")
        kinesis.create_stream(StreamName="s", ShardCount=1)
        kinesis.put_record(StreamName="s", PartitionKey="p", Data=b"r")
        s3 = server.client("s3")
        s3.create_bucket(Bucket="fill")
        puts = 0
        while True:
            try:
                s3.put_object(Bucket="fill", Key=f"o{puts}", Body=OBJECT)
                puts += 1
            except botocore.exceptions.ClientError as e:
                self.assertTrue(refused_for_room("s3", e), e.response)
                break
            self.assertLess(puts, 1000, "the disk never filled")
        self.assertEqual(server.stop(), 0)
        size = reserve_size(self.reserve)
        bound = size - max(size // 4, MIB)
        held = [self.cycle(i) for i in range(CYCLES)]
        print(f"\n{CYCLES} cycles: reserve {size}, held back first {held[0]}, most {max(held)}, "
              f"last {held[-1]}, free {self.disk.free()}")
        self.assertLessEqual(max(held), bound, held)
        # What a stop records comes from the logs it copied, not from the
        # stops before it: the last cycles hold back no more than the first.
        self.assertLessEqual(max(held[CYCLES // 2:]), max(held[:max(CYCLES // 10, 2)]) + 64 * 1024, held)

        server = self.server()
        sqs, s3, kinesis = server.client("sqs"), server.client("s3"), server.client("kinesis")
        for i in range(puts):
            s3.delete_object(Bucket="fill", Key=f"o{i}")
        s3.delete_bucket(Bucket="fill")
        sqs.delete_queue(QueueUrl=sqs.get_queue_url(QueueName="q")["QueueUrl"])
        kinesis.delete_stream(StreamName="s")
        self.writes_work(server, "after")
        self.assertEqual(server.stop(), 0)
        self.writes_work(self.server(), "again")

    def writes_work(self, server, tag):
        server.client("sqs").create_queue(QueueName=f"q-{tag}")
        s3 = server.client("s3")
        s3.create_bucket(Bucket=f"b-{tag}")
        s3.put_object(Bucket=f"b-{tag}", Key="k", Body=b"x" * 1024)


if __name__ == "__main__":
    unittest.main()
