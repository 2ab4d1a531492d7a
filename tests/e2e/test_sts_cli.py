"""STS through the AWS command-line interface."""
import json
import os
import subprocess
import unittest

from harness import ACCOUNT, REGION, ServerTestCase


class StsCliTest(ServerTestCase):
    def aws(self, *args, key="test", secret="test", token=None):
        env = dict(os.environ, AWS_ACCESS_KEY_ID=key, AWS_SECRET_ACCESS_KEY=secret, AWS_DEFAULT_REGION=REGION,
                   AWS_PAGER="")
        env.pop("AWS_PROFILE", None)
        env.pop("AWS_SESSION_TOKEN", None)
        if token:
            env["AWS_SESSION_TOKEN"] = token
        out = subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "--output", "json", "sts", *args],
                             env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def test_get_caller_identity(self):
        me = self.aws("get-caller-identity")
        self.assertEqual(me, {"Account": ACCOUNT, "Arn": f"arn:aws:sts::{ACCOUNT}:user/rezu",
                              "UserId": "KQZV3WPTMBX8NDRHL2YC"})

    def test_assume_role_then_act_as_it(self):
        out = self.aws("assume-role", "--role-arn", "arn:aws:iam::111122223333:role/cli", "--role-session-name", "cli-session",
                       "--duration-seconds", "900")
        creds = out["Credentials"]
        self.assertEqual(out["AssumedRoleUser"]["Arn"], "arn:aws:sts::111122223333:assumed-role/cli/cli-session")
        self.assertRegex(creds["AccessKeyId"], r"^ASIA[A-Z0-9]{16}$")
        self.assertRegex(creds["Expiration"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\+00:00|Z)$")
        me = self.aws("get-caller-identity", key=creds["AccessKeyId"], secret=creds["SecretAccessKey"],
                      token=creds["SessionToken"])
        self.assertEqual(me["Account"], "111122223333")
        self.assertEqual(me["UserId"], out["AssumedRoleUser"]["AssumedRoleId"])


if __name__ == "__main__":
    unittest.main()
