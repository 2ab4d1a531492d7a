"""Buckets named like velk's own paths ("velk-api", "rezu-api", "velk-http",
"mqtt", "favicon.ico"), through boto3: a signed request is S3's whatever its
path, in path-style and virtual-host addressing, its keys named after velk's
endpoints ("health", "reset", ...) too; what else the server holds stays,
on disk as well; and velk's own endpoints, console, routes and MQTT answer
unsigned callers as before."""
import os
import unittest

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError

from harness import REGION, Server
from own_prefixes import (OWN_KEYS, OWN_PREFIXES, assert_canaries, assert_own_endpoints_answer, body_of, fetch,
                          plant_canaries, proxy_of, virtual_endpoint)

PART = 5 * 1024 * 1024


class S3OwnPrefixesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(ephemeral=False).start()
        plant_canaries(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def client(self, style, **config):
        server = self.server
        sent = []
        if style == "path":
            s3 = server.client("s3", s3={"addressing_style": "path"}, **config)
        else:
            # Names under .localhost need not resolve here: the server is the
            # client's HTTP proxy, and gets the virtual Host as it is signed.
            s3 = boto3.client("s3", endpoint_url=virtual_endpoint(server), region_name=REGION,
                              aws_access_key_id="test", aws_secret_access_key="test",
                              config=Config(s3={"addressing_style": "virtual"}, proxies={"http": proxy_of(server)},
                                            retries={"max_attempts": 1}, **config))
        s3.meta.events.register("before-send.s3.*", lambda request, **_: sent.append(request.url))
        return s3, sent

    def assert_addressed(self, sent, style, bucket):
        host = sent[-1].split("/")[2]
        if style == "path":
            self.assertEqual(host, f"127.0.0.1:{self.server.port}")
            self.assertTrue(sent[-1].split("/", 3)[3].startswith(bucket), sent[-1])
        else:
            self.assertEqual(host, f"{bucket}.s3.localhost:{self.server.port}")

    def each_bucket(self, write_style, read_style):
        """Every S3 call on every own-prefix bucket: written in one
        addressing style, read back in the other (an object stored through a
        virtual host is read path-style on velk's own path)."""
        writer, sent = self.client(write_style)
        reader, read_sent = self.client(read_style)
        presigner, _ = self.client(read_style, signature_version="s3v4")
        for bucket in OWN_PREFIXES:
            with self.subTest(bucket=bucket, write=write_style, read=read_style):
                writer.create_bucket(Bucket=bucket)
                self.assert_addressed(sent, write_style, bucket)
                self.assertIn(bucket, [b["Name"] for b in reader.list_buckets()["Buckets"]])
                reader.head_bucket(Bucket=bucket)
                for key in OWN_KEYS:
                    writer.put_object(Bucket=bucket, Key=key, Body=body_of(key))
                for key in OWN_KEYS:
                    got = reader.get_object(Bucket=bucket, Key=key)
                    self.assert_addressed(read_sent, read_style, bucket)
                    self.assertEqual(got["Body"].read(), body_of(key), key)
                    self.assertEqual(reader.head_object(Bucket=bucket, Key=key)["ContentLength"],
                                     len(body_of(key)))

                # Presigned, in S3's older form (boto3's default) and in SigV4.
                for signer in (reader, presigner):
                    for key in ("health", "reset", "trace", "resources"):
                        url = signer.generate_presigned_url("get_object", Params={"Bucket": bucket, "Key": key})
                        self.assertEqual(fetch(self.server, url), (200, body_of(key)), url)

                listed = reader.list_objects_v2(Bucket=bucket)
                self.assertEqual([o["Key"] for o in listed["Contents"]], sorted(OWN_KEYS))
                self.assertEqual(reader.list_objects_v2(Bucket=bucket, Prefix="s3/")["KeyCount"], 2)

                # A multipart upload on the key "reset": POST /velk-api/reset?uploads.
                upload = writer.create_multipart_upload(Bucket=bucket, Key="reset")["UploadId"]
                first, last = os.urandom(PART), b"the last part"
                parts = [{"PartNumber": n, "ETag": writer.upload_part(Bucket=bucket, Key="reset", UploadId=upload,
                                                                      PartNumber=n, Body=body)["ETag"]}
                         for n, body in ((1, first), (2, last))]
                self.assertEqual(len(reader.list_parts(Bucket=bucket, Key="reset", UploadId=upload)["Parts"]), 2)
                writer.complete_multipart_upload(Bucket=bucket, Key="reset", UploadId=upload,
                                                 MultipartUpload={"Parts": parts})
                self.assertEqual(reader.get_object(Bucket=bucket, Key="reset")["Body"].read(), first + last)
                aborted = writer.create_multipart_upload(Bucket=bucket, Key="health")["UploadId"]
                writer.abort_multipart_upload(Bucket=bucket, Key="health", UploadId=aborted)

                # A POST on an object of S3's own: answered by S3 (velk does not
                # restore objects), in its own error form.
                with self.assertRaises(ClientError) as raised:
                    writer.restore_object(Bucket=bucket, Key="reset", RestoreRequest={"Days": 1})
                self.assertEqual(raised.exception.response["Error"]["Code"], "NotImplemented")
                self.assertIn("x-amz-request-id", raised.exception.response["ResponseMetadata"]["HTTPHeaders"])

                for key in OWN_KEYS:
                    writer.delete_object(Bucket=bucket, Key=key)
                self.assertEqual(reader.list_objects_v2(Bucket=bucket)["KeyCount"], 0)
                with self.assertRaises(ClientError) as raised:
                    reader.get_object(Bucket=bucket, Key="health")
                self.assertEqual(raised.exception.response["Error"]["Code"], "NoSuchKey")
                writer.delete_bucket(Bucket=bucket)
                self.assertNotIn(bucket, [b["Name"] for b in reader.list_buckets()["Buckets"]])
                with self.assertRaises(ClientError) as raised:
                    reader.head_bucket(Bucket=bucket)
                self.assertEqual(raised.exception.response["ResponseMetadata"]["HTTPStatusCode"], 404)
        assert_canaries(self, self.server)
        assert_own_endpoints_answer(self, self.server)

    def test_path_style(self):
        self.each_bucket("path", "path")

    def test_virtual_host(self):
        self.each_bucket("virtual", "virtual")

    def test_stored_by_virtual_host_read_by_path(self):
        self.each_bucket("virtual", "path")

    def test_stored_by_path_read_by_virtual_host(self):
        self.each_bucket("path", "virtual")

    def test_what_the_server_holds_survives_a_restart(self):
        s3, _ = self.client("path")
        s3.create_bucket(Bucket="velk-api")
        s3.put_object(Bucket="velk-api", Key="reset", Body=b"kept across the restart")
        upload = s3.create_multipart_upload(Bucket="velk-api", Key="reset")["UploadId"]
        self.server.stop()
        self.server.start()
        assert_canaries(self, self.server)
        s3, _ = self.client("path")
        self.assertEqual(s3.get_object(Bucket="velk-api", Key="reset")["Body"].read(), b"kept across the restart")
        self.assertEqual([u["UploadId"] for u in s3.list_multipart_uploads(Bucket="velk-api")["Uploads"]], [upload])
        s3.abort_multipart_upload(Bucket="velk-api", Key="reset", UploadId=upload)
        s3.delete_object(Bucket="velk-api", Key="reset")
        s3.delete_bucket(Bucket="velk-api")
        assert_own_endpoints_answer(self, self.server)


class OwnEndpointsUnsignedTest(unittest.TestCase):
    """The reset endpoint still empties every service for an unsigned
    caller, on both its paths."""

    def test_unsigned_reset_still_resets(self):
        with Server() as server:
            for path in ("/velk-api/reset", "/rezu-api/reset"):
                plant_canaries(server)
                status, _, body = server.request("POST", path)
                self.assertEqual((status, body), (200, b'{"status":"ok"}'), path)
                self.assertEqual(server.client("s3").list_buckets()["Buckets"], [])
                self.assertEqual(server.client("sqs").list_queues().get("QueueUrls", []), [])


if __name__ == "__main__":
    unittest.main()
