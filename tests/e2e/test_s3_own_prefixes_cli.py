"""Buckets named like velk's own paths ("velk-api", "rezu-api", "velk-http",
"mqtt", "favicon.ico"), through the aws CLI in path-style and virtual-host
addressing: every call is S3's, keys named after velk's endpoints included,
and what else the server holds stays."""
import json
import os
import subprocess
import tempfile
import unittest

from harness import REGION, ServerTestCase
from own_prefixes import (OWN_KEYS, OWN_PREFIXES, assert_canaries, assert_own_endpoints_answer, body_of, fetch,
                          plant_canaries, proxy_of, virtual_endpoint)

MIB = 1024 * 1024
# A file tree holds no name that is both a file and a directory: the key
# "resources" stays, the keys below it (the boto3 suite's) go.
TREE_KEYS = [k for k in OWN_KEYS if not any(k.startswith(other + "/") for other in OWN_KEYS)]


class S3OwnPrefixesCliTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        plant_canaries(cls.server)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velk-own-prefixes-")
        self.addCleanup(self.tmp.cleanup)

    def cli(self, style, sigv4=False):
        """A function running one aws command in `style` addressing: its
        output, parsed when it is JSON. `sigv4`: its presigned URLs are
        SigV4's, not S3's older form."""
        config = os.path.join(self.tmp.name, f"config-{style}-{sigv4}")
        with open(config, "w") as f:
            # Multipart from 5 MiB on, in 5 MiB parts: a 6 MiB copy is two parts.
            f.write(f"[default]\nregion = {REGION}\ns3 =\n    addressing_style = {style}\n"
                    "    multipart_threshold = 5MB\n    multipart_chunksize = 5MB\n")
            if sigv4:
                f.write("    signature_version = s3v4\n")
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test", AWS_CONFIG_FILE=config,
                   AWS_SHARED_CREDENTIALS_FILE=os.path.join(self.tmp.name, "none"), AWS_PAGER="")
        for name in ("AWS_PROFILE", "AWS_DEFAULT_REGION", "NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy"):
            env.pop(name, None)
        endpoint = self.server.endpoint
        if style == "virtual":
            # Names under .localhost need not resolve here: the server is
            # the CLI's HTTP proxy and gets the virtual Host as it is signed.
            endpoint = virtual_endpoint(self.server)
            env.update(HTTP_PROXY=proxy_of(self.server), http_proxy=proxy_of(self.server))

        def aws(*args):
            out = subprocess.run(["aws", "--endpoint-url", endpoint, "--output", "json", *args], env=env,
                                 capture_output=True, text=True, timeout=300)
            self.assertEqual(out.returncode, 0, f"aws {' '.join(args)}: {out.stderr}")
            text = out.stdout.strip()
            return json.loads(text) if text.startswith(("{", "[")) else text
        return aws

    def write_tree(self, name):
        tree = os.path.join(self.tmp.name, name)
        for key in TREE_KEYS:
            path = os.path.join(tree, *key.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(body_of(key))
        return tree

    def each_bucket(self, style):
        """The calls are the CLI's; boto3 checks what they did."""
        aws = self.cli(style)
        aws_v4 = self.cli(style, sigv4=True)
        s3 = self.server.client("s3")
        tree = self.write_tree("tree")
        big = os.path.join(self.tmp.name, "big.bin")
        data = os.urandom(6 * MIB)
        with open(big, "wb") as f:
            f.write(data)
        for bucket in OWN_PREFIXES:
            with self.subTest(bucket=bucket, style=style):
                aws("s3api", "create-bucket", "--bucket", bucket)
                s3.head_bucket(Bucket=bucket)
                aws("s3", "sync", tree, f"s3://{bucket}/")
                for key in TREE_KEYS:
                    self.assertEqual(s3.get_object(Bucket=bucket, Key=key)["Body"].read(), body_of(key), key)
                back = os.path.join(self.tmp.name, f"back-{style}-{bucket}")
                aws("s3", "sync", f"s3://{bucket}/", back)
                for key in TREE_KEYS:
                    with open(os.path.join(back, *key.split("/")), "rb") as f:
                        self.assertEqual(f.read(), body_of(key), key)

                for presign, form, key in ((aws, "Signature=", "health"), (aws_v4, "X-Amz-Credential=", "reset")):
                    url = presign("s3", "presign", f"s3://{bucket}/{key}")
                    self.assertIn(form, url)
                    self.assertEqual(fetch(self.server, url), (200, body_of(key)), url)

                listed = aws("s3api", "list-objects-v2", "--bucket", bucket)
                self.assertEqual([o["Key"] for o in listed["Contents"]], sorted(TREE_KEYS))

                # The call that once reached the reset endpoint.
                upload = aws("s3api", "create-multipart-upload", "--bucket", bucket, "--key", "reset")["UploadId"]
                self.assertEqual([u["UploadId"] for u in s3.list_multipart_uploads(Bucket=bucket)["Uploads"]],
                                 [upload])
                aws("s3api", "abort-multipart-upload", "--bucket", bucket, "--key", "reset", "--upload-id", upload)
                # A multipart copy of the high-level command, on the key "trace".
                aws("s3", "cp", big, f"s3://{bucket}/trace")
                head = s3.head_object(Bucket=bucket, Key="trace")
                self.assertEqual(head["ContentLength"], len(data))
                self.assertRegex(head["ETag"], r'^"[0-9a-f]{32}-2"$')

                aws("s3api", "delete-object", "--bucket", bucket, "--key", "health")
                self.assertNotIn("health", [o["Key"] for o in s3.list_objects_v2(Bucket=bucket)["Contents"]])
                aws("s3", "rm", "--recursive", f"s3://{bucket}/")
                self.assertEqual(s3.list_objects_v2(Bucket=bucket)["KeyCount"], 0)
                aws("s3api", "delete-bucket", "--bucket", bucket)
                self.assertNotIn(bucket, [b["Name"] for b in s3.list_buckets()["Buckets"]])
        assert_canaries(self, self.server)
        assert_own_endpoints_answer(self, self.server)

    def test_path_style(self):
        self.each_bucket("path")

    def test_virtual_host(self):
        self.each_bucket("virtual")


if __name__ == "__main__":
    unittest.main()
