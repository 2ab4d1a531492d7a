"""CloudWatch Logs through the AWS command-line interface."""
import json
import os
import subprocess
import unittest

from harness import ACCOUNT, REGION, ServerTestCase


class LogsCliTest(ServerTestCase):
    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
                   AWS_DEFAULT_REGION=REGION, AWS_PAGER="")
        env.pop("AWS_PROFILE", None)
        return subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "--output", "json", "logs", *args],
                              env=env, capture_output=True, text=True, timeout=120)

    def ok(self, *args):
        out = self.aws(*args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def test_describe_log_groups(self):
        self.ok("create-log-group", "--log-group-name", "/cli/a", "--tags", "team=x")
        self.ok("put-retention-policy", "--log-group-name", "/cli/a", "--retention-in-days", "7")
        groups = self.ok("describe-log-groups", "--log-group-name-prefix", "/cli/")["logGroups"]
        self.assertEqual(len(groups), 1)
        self.assertEqual(groups[0]["logGroupName"], "/cli/a")
        self.assertEqual(groups[0]["retentionInDays"], 7)
        self.assertEqual(groups[0]["arn"], f"arn:aws:logs:{REGION}:{ACCOUNT}:log-group:/cli/a:*")
        missing = self.aws("delete-log-group", "--log-group-name", "/cli/none")
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("ResourceNotFoundException", missing.stderr)


if __name__ == "__main__":
    unittest.main()
