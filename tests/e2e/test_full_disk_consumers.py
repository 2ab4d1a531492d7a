"""Consumers on a disk filled until writes are refused read everything, once:

- two Kinesis readers of a two-shard stream and a ListShards pager, their
  calls interleaved, read every record once and in order; their iterators
  and tokens take no row and still work after a restart;
- a Lambda SQS event-source mapping drains 300 messages, each delivered
  once, while its own records (invocation rows, status) find no room.

Both fill the disk through velk until a write is refused, then take every
byte left with a file of their own.

The cases need root to mount a small tmpfs; without it they are skipped."""
import json
import os
import tempfile

from test_full_disk_episodes import ENV
from test_full_disk_reads import FullDiskCase, fill_outside
from harness import Server
from test_lambda_runs import wait_for

# Keys that pin a record to shard 0 or shard 1 of a two-shard stream.
SHARD_KEYS = ["1", str(2 ** 127 + 1)]
PER_SHARD = 200


class KinesisReadersOnAFullDisk(FullDiskCase):

    def test_two_readers_and_a_pager_read_every_record_once_in_order(self):
        server = self.server()
        kinesis, s3 = server.client("kinesis"), server.client("s3")
        kinesis.create_stream(StreamName="s", ShardCount=2)
        kinesis.get_waiter("stream_exists").wait(StreamName="s", WaiterConfig={"Delay": 0.1})
        for start in range(0, PER_SHARD, 50):
            for shard, key in enumerate(SHARD_KEYS):
                kinesis.put_records(StreamName="s", Records=[
                    {"Data": f"{shard}:{i}".encode(), "PartitionKey": "p", "ExplicitHashKey": key}
                    for i in range(start, start + 50)])
        s3.create_bucket(Bucket="fill")
        self.assertGreater(self.put_until_refused(s3, "fill"), 10)
        # What giving up room for the refused write freed is taken too.
        fill_outside(os.path.join(self.mount_point, "outside"))
        tokens = self.rows("kinesis.db", "tokens")

        # The pager's first page; its token is kept while the readers go on.
        page = kinesis.list_shards(StreamName="s", MaxResults=1)
        shards = [s["ShardId"] for s in page["Shards"]]
        pager_token = page["NextToken"]
        iterators = [kinesis.get_shard_iterator(StreamName="s", ShardId=f"shardId-{n:012}",
                                                ShardIteratorType="TRIM_HORIZON")["ShardIterator"]
                     for n in range(2)]
        for it in iterators:
            self.assertLessEqual(len(it), 512)
        read = [[], []]
        for _ in range(PER_SHARD // 10 + 1):
            for n in range(2):
                got = kinesis.get_records(ShardIterator=iterators[n], Limit=10)
                read[n] += [r["Data"].decode() for r in got["Records"]]
                iterators[n] = got["NextShardIterator"]
            # A new pager between the reads takes nothing of theirs.
            kinesis.list_shards(StreamName="s", MaxResults=1)
        shards += [s["ShardId"] for s in kinesis.list_shards(NextToken=pager_token)["Shards"]]
        self.assertEqual(shards, ["shardId-000000000000", "shardId-000000000001"])
        for n in range(2):
            self.assertEqual(read[n], [f"{n}:{i}" for i in range(PER_SHARD)])
        self.assertEqual(self.rows("kinesis.db", "tokens"), tokens)

        # The iterators carry their positions: they read on after a restart.
        server.stop()
        server = self.server()
        kinesis = server.client("kinesis")
        for n in range(2):
            got = kinesis.get_records(ShardIterator=iterators[n])
            self.assertEqual(got["Records"], [])
            self.assertIn("NextShardIterator", got)
        kinesis.delete_stream(StreamName="s")
        with self.assertRaises(kinesis.exceptions.InvalidArgumentException) as e:
            kinesis.get_records(ShardIterator=iterators[0])
        self.assertEqual(e.exception.response["Error"]["Message"], "Invalid token")
        server.stop()


# The function appends each batch it gets to the file its argument names,
# once the gate file beside it exists.
SETUP = r'''
local dir = velk.vars.dir
velk.lambda.function_("drain", {timeout = 120, executor = {command = {"/bin/sh", "-c",
  'while [ ! -e "$0.gate" ]; do sleep 0.02; done; { cat; echo; } >> "$0"; echo "{}"', dir .. "/batches"}}})
'''
MESSAGES = 300


class ALambdaMappingOnAFullDisk(FullDiskCase):

    def test_a_mapping_delivers_every_message_once(self):
        outside = tempfile.TemporaryDirectory(prefix="velk-drain-")
        self.addCleanup(outside.cleanup)
        setup = os.path.join(outside.name, "setup.lua")
        with open(setup, "w") as f:
            f.write(SETUP)
        s = Server("--setup", setup, "--set", f"dir={outside.name}", ephemeral=False, data_dir=self.data, env=ENV)
        self.servers.append(s)
        server = s.start()
        sqs, s3, lam = server.client("sqs"), server.client("s3"), server.client("lambda")
        # Visibility far longer than the test: a message delivered twice was
        # received twice, not merely left to time out.
        url = sqs.create_queue(QueueName="drained", Attributes={"VisibilityTimeout": "3600"})["QueueUrl"]
        for start in range(0, MESSAGES, 10):
            sqs.send_message_batch(QueueUrl=url, Entries=[
                {"Id": str(i), "MessageBody": f"m{start + i}"} for i in range(10)])
        s3.create_bucket(Bucket="fill")
        # The first batch waits at the gate while the disk fills; every
        # batch after it runs on the full disk.
        lam.create_event_source_mapping(FunctionName="drain", BatchSize=10,
                                        EventSourceArn=f"arn:aws:sqs:us-east-1:123456789012:drained")
        self.assertGreater(self.put_until_refused(s3, "fill"), 10)
        fill_outside(os.path.join(self.mount_point, "outside"))
        open(os.path.join(outside.name, "batches.gate"), "w").close()

        def left():
            a = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=[
                "ApproximateNumberOfMessages", "ApproximateNumberOfMessagesNotVisible"])["Attributes"]
            return int(a["ApproximateNumberOfMessages"]) + int(a["ApproximateNumberOfMessagesNotVisible"])

        wait_for(lambda: left() == 0, timeout=120)
        self.assertEqual(left(), 0, self.state(server))
        # Every message deleted: each delivery is in the file.
        with open(os.path.join(outside.name, "batches")) as f:
            bodies = [r["body"] for line in f if line.strip() for r in json.loads(line)["Records"]]
        self.assertEqual(sorted(bodies), sorted(f"m{i}" for i in range(MESSAGES)))
        # The disk was full throughout, and the mapping's status followed.
        self.assertEqual(self.put_until_refused(s3, "after"), 0)
        self.assertNotIn("SQS Lambda status persistence", server.output())
        server.stop()


if __name__ == "__main__":
    import unittest
    unittest.main()
