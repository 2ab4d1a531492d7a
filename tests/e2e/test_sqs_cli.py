"""A smoke test of SQS through the AWS command-line interface."""
import json
import os
import subprocess
import unittest

from harness import ACCOUNT, ServerTestCase


class SqsCliTest(ServerTestCase):
    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
                   AWS_DEFAULT_REGION="us-east-1", AWS_PAGER="")
        env.pop("AWS_PROFILE", None)
        out = subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "--output", "json", "sqs", *args],
                             env=env, capture_output=True, text=True, timeout=120)
        return out

    def ok(self, *args):
        out = self.aws(*args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def test_queue_round_trip(self):
        url = self.ok("create-queue", "--queue-name", "cli-q")["QueueUrl"]
        self.assertEqual(url, f"{self.server.endpoint}/{ACCOUNT}/cli-q")
        self.assertIn(url, self.ok("list-queues")["QueueUrls"])
        sent = self.ok("send-message", "--queue-url", url, "--message-body", "from the cli",
                       "--message-attributes", '{"k":{"DataType":"String","StringValue":"v"}}')
        got = self.ok("receive-message", "--queue-url", url, "--message-attribute-names", "All",
                      "--wait-time-seconds", "1")["Messages"][0]
        self.assertEqual(got["Body"], "from the cli")
        self.assertEqual(got["MessageId"], sent["MessageId"])
        self.assertEqual(got["MD5OfMessageAttributes"], sent["MD5OfMessageAttributes"])
        self.ok("delete-message", "--queue-url", url, "--receipt-handle", got["ReceiptHandle"])
        attrs = self.ok("get-queue-attributes", "--queue-url", url, "--attribute-names", "All")["Attributes"]
        self.assertEqual(attrs["ApproximateNumberOfMessages"], "0")
        self.ok("delete-queue", "--queue-url", url)

        missing = self.aws("get-queue-url", "--queue-name", "cli-q")
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("NonExistentQueue", missing.stderr)


if __name__ == "__main__":
    unittest.main()
