"""Lambda through the AWS command-line interface."""
import base64
import hashlib
import json
import os
import subprocess
import tempfile
import zipfile

from harness import ACCOUNT, REGION, ServerTestCase


class LambdaCliTest(ServerTestCase):
    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
                   AWS_DEFAULT_REGION=REGION, AWS_PAGER="")
        env.pop("AWS_PROFILE", None)
        return subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "--output", "json", "lambda", *args],
                              env=env, capture_output=True, text=True, timeout=120)

    def ok(self, *args):
        out = self.aws(*args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def test_create_from_a_zip_file_get_and_list(self):
        with tempfile.NamedTemporaryFile(suffix=".zip", delete=False) as f:
            with zipfile.ZipFile(f, "w") as z:
                z.writestr("app.py", "def handler(event, context):\n    return event\n")
        self.addCleanup(os.remove, f.name)
        with open(f.name, "rb") as zipped:
            data = zipped.read()
        role = f"arn:aws:iam::{ACCOUNT}:role/r"
        created = self.ok("create-function", "--function-name", "cli-fn", "--runtime", "python3.12", "--handler",
                          "app.handler", "--role", role, "--zip-file", f"fileb://{f.name}", "--tags", "team=cli")
        self.assertEqual(created["CodeSize"], len(data))
        self.assertEqual(created["CodeSha256"], base64.b64encode(hashlib.sha256(data).digest()).decode())
        got = self.ok("get-function", "--function-name", "cli-fn")
        self.assertEqual(got["Configuration"]["FunctionArn"], f"arn:aws:lambda:{REGION}:{ACCOUNT}:function:cli-fn")
        self.assertEqual(got["Tags"], {"team": "cli"})
        self.ok("create-function", "--function-name", "cli-other", "--role", role, "--zip-file", f"fileb://{f.name}")
        listed = self.ok("list-functions")
        self.assertEqual([fn["FunctionName"] for fn in listed["Functions"]], ["cli-fn", "cli-other"])
        missing = self.aws("get-function", "--function-name", "cli-none")
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("ResourceNotFoundException", missing.stderr)
