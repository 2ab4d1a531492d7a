"""Kinesis through the AWS command-line interface: put-record and
get-records."""
import base64
import json
import os
import subprocess
import unittest

from harness import REGION, ServerTestCase


class KinesisCliTest(ServerTestCase):
    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
                   AWS_DEFAULT_REGION=REGION, AWS_PAGER="")
        env.pop("AWS_PROFILE", None)
        return subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "--output", "json", "kinesis", *args],
                              env=env, capture_output=True, text=True, timeout=120)

    def ok(self, *args):
        out = self.aws(*args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def test_put_record_and_get_records(self):
        self.ok("create-stream", "--stream-name", "cli", "--shard-count", "1")
        put = self.ok("put-record", "--stream-name", "cli", "--data", "hello", "--partition-key", "p")
        self.assertEqual((put["ShardId"], put["SequenceNumber"]), ("shardId-000000000000", "1"))
        it = self.ok("get-shard-iterator", "--stream-name", "cli", "--shard-id", "shardId-000000000000",
                     "--shard-iterator-type", "TRIM_HORIZON")["ShardIterator"]
        got = self.ok("get-records", "--shard-iterator", it)
        self.assertEqual(len(got["Records"]), 1)
        self.assertEqual(base64.b64decode(got["Records"][0]["Data"]), b"hello")
        self.assertEqual(got["Records"][0]["PartitionKey"], "p")
        self.assertIn("NextShardIterator", got)
        missing = self.aws("put-record", "--stream-name", "none", "--data", "x", "--partition-key", "p")
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("ResourceNotFoundException", missing.stderr)


if __name__ == "__main__":
    unittest.main()
