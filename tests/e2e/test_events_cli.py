"""EventBridge through the AWS command-line interface: a rule with an SQS
target, and `aws events put-events` delivering into the queue."""
import json
import time
import unittest

from harness import ACCOUNT, ServerTestCase, aws_cli


class EventsCliTest(ServerTestCase):
    def aws(self, service, *args):
        out = aws_cli(self.server.endpoint, service, *args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def test_put_events_into_a_queue(self):
        url = self.aws("sqs", "create-queue", "--queue-name", "cli-events")["QueueUrl"]
        arn = f"arn:aws:sqs:us-east-1:{ACCOUNT}:cli-events"
        rule = self.aws("events", "put-rule", "--name", "cli-rule", "--event-pattern", '{"source":["cli"]}')
        self.assertEqual(rule["RuleArn"], f"arn:aws:events:us-east-1:{ACCOUNT}:rule/cli-rule")
        put = self.aws("events", "put-targets", "--rule", "cli-rule", "--targets",
                       json.dumps([{"Id": "q", "Arn": arn, "InputPath": "$.detail"}]))
        self.assertEqual(put["FailedEntryCount"], 0)
        out = self.aws("events", "put-events", "--entries",
                       json.dumps([{"Source": "cli", "DetailType": "d", "Detail": '{"from":"cli"}'}]))
        self.assertEqual(out["FailedEntryCount"], 0)
        self.assertEqual(len(out["Entries"][0]["EventId"]), 36)
        bodies = []
        deadline = time.time() + 15
        while not bodies and time.time() < deadline:
            got = self.aws("sqs", "receive-message", "--queue-url", url, "--wait-time-seconds", "1")
            bodies = [m["Body"] for m in got.get("Messages", [])]
        self.assertEqual(bodies, ['{"from":"cli"}'])


if __name__ == "__main__":
    unittest.main()
