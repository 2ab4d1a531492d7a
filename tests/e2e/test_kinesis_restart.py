"""Streams, shards, records and sequence numbers survive a restart on the
same data directory."""
import os
import tempfile
import unittest

from harness import Server


class KinesisRestartTest(unittest.TestCase):
    def test_state_survives_restart(self):
        with tempfile.TemporaryDirectory(prefix="velk-restart-") as tmp:
            data = os.path.join(tmp, "data")
            first = Server(ephemeral=False, data_dir=data).start()
            try:
                k = first.client("kinesis")
                k.create_stream(StreamName="durable", ShardCount=1)
                k.add_tags_to_stream(StreamName="durable", Tags={"team": "a"})
                k.put_records(StreamName="durable", Records=[{"Data": b"r%d" % i, "PartitionKey": "p"}
                                                             for i in range(3)])
                k.split_shard(StreamName="durable", ShardToSplit="shardId-000000000000",
                              NewStartingHashKey=str(2 ** 127))
                child = k.put_record(StreamName="durable", Data=b"c1", PartitionKey="p")
            finally:
                self.assertEqual(first.stop(), 0)
                first.tmp.cleanup()

            second = Server(ephemeral=False, data_dir=data).start()
            try:
                k = second.client("kinesis")
                self.assertEqual(k.list_streams()["StreamNames"], ["durable"])
                self.assertEqual(k.list_tags_for_stream(StreamName="durable")["Tags"], [{"Key": "team", "Value": "a"}])
                shards = k.list_shards(StreamName="durable")["Shards"]
                self.assertEqual(len(shards), 3)
                self.assertEqual(shards[0]["SequenceNumberRange"]["EndingSequenceNumber"], "3")
                it = k.get_shard_iterator(StreamName="durable", ShardId="shardId-000000000000",
                                          ShardIteratorType="TRIM_HORIZON")["ShardIterator"]
                page = k.get_records(ShardIterator=it)
                self.assertEqual([r["Data"] for r in page["Records"]], [b"r0", b"r1", b"r2"])
                self.assertNotIn("NextShardIterator", page)
                # Numbering goes on where it stopped.
                again = k.put_record(StreamName="durable", Data=b"c2", PartitionKey="p")
                self.assertEqual(again["ShardId"], child["ShardId"])
                self.assertEqual(int(again["SequenceNumber"]), int(child["SequenceNumber"]) + 1)
            finally:
                self.assertEqual(second.stop(), 0)
                second.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
