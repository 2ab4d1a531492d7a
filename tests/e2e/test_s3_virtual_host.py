"""S3 in virtual-host addressing: the SDK and the CLI pointed at
"s3.localhost:PORT" send "{bucket}.s3.localhost:PORT" as the Host.

Names under .localhost need not resolve on the test machine, so the clients
reach the server as their HTTP proxy: they connect to 127.0.0.1 and send the
request line in absolute form with the virtual Host, which the server reads
like any other request (and which is what the signature covers).
"""
import http.client
import json
import os
import subprocess
import tempfile
import unittest
import urllib.parse

import boto3
from botocore.config import Config

from harness import REGION, ServerTestCase


class S3VirtualHostTest(ServerTestCase):
    server_args = ("--trace", "trace.jsonl")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proxy = f"http://127.0.0.1:{cls.server.port}"
        cls.endpoint = f"http://s3.localhost:{cls.server.port}"
        cls.sent = []
        cls.s3 = boto3.client(
            "s3", endpoint_url=cls.endpoint, region_name=REGION, aws_access_key_id="test",
            aws_secret_access_key="test",
            config=Config(s3={"addressing_style": "virtual"}, proxies={"http": cls.proxy},
                          retries={"max_attempts": 1}))
        cls.s3.meta.events.register("before-send.s3.*", lambda request, **_: cls.sent.append(request.url))

    def last_url(self):
        return urllib.parse.urlsplit(self.sent[-1])

    def test_sdk_calls_on_a_virtual_host(self):
        s3 = self.s3
        s3.create_bucket(Bucket="vhost-sdk")
        self.assertEqual(self.last_url().netloc, f"vhost-sdk.s3.localhost:{self.server.port}")
        self.assertIn("vhost-sdk", [b["Name"] for b in s3.list_buckets()["Buckets"]])
        self.assertEqual(self.last_url().netloc, f"s3.localhost:{self.server.port}")

        s3.put_object(Bucket="vhost-sdk", Key="dir/a b.txt", Body=b"hello")
        s3.put_object(Bucket="vhost-sdk", Key="dir/sub/c.txt", Body=b"c")
        s3.put_object(Bucket="vhost-sdk", Key="top.txt", Body=b"t")
        self.assertEqual(self.last_url().path, "/top.txt")
        self.assertEqual(s3.get_object(Bucket="vhost-sdk", Key="dir/a b.txt")["Body"].read(), b"hello")
        self.assertEqual(s3.head_object(Bucket="vhost-sdk", Key="dir/a b.txt")["ContentLength"], 5)

        listing = s3.list_objects_v2(Bucket="vhost-sdk", Prefix="dir/", Delimiter="/")
        self.assertEqual([o["Key"] for o in listing["Contents"]], ["dir/a b.txt"])
        self.assertEqual([p["Prefix"] for p in listing["CommonPrefixes"]], ["dir/sub/"])
        self.assertEqual([o["Key"] for o in s3.list_objects(Bucket="vhost-sdk")["Contents"]],
                         ["dir/a b.txt", "dir/sub/c.txt", "top.txt"])

        first, last = os.urandom(5 * 1024 * 1024), b"tail"
        upload = s3.create_multipart_upload(Bucket="vhost-sdk", Key="big")["UploadId"]
        parts = [{"PartNumber": n, "ETag": s3.upload_part(Bucket="vhost-sdk", Key="big", UploadId=upload,
                                                          PartNumber=n, Body=body)["ETag"]}
                 for n, body in ((1, first), (2, last))]
        self.assertEqual(len(s3.list_parts(Bucket="vhost-sdk", Key="big", UploadId=upload)["Parts"]), 2)
        s3.complete_multipart_upload(Bucket="vhost-sdk", Key="big", UploadId=upload,
                                     MultipartUpload={"Parts": parts})
        self.assertEqual(s3.get_object(Bucket="vhost-sdk", Key="big")["Body"].read(), first + last)

        url = s3.generate_presigned_url("get_object", Params={"Bucket": "vhost-sdk", "Key": "dir/a b.txt"})
        parts_of_url = urllib.parse.urlsplit(url)
        self.assertEqual(parts_of_url.netloc, f"vhost-sdk.s3.localhost:{self.server.port}")
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            conn.request("GET", f"{parts_of_url.path}?{parts_of_url.query}", headers={"Host": parts_of_url.netloc})
            answer = conn.getresponse()
            self.assertEqual((answer.status, answer.read()), (200, b"hello"))
        finally:
            conn.close()

        deleted = s3.delete_objects(Bucket="vhost-sdk", Delete={
            "Objects": [{"Key": k} for k in ("dir/a b.txt", "dir/sub/c.txt", "top.txt", "big")]})
        self.assertEqual(sorted(d["Key"] for d in deleted["Deleted"]), ["big", "dir/a b.txt", "dir/sub/c.txt", "top.txt"])
        self.assertEqual(s3.list_objects_v2(Bucket="vhost-sdk")["KeyCount"], 0)
        s3.delete_bucket(Bucket="vhost-sdk")
        self.assertNotIn("vhost-sdk", [b["Name"] for b in s3.list_buckets()["Buckets"]])

    def test_unsigned_read_on_a_bucket_host(self):
        # A public read carries no signature to name the service, and the
        # host's first label is the bucket.
        self.s3.create_bucket(Bucket="vhost-public")
        self.s3.put_object(Bucket="vhost-public", Key="page.html", Body=b"<p>hi</p>")
        for host in (f"vhost-public.s3.localhost:{self.server.port}", f"vhost-public.localhost:{self.server.port}"):
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
            try:
                conn.request("GET", "/page.html", headers={"Host": host})
                answer = conn.getresponse()
                self.assertEqual((answer.status, answer.read()), (200, b"<p>hi</p>"), host)
            finally:
                conn.close()

    def test_missing_bucket_is_named_as_sent(self):
        with self.assertRaises(self.s3.exceptions.NoSuchBucket) as raised:
            self.s3.get_object(Bucket="vhost-nothing", Key="k")
        self.assertEqual(raised.exception.response["Error"].get("BucketName"), "vhost-nothing")

    def test_cli_with_virtual_addressing(self):
        with tempfile.TemporaryDirectory() as tmp:
            config = os.path.join(tmp, "config")
            with open(config, "w") as f:
                f.write(f"[default]\nregion = {REGION}\ns3 =\n    addressing_style = virtual\n")
            env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test", AWS_CONFIG_FILE=config,
                       AWS_SHARED_CREDENTIALS_FILE=os.path.join(tmp, "none"), AWS_PAGER="",
                       HTTP_PROXY=self.proxy, http_proxy=self.proxy)
            for name in ("AWS_PROFILE", "AWS_DEFAULT_REGION", "NO_PROXY", "no_proxy"):
                env.pop(name, None)

            def aws(*args):
                out = subprocess.run(["aws", "--endpoint-url", self.endpoint, "--output", "json", *args], env=env,
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual(out.returncode, 0, out.stderr)
                return out.stdout

            source = os.path.join(tmp, "a.txt")
            with open(source, "wb") as f:
                f.write(b"from the cli")
            aws("s3", "mb", "s3://vhost-cli")
            self.assertIn("vhost-cli", aws("s3", "ls"))
            aws("s3", "cp", source, "s3://vhost-cli/docs/a.txt")
            self.assertIn("docs/a.txt", aws("s3", "ls", "--recursive", "s3://vhost-cli/"))
            head = json.loads(aws("s3api", "head-object", "--bucket", "vhost-cli", "--key", "docs/a.txt"))
            self.assertEqual(head["ContentLength"], 12)
            back = os.path.join(tmp, "back.txt")
            aws("s3", "cp", "s3://vhost-cli/docs/a.txt", back)
            with open(back, "rb") as f:
                self.assertEqual(f.read(), b"from the cli")
            aws("s3", "rm", "s3://vhost-cli/docs/a.txt")
            aws("s3", "rb", "s3://vhost-cli")

        # The CLI did send the bucket in the Host: the server saw key-only paths.
        status, _, body = self.server.request("GET", "/velk-api/trace")
        self.assertEqual(status, 200)
        puts = [e for e in json.loads(body)["entries"] if e["operation"] == "PutObject" and "docs" in e["path"]]
        self.assertEqual([e["path"] for e in puts], ["/docs/a.txt"])


if __name__ == "__main__":
    unittest.main()
