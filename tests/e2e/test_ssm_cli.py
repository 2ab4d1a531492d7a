"""SSM Parameter Store through the AWS command-line interface."""
import json
import os
import subprocess
import unittest

from harness import REGION, ServerTestCase


class SsmCliTest(ServerTestCase):
    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
                   AWS_DEFAULT_REGION=REGION, AWS_PAGER="")
        env.pop("AWS_PROFILE", None)
        return subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "--output", "json", "ssm", *args],
                              env=env, capture_output=True, text=True, timeout=120)

    def ok(self, *args):
        out = self.aws(*args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def test_secure_strings_by_path(self):
        made = self.ok("put-parameter", "--name", "/cli/db/password", "--value", "s3cr3t", "--type", "SecureString")
        self.assertEqual((made["Version"], made["Tier"]), (1, "Standard"))
        self.ok("put-parameter", "--name", "/cli/db/user", "--value", "admin", "--type", "String")
        self.ok("put-parameter", "--name", "/cli/top", "--value", "t", "--type", "StringList")
        got = self.ok("get-parameters-by-path", "--path", "/cli", "--recursive", "--with-decryption")
        self.assertEqual({p["Name"]: p["Value"] for p in got["Parameters"]},
                         {"/cli/db/password": "s3cr3t", "/cli/db/user": "admin", "/cli/top": "t"})
        hidden = self.ok("get-parameters-by-path", "--path", "/cli/db")
        self.assertNotIn("s3cr3t", json.dumps(hidden))
        self.assertEqual(self.ok("get-parameter", "--name", "/cli/db/password", "--with-decryption",
                                 "--query", "Parameter.Value"), "s3cr3t")
        missing = self.aws("get-parameter", "--name", "/cli/none")
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("ParameterNotFound", missing.stderr)


if __name__ == "__main__":
    unittest.main()
