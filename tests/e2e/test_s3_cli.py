"""S3 through the AWS command-line interface: the high-level `aws s3`
commands (multipart copies included) and a few `aws s3api` calls."""
import json
import os
import subprocess
import tempfile
import unittest

from harness import ServerTestCase


class S3CliTest(ServerTestCase):
    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
                   AWS_DEFAULT_REGION="us-east-1", AWS_PAGER="")
        env.pop("AWS_PROFILE", None)
        return subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "--output", "json", *args],
                              env=env, capture_output=True, text=True, timeout=300)

    def ok(self, *args):
        out = self.aws(*args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def test_high_level_commands(self):
        self.ok("s3", "mb", "s3://cli-bucket")
        self.assertIn("cli-bucket", self.ok("s3", "ls"))
        with tempfile.TemporaryDirectory() as tmp:
            big = os.path.join(tmp, "big.bin")
            data = os.urandom(1024) * (9 * 1024)  # 9 MiB: above the CLI's 8 MiB multipart threshold
            with open(big, "wb") as f:
                f.write(data)
            self.ok("s3", "cp", big, "s3://cli-bucket/big.bin")
            head = json.loads(self.ok("s3api", "head-object", "--bucket", "cli-bucket", "--key", "big.bin"))
            self.assertEqual(head["ContentLength"], len(data))
            self.assertRegex(head["ETag"], r'^"[0-9a-f]{32}-2"$')
            back = os.path.join(tmp, "back.bin")
            self.ok("s3", "cp", "s3://cli-bucket/big.bin", back)
            with open(back, "rb") as f:
                self.assertEqual(f.read(), data)

            tree = os.path.join(tmp, "tree")
            os.makedirs(os.path.join(tree, "sub dir"))
            for name, body in (("a.txt", b"a"), ("sub dir/b+c.txt", b"bc"), ("sub dir/é.txt", b"e")):
                with open(os.path.join(tree, name), "wb") as f:
                    f.write(body)
                # S3 times are whole seconds: a file written in the same second
                # as its upload would look newer than its object to the next sync.
                past = os.path.getmtime(os.path.join(tree, name)) - 10
                os.utime(os.path.join(tree, name), (past, past))
            self.ok("s3", "sync", tree, "s3://cli-bucket/tree")
            listing = self.ok("s3", "ls", "--recursive", "s3://cli-bucket/tree/")
            for key in ("tree/a.txt", "tree/sub dir/b+c.txt", "tree/sub dir/é.txt"):
                self.assertIn(key, listing)
            # A second sync finds nothing to do.
            self.assertEqual(self.ok("s3", "sync", tree, "s3://cli-bucket/tree").strip(), "")
            out = os.path.join(tmp, "out")
            self.ok("s3", "sync", "s3://cli-bucket/tree", out)
            with open(os.path.join(out, "sub dir", "b+c.txt"), "rb") as f:
                self.assertEqual(f.read(), b"bc")

        top = self.ok("s3", "ls", "s3://cli-bucket/")
        self.assertIn("PRE tree/", top)
        self.ok("s3", "rm", "--recursive", "s3://cli-bucket/")
        objects = json.loads(self.ok("s3api", "list-objects-v2", "--bucket", "cli-bucket") or "{}")
        self.assertNotIn("Contents", objects)
        self.ok("s3", "rb", "s3://cli-bucket")
        self.assertNotIn("cli-bucket", self.ok("s3", "ls"))

    def test_s3api_calls(self):
        self.ok("s3api", "create-bucket", "--bucket", "api-bucket")
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"from the cli")
            f.flush()
            put = json.loads(self.ok("s3api", "put-object", "--bucket", "api-bucket", "--key", "k",
                                     "--body", f.name, "--tagging", "t=1"))
        self.assertEqual(put["ETag"], '"' + __import__("hashlib").md5(b"from the cli").hexdigest() + '"')
        tags = json.loads(self.ok("s3api", "get-object-tagging", "--bucket", "api-bucket", "--key", "k"))
        self.assertEqual(tags["TagSet"], [{"Key": "t", "Value": "1"}])
        location = json.loads(self.ok("s3api", "get-bucket-location", "--bucket", "api-bucket"))
        self.assertIsNone(location.get("LocationConstraint"))
        missing = self.aws("s3api", "head-object", "--bucket", "api-bucket", "--key", "absent")
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("404", missing.stderr)


if __name__ == "__main__":
    unittest.main()
