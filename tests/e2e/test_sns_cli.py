"""An SNS publish into SQS through the AWS command-line interface."""
import json
import os
import subprocess
import unittest

from harness import ACCOUNT, ServerTestCase


class SnsCliTest(ServerTestCase):
    def aws(self, service, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
                   AWS_DEFAULT_REGION="us-east-1", AWS_PAGER="")
        env.pop("AWS_PROFILE", None)
        out = subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "--output", "json", service, *args],
                             env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def test_publish_into_a_queue(self):
        topic = self.aws("sns", "create-topic", "--name", "cli-topic")["TopicArn"]
        self.assertEqual(topic, f"arn:aws:sns:us-east-1:{ACCOUNT}:cli-topic")
        url = self.aws("sqs", "create-queue", "--queue-name", "cli-target")["QueueUrl"]
        queue_arn = f"arn:aws:sqs:us-east-1:{ACCOUNT}:cli-target"
        sub = self.aws("sns", "subscribe", "--topic-arn", topic, "--protocol", "sqs", "--notification-endpoint",
                       queue_arn)["SubscriptionArn"]
        self.assertTrue(sub.startswith(topic + ":"))
        published = self.aws("sns", "publish", "--topic-arn", topic, "--message", "from the cli", "--subject", "hi",
                             "--message-attributes", '{"k":{"DataType":"String","StringValue":"v"}}')
        got = self.aws("sqs", "receive-message", "--queue-url", url, "--wait-time-seconds", "1")["Messages"][0]
        body = json.loads(got["Body"])
        self.assertEqual((body["Message"], body["Subject"], body["MessageId"]),
                         ("from the cli", "hi", published["MessageId"]))
        self.assertEqual(body["MessageAttributes"], {"k": {"Type": "String", "Value": "v"}})
        topics = self.aws("sns", "list-topics")["Topics"]
        self.assertIn({"TopicArn": topic}, topics)


if __name__ == "__main__":
    unittest.main()
