"""Secrets Manager through the AWS command-line interface."""
import base64
import json
import os
import subprocess
import tempfile
import unittest

from harness import REGION, ServerTestCase


class SecretsManagerCliTest(ServerTestCase):
    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
                   AWS_DEFAULT_REGION=REGION, AWS_PAGER="")
        env.pop("AWS_PROFILE", None)
        return subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "--output", "json", "secretsmanager",
                               *args], env=env, capture_output=True, text=True, timeout=120)

    def ok(self, *args):
        out = self.aws(*args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def test_get_secret_value(self):
        made = self.ok("create-secret", "--name", "cli/db", "--secret-string", '{"user":"u","password":"p"}')
        got = self.ok("get-secret-value", "--secret-id", "cli/db")
        self.assertEqual(json.loads(got["SecretString"]), {"user": "u", "password": "p"})
        self.assertEqual((got["ARN"], got["VersionId"], got["VersionStages"]),
                         (made["ARN"], made["VersionId"], ["AWSCURRENT"]))
        self.assertEqual(self.ok("get-secret-value", "--secret-id", made["ARN"], "--query", "SecretString",
                                 "--output", "json"), '{"user":"u","password":"p"}')
        with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
            f.write(b"\x00\x01binary\xff")
        try:
            self.ok("put-secret-value", "--secret-id", "cli/db", "--secret-binary", f"fileb://{f.name}")
        finally:
            os.unlink(f.name)
        got = self.ok("get-secret-value", "--secret-id", "cli/db")
        self.assertEqual(base64.b64decode(got["SecretBinary"]), b"\x00\x01binary\xff")
        previous = self.ok("get-secret-value", "--secret-id", "cli/db", "--version-stage", "AWSPREVIOUS")
        self.assertIn("password", previous["SecretString"])
        missing = self.aws("get-secret-value", "--secret-id", "cli/none")
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("ResourceNotFoundException", missing.stderr)


if __name__ == "__main__":
    unittest.main()
