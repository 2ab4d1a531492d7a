"""S3 through boto3: buckets, objects, listings, versioning, tagging, ACLs,
multipart uploads and presigned URLs, against the real server."""
import base64
import hashlib
import re
import urllib.error
import urllib.request
import xml.dom.minidom
import xml.parsers.expat
import unittest

from botocore.config import Config
from botocore.exceptions import ClientError

from harness import ServerTestCase


SIGNED = "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=x"


def error_of(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except ClientError as e:
        return e.response["Error"], e.response["ResponseMetadata"]["HTTPStatusCode"]
    raise AssertionError("the call succeeded")


class S3Test(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = cls.server.client("s3", config=None) if False else cls.server.client(
            "s3", s3={"addressing_style": "path"})

    def raw(self, method, path, headers=None, body=None):
        """One signed-looking request outside the SDK: (status, headers, body)."""
        return self.server.request(method, path, headers=dict({"Authorization": SIGNED}, **(headers or {})), body=body)

    def bucket(self, name):
        self.s3.create_bucket(Bucket=name)
        return name

    # --- buckets ---------------------------------------------------------------

    def test_bucket_life_cycle_and_errors(self):
        self.assertIn("Buckets", self.s3.list_buckets())
        b = self.bucket("life-cycle")
        self.assertIn(b, [x["Name"] for x in self.s3.list_buckets()["Buckets"]])
        head = self.s3.head_bucket(Bucket=b)
        self.assertEqual(head["ResponseMetadata"]["HTTPHeaders"]["x-amz-bucket-region"], "us-east-1")
        err, status = error_of(self.s3.create_bucket, Bucket=b)
        self.assertEqual((err["Code"], status), ("BucketAlreadyOwnedByYou", 409))
        self.assertEqual(err["Message"],
                         "Your previous request to create the named bucket succeeded and you already own it.")
        err, status = error_of(self.s3.create_bucket, Bucket="Bad_Name")
        self.assertEqual((err["Code"], err["Message"], status),
                         ("InvalidBucketName", "The specified bucket is not valid.", 400))
        self.s3.put_object(Bucket=b, Key="k", Body=b"x")
        err, status = error_of(self.s3.delete_bucket, Bucket=b)
        self.assertEqual((err["Code"], status), ("BucketNotEmpty", 409))
        self.s3.delete_object(Bucket=b, Key="k")
        resp = self.s3.delete_bucket(Bucket=b)
        self.assertEqual(resp["ResponseMetadata"]["HTTPStatusCode"], 204)
        err, status = error_of(self.s3.head_bucket, Bucket=b)
        self.assertEqual(status, 404)
        err, status = error_of(self.s3.list_objects_v2, Bucket=b)
        self.assertEqual((err["Code"], err["BucketName"], status), ("NoSuchBucket", b, 404))

    def test_bucket_location_in_another_region(self):
        eu = self.server.client("s3", region="eu-west-1", s3={"addressing_style": "path"})
        eu.create_bucket(Bucket="in-ireland", CreateBucketConfiguration={"LocationConstraint": "eu-west-1"})
        self.assertEqual(eu.get_bucket_location(Bucket="in-ireland")["LocationConstraint"], "eu-west-1")
        self.bucket("in-virginia")
        self.assertIsNone(self.s3.get_bucket_location(Bucket="in-virginia").get("LocationConstraint"))
        err, _ = error_of(eu.create_bucket, Bucket="no-constraint")
        self.assertEqual(err["Code"], "IllegalLocationConstraintException")

    def test_expected_bucket_owner(self):
        b = self.bucket("owned")
        self.s3.put_object(Bucket=b, Key="k", Body=b"x", ExpectedBucketOwner="123456789012")
        err, status = error_of(self.s3.put_object, Bucket=b, Key="k", Body=b"x", ExpectedBucketOwner="999999999999")
        self.assertEqual((err["Code"], status), ("AccessDenied", 403))
        err, status = error_of(self.s3.copy_object, Bucket=b, Key="k2", CopySource={"Bucket": b, "Key": "k"},
                               ExpectedSourceBucketOwner="999999999999")
        self.assertEqual((err["Code"], status), ("AccessDenied", 403))

    def test_expected_bucket_owner_on_bucket_operations(self):
        b = self.bucket("owned-bucket")
        self.s3.put_bucket_tagging(Bucket=b, Tagging={"TagSet": [{"Key": "k", "Value": "v"}]})
        self.s3.put_bucket_policy(Bucket=b, Policy='{"Statement":[]}')
        calls = [
            (self.s3.head_bucket, {}),
            (self.s3.get_bucket_location, {}),
            (self.s3.put_bucket_versioning, {"VersioningConfiguration": {"Status": "Enabled"}}),
            (self.s3.get_bucket_versioning, {}),
            (self.s3.put_bucket_tagging, {"Tagging": {"TagSet": []}}),
            (self.s3.get_bucket_tagging, {}),
            (self.s3.delete_bucket_tagging, {}),
            (self.s3.put_bucket_acl, {"ACL": "private"}),
            (self.s3.get_bucket_acl, {}),
            (self.s3.put_bucket_policy, {"Policy": '{"Statement":[]}'}),
            (self.s3.get_bucket_policy, {}),
            (self.s3.delete_bucket_policy, {}),
            (self.s3.delete_bucket, {}),
        ]
        for call, args in calls:
            with self.subTest(call.__name__):
                err, status = error_of(call, Bucket=b, ExpectedBucketOwner="999999999999", **args)
                # A HEAD answer has no body to name the code: the SDK reports the status.
                code = "403" if call == self.s3.head_bucket else "AccessDenied"
                self.assertEqual((err["Code"], status), (code, 403))
        # Nothing changed, and the right owner gets through.
        self.assertEqual(self.s3.get_bucket_tagging(Bucket=b, ExpectedBucketOwner="123456789012")["TagSet"],
                         [{"Key": "k", "Value": "v"}])
        self.assertNotIn("Status", self.s3.get_bucket_versioning(Bucket=b))
        self.s3.delete_bucket_policy(Bucket=b, ExpectedBucketOwner="123456789012")
        self.s3.delete_bucket(Bucket=b, ExpectedBucketOwner="123456789012")

    def test_list_buckets_pages(self):
        names = [f"pages-{i}" for i in (3, 0, 4, 1, 2)]
        for n in names:
            self.bucket(n)
        self.bucket("other-pages")
        first = self.s3.list_buckets(Prefix="pages-", MaxBuckets=2)
        self.assertEqual([b["Name"] for b in first["Buckets"]], ["pages-0", "pages-1"])
        self.assertEqual(first["Prefix"], "pages-")
        self.assertEqual(first["Buckets"][0]["BucketRegion"], "us-east-1")
        second = self.s3.list_buckets(Prefix="pages-", MaxBuckets=2, ContinuationToken=first["ContinuationToken"])
        self.assertEqual([b["Name"] for b in second["Buckets"]], ["pages-2", "pages-3"])
        last = self.s3.list_buckets(Prefix="pages-", MaxBuckets=2, ContinuationToken=second["ContinuationToken"])
        self.assertEqual([b["Name"] for b in last["Buckets"]], ["pages-4"])
        self.assertNotIn("ContinuationToken", last)
        # Exactly a page full: no token either.
        self.assertNotIn("ContinuationToken", self.s3.list_buckets(Prefix="pages-", MaxBuckets=5))
        walked = [b["Name"] for page in self.s3.get_paginator("list_buckets").paginate(
            Prefix="pages-", PaginationConfig={"PageSize": 2}) for b in page["Buckets"]]
        self.assertEqual(walked, sorted(names))
        everything = [b["Name"] for page in self.s3.get_paginator("list_buckets").paginate(
            PaginationConfig={"PageSize": 1}) for b in page["Buckets"]]
        self.assertEqual(everything, sorted(everything))
        self.assertTrue(set(names + ["other-pages"]) <= set(everything))
        self.assertEqual(self.s3.list_buckets(Prefix="pages-9")["Buckets"], [])
        self.assertEqual(self.s3.list_buckets(Prefix="pages-", BucketRegion="eu-west-1")["Buckets"], [])
        self.assertEqual(len(self.s3.list_buckets(Prefix="pages-", BucketRegion="us-east-1")["Buckets"]), 5)
        for args in ({"MaxBuckets": 10001}, {"ContinuationToken": "not a token"}, {"ContinuationToken": "Zm9vYmFy"}):
            with self.subTest(args):
                err, status = error_of(self.s3.list_buckets, **args)
                self.assertEqual((err["Code"], status), ("InvalidArgument", 400))
        # Values the SDK refuses itself.
        for query in ("max-buckets=0", "max-buckets=-1", "max-buckets=ten", "continuation-token="):
            with self.subTest(query):
                status, _, body = self.raw("GET", "/?" + query)
                self.assertEqual(status, 400)
                self.assertIn(b"<Code>InvalidArgument</Code>", body)

    def test_bucket_policy_is_checked_and_kept_as_sent(self):
        b = self.bucket("policies")
        policy = '{\n  "Version": "2012-10-17",\n  "Statement": [ {"Effect":"Allow", "Sid": "\u00e9"} ]\n}'
        self.s3.put_bucket_policy(Bucket=b, Policy=policy)
        self.assertEqual(self.s3.get_bucket_policy(Bucket=b)["Policy"], policy)
        for bad in ("[]", "not json", ' {"a":1}', '{"a":1', '{"a":1} x', "\"text\""):
            with self.subTest(bad):
                err, status = error_of(self.s3.put_bucket_policy, Bucket=b, Policy=bad)
                self.assertEqual((err["Code"], err["Message"], status),
                                 ("MalformedPolicy", "Policies must be valid JSON and the first byte must be '{'",
                                  400))
        status, _, body = self.raw("PUT", f"/{b}?policy", body=b"")
        self.assertEqual(status, 400)
        self.assertIn(b"MalformedPolicy", body)
        status, _, body = self.raw("PUT", f"/{b}?policy", body=b'{"a":"\xff"}')
        self.assertEqual(status, 400)
        self.assertIn(b"MalformedPolicy", body)
        # The refused ones left the stored policy alone.
        self.assertEqual(self.s3.get_bucket_policy(Bucket=b)["Policy"], policy)
        status, _, body = self.raw("GET", f"/{b}?policy")
        self.assertEqual((status, body), (200, policy.encode()))
        self.s3.delete_bucket_policy(Bucket=b)
        err, status = error_of(self.s3.get_bucket_policy, Bucket=b)
        self.assertEqual((err["Code"], status), ("NoSuchBucketPolicy", 404))

    # --- objects ---------------------------------------------------------------

    def test_put_get_head_with_metadata_and_overrides(self):
        b = self.bucket("objects")
        put = self.s3.put_object(Bucket=b, Key="dir/hello.txt", Body=b"hello world", ContentType="text/plain",
                                 CacheControl="max-age=60", Metadata={"colour": "blue", "Size": "2"})
        self.assertEqual(put["ETag"], '"5eb63bbbe01eeed093cb22bb8f5acdc3"')
        got = self.s3.get_object(Bucket=b, Key="dir/hello.txt")
        self.assertEqual(got["Body"].read(), b"hello world")
        self.assertEqual(got["ContentType"], "text/plain")
        self.assertEqual(got["CacheControl"], "max-age=60")
        self.assertEqual(got["Metadata"], {"colour": "blue", "size": "2"})
        self.assertEqual(got["ContentLength"], 11)
        head = self.s3.head_object(Bucket=b, Key="dir/hello.txt")
        self.assertEqual((head["ContentLength"], head["ETag"]), (11, put["ETag"]))
        over = self.s3.get_object(Bucket=b, Key="dir/hello.txt", ResponseContentType="application/x-test",
                                  ResponseContentDisposition="attachment")
        self.assertEqual((over["ContentType"], over["ContentDisposition"]), ("application/x-test", "attachment"))
        default = self.s3.put_object(Bucket=b, Key="plain", Body=b"")
        self.assertEqual(self.s3.head_object(Bucket=b, Key="plain")["ContentType"], "binary/octet-stream")
        self.assertEqual(default["ETag"], '"d41d8cd98f00b204e9800998ecf8427e"')

    def test_missing_objects(self):
        b = self.bucket("missing")
        err, status = error_of(self.s3.get_object, Bucket=b, Key="nope")
        self.assertEqual((err["Code"], err["Key"], status), ("NoSuchKey", "nope", 404))
        # A HEAD error has no body; the connection stays usable.
        status, headers, body = self.raw("HEAD", f"/{b}/nope")
        self.assertEqual((status, body), (404, b""))
        self.assertEqual(len(re.findall("x-amz-request-id", str(headers))), 1)

    def test_ranges(self):
        b = self.bucket("ranges")
        self.s3.put_object(Bucket=b, Key="k", Body=b"hello world")
        cases = [("bytes=0-4", 206, b"hello", "bytes 0-4/11"), ("bytes=6-", 206, b"world", "bytes 6-10/11"),
                 ("bytes=-3", 206, b"rld", "bytes 8-10/11"), ("bytes=4-2", 200, b"hello world", None)]
        for header, status, body, content_range in cases:
            got = self.s3.get_object(Bucket=b, Key="k", Range=header)
            self.assertEqual(got["ResponseMetadata"]["HTTPStatusCode"], status, header)
            self.assertEqual(got["Body"].read(), body, header)
            self.assertEqual(got.get("ContentRange"), content_range, header)
        err, status = error_of(self.s3.get_object, Bucket=b, Key="k", Range="bytes=100-200")
        self.assertEqual((err["Code"], err["Message"], err["ActualObjectSize"], status),
                         ("InvalidRange", "The requested range is not satisfiable", "11", 416))

    def test_conditions(self):
        b = self.bucket("conditions")
        etag = self.s3.put_object(Bucket=b, Key="k", Body=b"v1")["ETag"]
        self.assertEqual(self.s3.get_object(Bucket=b, Key="k", IfMatch=etag)["Body"].read(), b"v1")
        err, status = error_of(self.s3.get_object, Bucket=b, Key="k", IfMatch='"nope"')
        self.assertEqual((err["Code"], status), ("PreconditionFailed", 412))
        err, status = error_of(self.s3.get_object, Bucket=b, Key="k", IfNoneMatch=etag)
        self.assertEqual(status, 304)
        status, _, body = self.raw("GET", f"/{b}/k", headers={"If-Modified-Since": "yesterday"})
        self.assertEqual(status, 400)
        self.assertIn(b"Invalid value &apos;yesterday&apos; for If-Modified-Since", body.replace(b"'", b"&apos;"))
        # Conditional writes.
        err, status = error_of(self.s3.put_object, Bucket=b, Key="k", Body=b"v2", IfNoneMatch="*")
        self.assertEqual((err["Code"], status), ("PreconditionFailed", 412))
        self.s3.put_object(Bucket=b, Key="new", Body=b"v", IfNoneMatch="*")

    def test_integrity_checks(self):
        b = self.bucket("integrity")
        good = base64.b64encode(hashlib.md5(b"data").digest()).decode()
        self.s3.put_object(Bucket=b, Key="k", Body=b"data", ContentMD5=good)
        bad = base64.b64encode(hashlib.md5(b"other").digest()).decode()
        err, status = error_of(self.s3.put_object, Bucket=b, Key="k", Body=b"data", ContentMD5=bad)
        self.assertEqual((err["Code"], status), ("BadDigest", 400))
        err, status = error_of(self.s3.put_object, Bucket=b, Key="k", Body=b"data", ContentMD5="nope")
        self.assertEqual((err["Code"], status), ("InvalidDigest", 400))
        sha = base64.b64encode(hashlib.sha256(b"data").digest()).decode()
        put = self.s3.put_object(Bucket=b, Key="c", Body=b"data", ChecksumSHA256=sha)
        self.assertEqual(put["ChecksumSHA256"], sha)
        got = self.s3.get_object(Bucket=b, Key="c", ChecksumMode="ENABLED")
        self.assertEqual(got["ChecksumSHA256"], sha)
        status, _, body = self.raw("PUT", f"/{b}/c", headers={"x-amz-checksum-sha256": sha}, body=b"datum")
        self.assertEqual(status, 400)
        self.assertIn(b"BadDigest", body)

    def test_copy_object(self):
        b = self.bucket("copies")
        put = self.s3.put_object(Bucket=b, Key="src key?versionId=x", Body=b"payload", Metadata={"m": "1"},
                                 ContentType="text/x")
        copied = self.s3.copy_object(Bucket=b, Key="dst", CopySource={"Bucket": b, "Key": "src key?versionId=x"})
        self.assertEqual(copied["CopyObjectResult"]["ETag"], put["ETag"])
        got = self.s3.get_object(Bucket=b, Key="dst")
        self.assertEqual((got["Body"].read(), got["Metadata"], got["ContentType"]), (b"payload", {"m": "1"}, "text/x"))
        self.s3.copy_object(Bucket=b, Key="dst2", CopySource=f"{b}/dst", MetadataDirective="REPLACE",
                            Metadata={"n": "2"}, ContentType="text/y")
        got = self.s3.head_object(Bucket=b, Key="dst2")
        self.assertEqual((got["Metadata"], got["ContentType"]), ({"n": "2"}, "text/y"))
        err, status = error_of(self.s3.copy_object, Bucket=b, Key="dst", CopySource={"Bucket": b, "Key": "dst"})
        self.assertEqual((err["Code"], status), ("InvalidRequest", 400))
        self.assertTrue(err["Message"].startswith("This copy request is illegal because it is trying to copy"))
        err, status = error_of(self.s3.copy_object, Bucket=b, Key="x", CopySource={"Bucket": b, "Key": "dst"},
                               CopySourceIfMatch='"nope"')
        self.assertEqual((err["Code"], status), ("PreconditionFailed", 412))
        status, _, body = self.raw("PUT", f"/{b}/x", headers={"x-amz-copy-source": "nokey"})
        self.assertEqual(status, 400)
        self.assertIn(b"Copy Source must mention the source bucket and key: sourcebucket/sourcekey", body)
        err, status = error_of(self.s3.copy_object, Bucket=b, Key="x", CopySource={"Bucket": b, "Key": "absent"})
        self.assertEqual((err["Code"], status), ("NoSuchKey", 404))

    def test_delete_objects(self):
        b = self.bucket("deletes")
        for k in ("a", "b", "c"):
            self.s3.put_object(Bucket=b, Key=k, Body=b"x")
        resp = self.s3.delete_object(Bucket=b, Key="a")
        self.assertEqual(resp["ResponseMetadata"]["HTTPStatusCode"], 204)
        self.assertEqual(self.s3.delete_object(Bucket=b, Key="never")["ResponseMetadata"]["HTTPStatusCode"], 204)
        out = self.s3.delete_objects(Bucket=b, Delete={"Objects": [{"Key": "b"}, {"Key": "zz"}]})
        self.assertEqual(sorted(d["Key"] for d in out["Deleted"]), ["b", "zz"])
        quiet = self.s3.delete_objects(Bucket=b, Delete={"Objects": [{"Key": "c"}], "Quiet": True})
        self.assertNotIn("Deleted", quiet)
        self.assertNotIn("Contents", self.s3.list_objects_v2(Bucket=b))
        err, status = error_of(self.s3.delete_objects, Bucket=b,
                               Delete={"Objects": [{"Key": str(i)} for i in range(1001)]})
        self.assertEqual((err["Code"], status), ("MalformedXML", 400))

    def test_keys_are_never_rewritten(self):
        b = self.bucket("key-rules")
        not_utf8 = ["k%ff%fe", "k%fe%ff", "%c3", "a%ed%a0%80b", "%c0%af"]
        for key in not_utf8:
            with self.subTest(key=key):
                status, _, body = self.raw("PUT", f"/{b}/{key}", body=b"x")
                self.assertEqual(status, 400, body)
                self.assertIn(b"<Code>InvalidArgument</Code>", body)
                self.assertIn(b"The specified key is not valid UTF-8.", body)
        self.assertNotIn("Contents", self.s3.list_objects_v2(Bucket=b))

        # Every operation that names a key refuses such a key, before it
        # looks for bucket, object or upload.
        self.s3.put_object(Bucket=b, Key="src", Body=b"s")
        key = "k%ff%fe"
        for method, path, headers in [
            ("GET", f"/{b}/{key}", {}),
            ("DELETE", f"/{b}/{key}", {}),
            ("PUT", f"/{b}/{key}?tagging", {}),
            ("GET", f"/{b}/{key}?tagging", {}),
            ("GET", f"/{b}/{key}?acl", {}),
            ("GET", f"/{b}/{key}?attributes", {"x-amz-object-attributes": "ETag"}),
            ("POST", f"/{b}/{key}?uploads", {}),
            ("PUT", f"/{b}/{key}?partNumber=1&uploadId=u", {}),
            ("DELETE", f"/{b}/{key}?uploadId=u", {}),
            ("GET", f"/no-such-bucket/{key}", {}),
            ("PUT", f"/{b}/dst", {"x-amz-copy-source": f"/{b}/{key}"}),
            ("PUT", f"/{b}/{key}", {"x-amz-copy-source": f"/{b}/src"}),
        ]:
            with self.subTest(method=method, path=path, headers=headers):
                status, _, body = self.raw(method, path, headers=headers)
                self.assertEqual(status, 400, body)
                self.assertIn(b"InvalidArgument", body)
        status, _, body = self.raw("HEAD", f"/{b}/{key}")
        self.assertEqual((status, body), (400, b""))
        bad_delete = (b'<Delete><Object><Key>src</Key></Object><Object><Key>k\xff\xfe</Key></Object></Delete>')
        status, _, body = self.raw("POST", f"/{b}?delete", body=bad_delete)
        self.assertEqual(status, 400, body)
        self.assertIn(b"<Code>MalformedXML</Code>", body)  # the document is not UTF-8
        self.assertEqual(self.s3.get_object(Bucket=b, Key="src")["Body"].read(), b"s")

        # Valid escapes, the replacement character sent as itself included,
        # still name their keys.
        for key, text in [("k%C3%A9", "k\u00e9"), ("k%EF%BF%BD", "k\ufffd"), ("100%", "100%")]:
            with self.subTest(key=key):
                status, _, body = self.raw("PUT", f"/{b}/{key}", body=text.encode())
                self.assertEqual(status, 200, body)
                self.assertEqual(self.s3.get_object(Bucket=b, Key=text)["Body"].read(), text.encode())

        # 1,024 bytes is the longest key; the bytes of its UTF-8 count.
        longest = "k" * 1022 + "\u00e9"
        self.s3.put_object(Bucket=b, Key=longest, Body=b"long")
        self.assertEqual(self.s3.get_object(Bucket=b, Key=longest)["Body"].read(), b"long")
        self.s3.copy_object(Bucket=b, Key="k" * 1024, CopySource={"Bucket": b, "Key": longest})
        too_long = ["k" * 1025, "k" * 1023 + "\u00e9", "k" * 60000]
        calls = [
            (self.s3.put_object, {"Body": b"x"}),
            (self.s3.get_object, {}),
            (self.s3.delete_object, {}),
            (self.s3.create_multipart_upload, {}),
            (self.s3.put_object_tagging, {"Tagging": {"TagSet": []}}),
            (self.s3.copy_object, {"CopySource": {"Bucket": b, "Key": "src"}}),
        ]
        for key in too_long:
            for call, extra in calls:
                with self.subTest(key_bytes=len(key.encode()), call=call.__name__):
                    err, status = error_of(call, Bucket=b, Key=key, **extra)
                    self.assertEqual((err["Code"], err["Message"], status),
                                     ("KeyTooLongError", "Your key is too long", 400))
            with self.subTest(key_bytes=len(key.encode()), call="copy source"):
                err, status = error_of(self.s3.copy_object, Bucket=b, Key="dst", CopySource={"Bucket": b, "Key": key})
                self.assertEqual((err["Code"], status), ("KeyTooLongError", 400))
        err, status = error_of(self.s3.delete_objects, Bucket=b,
                               Delete={"Objects": [{"Key": "src"}, {"Key": "k" * 1025}]})
        self.assertEqual((err["Code"], status), ("KeyTooLongError", 400))
        self.assertEqual(self.s3.get_object(Bucket=b, Key="src")["Body"].read(), b"s")
        keys = sorted(o["Key"] for o in self.s3.list_objects_v2(Bucket=b)["Contents"])
        self.assertEqual(keys, sorted(["100%", "k" * 1024, longest, "k\u00e9", "k\ufffd", "src"]))

    # --- listings --------------------------------------------------------------

    def test_listings_prefix_delimiter_paging(self):
        b = self.bucket("listings")
        keys = ["a/1", "a/2", "a/b/3", "b", "c/4", "d%2B+ e", "é/5"]
        for k in keys:
            self.s3.put_object(Bucket=b, Key=k, Body=b"x")
        everything = self.s3.list_objects_v2(Bucket=b)
        self.assertEqual([o["Key"] for o in everything["Contents"]], sorted(k.encode() for k in keys) and
                         [k for k in sorted(keys, key=lambda s: s.encode())])
        self.assertEqual(everything["KeyCount"], len(keys))
        top = self.s3.list_objects_v2(Bucket=b, Delimiter="/")
        self.assertEqual([p["Prefix"] for p in top["CommonPrefixes"]], ["a/", "c/", "é/"])
        self.assertEqual([o["Key"] for o in top["Contents"]], ["b", "d%2B+ e"])
        under = self.s3.list_objects_v2(Bucket=b, Prefix="a/", Delimiter="/")
        self.assertEqual([o["Key"] for o in under["Contents"]], ["a/1", "a/2"])
        self.assertEqual([p["Prefix"] for p in under["CommonPrefixes"]], ["a/b/"])
        # Paging, one entry per page, v2 and v1.
        for listing in ("v2", "v1"):
            seen, kwargs = [], {}
            while True:
                if listing == "v2":
                    page = self.s3.list_objects_v2(Bucket=b, Delimiter="/", MaxKeys=1, **kwargs)
                else:
                    page = self.s3.list_objects(Bucket=b, Delimiter="/", MaxKeys=1, **kwargs)
                seen += [o["Key"] for o in page.get("Contents", [])] + [p["Prefix"] for p in page.get("CommonPrefixes", [])]
                if not page["IsTruncated"]:
                    break
                if listing == "v2":
                    kwargs = {"ContinuationToken": page["NextContinuationToken"]}
                else:
                    kwargs = {"Marker": page["NextMarker"]}
            self.assertEqual(seen, ["a/", "b", "c/", "d%2B+ e", "é/"], listing)
        after = self.s3.list_objects_v2(Bucket=b, StartAfter="c/4")
        self.assertEqual([o["Key"] for o in after["Contents"]], ["d%2B+ e", "é/5"])
        err, status = error_of(self.s3.list_objects_v2, Bucket=b, ContinuationToken="garbage!")
        self.assertEqual(status, 400)

    def test_delimiter_listings_match_a_reference_at_every_page_size(self):
        # Folders larger than any one batch, folders of one key, keys beside
        # them, nested folders, and one key deleted (a delete marker on top).
        keys = [f"big/{i:04d}" for i in range(1100)] + [f"f{i:02d}/only" for i in range(30)]
        keys += ["a", "a/b/c", "a/b/d", "a/e", "b/", "b//x", "big", "z/y/x", "zz"]
        plain, versioned = self.bucket("folders"), self.bucket("folders-versioned")
        self.s3.put_bucket_versioning(Bucket=versioned, VersioningConfiguration={"Status": "Enabled"})
        for bucket in (plain, versioned):
            for k in keys:
                self.s3.put_object(Bucket=bucket, Key=k, Body=b"x")
            self.s3.put_object(Bucket=bucket, Key="a/e", Body=b"again")
            self.s3.delete_object(Bucket=bucket, Key="f07/only")
        live = sorted(set(keys) - {"f07/only"})

        def reference(prefix, delimiter, names):
            out = []
            for k in names:
                if not k.startswith(prefix):
                    continue
                at = k.find(delimiter, len(prefix))
                entry = k if at < 0 else k[:at + len(delimiter)]
                if not out or out[-1] != entry:
                    out.append(entry)
            return out

        def walk(call, token_of, size, versions=False, **kwargs):
            seen, more = [], {}
            while True:
                page = call(MaxKeys=size, **kwargs, **more)
                entries = sorted([o["Key"] for o in page.get("Contents", page.get("Versions", []))] +
                                 [o["Key"] for o in page.get("DeleteMarkers", [])] +
                                 [p["Prefix"] for p in page.get("CommonPrefixes", [])])
                for e in entries:  # a key's versions come together: once each
                    if not (versions and seen and seen[-1] == e):
                        seen.append(e)
                if not page["IsTruncated"]:
                    return seen
                more = token_of(page)

        for prefix, delimiter in (("", "/"), ("a/", "/"), ("big", "/"), ("", "0"), ("b/", "/"), ("f0", "/")):
            want = reference(prefix, delimiter, live)
            every = reference(prefix, delimiter, sorted(set(keys)))
            for size in (1, 3, 7, 1000):
                kwargs = dict(Prefix=prefix, Delimiter=delimiter)
                with self.subTest(prefix=prefix, delimiter=delimiter, size=size):
                    self.assertEqual(walk(lambda **a: self.s3.list_objects_v2(Bucket=plain, **a),
                                          lambda p: {"ContinuationToken": p["NextContinuationToken"]}, size, **kwargs),
                                     want)
                    self.assertEqual(walk(lambda **a: self.s3.list_objects(Bucket=plain, **a),
                                          lambda p: {"Marker": p["NextMarker"]}, size, **kwargs), want)
                    # Versions list the deleted key too, under its marker.
                    self.assertEqual(walk(lambda **a: self.s3.list_object_versions(Bucket=versioned, **a),
                                          lambda p: {"KeyMarker": p["NextKeyMarker"],
                                                     **({"VersionIdMarker": p["NextVersionIdMarker"]}
                                                        if "NextVersionIdMarker" in p else {})}, size,
                                          versions=True, **kwargs),
                                     every)

    def test_listing_without_url_encoding(self):
        b = self.bucket("raw-listing")
        self.s3.put_object(Bucket=b, Key="a+b c", Body=b"x")
        status, _, body = self.raw("GET", f"/{b}?list-type=2")
        self.assertEqual(status, 200)
        self.assertIn(b"<Key>a+b c</Key>", body)
        self.assertNotIn(b"EncodingType", body)
        status, _, body = self.raw("GET", f"/{b}?list-type=2&encoding-type=url")
        self.assertIn(b"<Key>a%2Bb%20c</Key>", body)
        status, _, body = self.raw("GET", f"/{b}?list-type=2&max-keys=abc")
        self.assertEqual(status, 400)
        self.assertIn(b"Invalid value 'abc' for max-keys", body.replace(b"&apos;", b"'"))

    def test_every_listing_round_trips_awkward_keys(self):
        # boto3 asks for encoding-type=url on each listing and decodes what comes
        # back only when the answer says it is encoded.
        b = self.bucket("awkward-keys")
        self.s3.put_bucket_versioning(Bucket=b, VersioningConfiguration={"Status": "Enabled"})
        keys = ["100% pure", "a+b c", "dir one/é+ü", "dir one/x%2By", "日本/語"]
        for k in keys:
            self.s3.put_object(Bucket=b, Key=k, Body=b"x")
        self.s3.delete_object(Bucket=b, Key="a+b c")
        keys.sort(key=str.encode)  # listings are in byte order
        live = [k for k in keys if k != "a+b c"]
        self.assertEqual([o["Key"] for o in self.s3.list_objects_v2(Bucket=b)["Contents"]], live)
        self.assertEqual([o["Key"] for o in self.s3.list_objects(Bucket=b)["Contents"]], live)
        top = self.s3.list_objects_v2(Bucket=b, Delimiter=" ", Prefix="dir")
        self.assertEqual([p["Prefix"] for p in top["CommonPrefixes"]], ["dir "])
        under = self.s3.list_objects(Bucket=b, Prefix="dir one/", Delimiter="+")
        self.assertEqual(([o["Key"] for o in under["Contents"]], [p["Prefix"] for p in under["CommonPrefixes"]]),
                         (["dir one/x%2By"], ["dir one/é+"]))
        after = self.s3.list_objects_v2(Bucket=b, StartAfter="dir one/é+ü")
        self.assertEqual((after["StartAfter"], [o["Key"] for o in after["Contents"]]),
                         ("dir one/é+ü", ["日本/語"]))
        paged = self.s3.list_objects(Bucket=b, Delimiter="/", MaxKeys=1, Marker="100% pure")
        self.assertEqual((paged["Marker"], paged["NextMarker"]), ("100% pure", "dir one/"))
        versions = self.s3.list_object_versions(Bucket=b)
        self.assertEqual(sorted({v["Key"] for v in versions["Versions"]}), keys)
        self.assertEqual([m["Key"] for m in versions["DeleteMarkers"]], ["a+b c"])
        page = self.s3.list_object_versions(Bucket=b, KeyMarker="a+b c", MaxKeys=1)
        self.assertEqual((page["KeyMarker"], page["NextKeyMarker"]), ("a+b c", "dir one/x%2By"))
        uploads = [self.s3.create_multipart_upload(Bucket=b, Key=k)["UploadId"] for k in ("up 1%", "up/ü+")]
        listed = self.s3.list_multipart_uploads(Bucket=b)
        self.assertEqual([(u["Key"], u["UploadId"]) for u in listed["Uploads"]], list(zip(("up 1%", "up/ü+"), uploads)))
        rolled = self.s3.list_multipart_uploads(Bucket=b, Delimiter="/", Prefix="up")
        self.assertEqual([p["Prefix"] for p in rolled["CommonPrefixes"]], ["up/"])
        for k, uid in zip(("up 1%", "up/ü+"), uploads):
            self.s3.abort_multipart_upload(Bucket=b, Key=k, UploadId=uid)

    def test_upload_part_copy_conditions(self):
        b = self.bucket("part-copy-conditions")
        etag = self.s3.put_object(Bucket=b, Key="src", Body=b"0123456789")["ETag"]
        uid = self.s3.create_multipart_upload(Bucket=b, Key="dst")["UploadId"]
        source = {"Bucket": b, "Key": "src"}
        future = "2100-01-01T00:00:00Z"
        past = "2000-01-01T00:00:00Z"
        for conditions in ({"CopySourceIfMatch": '"nope"'}, {"CopySourceIfNoneMatch": etag},
                           {"CopySourceIfModifiedSince": future}, {"CopySourceIfUnmodifiedSince": past}):
            err, status = error_of(self.s3.upload_part_copy, Bucket=b, Key="dst", UploadId=uid, PartNumber=1,
                                   CopySource=source, **conditions)
            self.assertEqual((err["Code"], status), ("PreconditionFailed", 412), conditions)
        copied = self.s3.upload_part_copy(Bucket=b, Key="dst", UploadId=uid, PartNumber=1, CopySource=source,
                                          CopySourceIfMatch=etag, CopySourceIfUnmodifiedSince=future)
        self.assertEqual(copied["CopyPartResult"]["ETag"], etag)
        err, status = error_of(self.s3.upload_part_copy, Bucket=b, Key="dst", UploadId=uid, PartNumber=2,
                               CopySource=source, CopySourceRange="bytes=10-20")
        self.assertEqual((err["Code"], status), ("InvalidArgument", 400))
        err, status = error_of(self.s3.upload_part_copy, Bucket=b, Key="dst", UploadId=uid, PartNumber=2,
                               CopySource={"Bucket": b, "Key": "missing"})
        self.assertEqual((err["Code"], status), ("NoSuchKey", 404))
        done = self.s3.complete_multipart_upload(Bucket=b, Key="dst", UploadId=uid,
                                                 MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})
        one = hashlib.md5(hashlib.md5(b"0123456789").digest()).hexdigest()
        self.assertEqual((done["ETag"], done["Key"], done["Bucket"]), (f'"{one}-1"', "dst", b))
        self.assertTrue(done["Location"].endswith(f"/{b}/dst"))

    def test_listings_write_control_characters_of_keys_as_xml_holds_them(self):
        b = self.bucket("control-keys")
        # Tab and line feed are XML text as they stand; a carriage return is
        # folded into a line feed by every parser unless written "&#13;"; the
        # others are no XML characters at all: a listing without
        # encoding-type writes them as AWS does, as hexadecimal references.
        readable = ["cr\rkey", "crlf\r\nkey", "tab\tkey", "lf\nkey", "plain & <key>"]
        others = ["nul\x00key", "soh\x01key", "us\x1fkey", "nonchar\ufffekey", "nonchar\uffffkey"]
        for key in readable + others:
            self.s3.put_object(Bucket=b, Key=key, Body=b"x")
        # What boto3 asks for (encoding-type=url): every key exactly.
        self.assertEqual(sorted(o["Key"] for o in self.s3.list_objects_v2(Bucket=b)["Contents"]),
                         sorted(readable + others))
        self.assertEqual(sorted(o["Key"] for o in self.s3.list_objects(Bucket=b)["Contents"]),
                         sorted(readable + others))
        for path in (f"/{b}?list-type=2", f"/{b}", f"/{b}?versions"):
            status, _, body = self.raw("GET", path)
            self.assertEqual(status, 200, body)
            self.assertFalse([c for c in body if c < 0x20 and c not in (0x09, 0x0A)], body)
            self.assertIn(b"cr&#13;key", body)
            for ref in [b"nul&#x0;key", b"soh&#x1;key", b"us&#x1F;key", b"nonchar&#xFFFE;key",
                        b"nonchar&#xFFFF;key"]:
                self.assertIn(b"<Key>" + ref + b"</Key>", body)
            self.assertNotIn("\ufffd".encode(), body)
            # The readable keys are XML as a strict parser reads it; the
            # document as a whole it refuses, as it refuses AWS's.
            with self.assertRaises(xml.parsers.expat.ExpatError):
                xml.dom.minidom.parseString(body)
            for key in readable:
                escaped = key.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\r", "&#13;")
                self.assertIn(b"<Key>" + escaped.encode() + b"</Key>", body)

    # --- versioning ---------------------------------------------------------------

    def test_versioning_and_delete_markers(self):
        b = self.bucket("versions")
        self.assertNotIn("Status", self.s3.get_bucket_versioning(Bucket=b))
        self.s3.put_object(Bucket=b, Key="k", Body=b"unversioned")
        self.s3.put_bucket_versioning(Bucket=b, VersioningConfiguration={"Status": "Enabled"})
        self.assertEqual(self.s3.get_bucket_versioning(Bucket=b)["Status"], "Enabled")
        v1 = self.s3.put_object(Bucket=b, Key="k", Body=b"one")["VersionId"]
        v2 = self.s3.put_object(Bucket=b, Key="k", Body=b"two")["VersionId"]
        self.assertNotEqual(v1, v2)
        self.assertEqual(self.s3.get_object(Bucket=b, Key="k")["Body"].read(), b"two")
        self.assertEqual(self.s3.get_object(Bucket=b, Key="k", VersionId=v1)["Body"].read(), b"one")
        self.assertEqual(self.s3.get_object(Bucket=b, Key="k", VersionId="null")["Body"].read(), b"unversioned")
        deleted = self.s3.delete_object(Bucket=b, Key="k")
        self.assertTrue(deleted["DeleteMarker"])
        marker = deleted["VersionId"]
        err, status = error_of(self.s3.get_object, Bucket=b, Key="k")
        self.assertEqual((err["Code"], status), ("NoSuchKey", 404))
        self.assertNotIn("Contents", self.s3.list_objects_v2(Bucket=b))
        versions = self.s3.list_object_versions(Bucket=b)
        self.assertEqual([(v["VersionId"], v["IsLatest"]) for v in versions["Versions"]],
                         [(v2, False), (v1, False), ("null", False)])
        self.assertEqual([(m["VersionId"], m["IsLatest"]) for m in versions["DeleteMarkers"]], [(marker, True)])
        # Paging through versions one at a time sees all four.
        seen, kwargs = [], {}
        while True:
            page = self.s3.list_object_versions(Bucket=b, MaxKeys=1, **kwargs)
            seen += [v["VersionId"] for v in page.get("Versions", []) + page.get("DeleteMarkers", [])]
            if not page["IsTruncated"]:
                break
            kwargs = {"KeyMarker": page["NextKeyMarker"], "VersionIdMarker": page["NextVersionIdMarker"]}
        self.assertEqual(seen, [marker, v2, v1, "null"])
        # Removing the marker brings the last version back.
        self.s3.delete_object(Bucket=b, Key="k", VersionId=marker)
        self.assertEqual(self.s3.get_object(Bucket=b, Key="k")["Body"].read(), b"two")
        self.s3.delete_object(Bucket=b, Key="k", VersionId=v2)
        self.assertEqual(self.s3.get_object(Bucket=b, Key="k")["Body"].read(), b"one")
        err, status = error_of(self.s3.get_object, Bucket=b, Key="k", VersionId="nope")
        self.assertEqual(status, 404)
        self.s3.put_bucket_versioning(Bucket=b, VersioningConfiguration={"Status": "Suspended"})
        self.assertEqual(self.s3.put_object(Bucket=b, Key="k", Body=b"s").get("VersionId"), None)

    def test_reads_of_delete_markers(self):
        b = self.bucket("markers")
        self.s3.put_bucket_versioning(Bucket=b, VersioningConfiguration={"Status": "Enabled"})
        self.s3.put_object(Bucket=b, Key="k", Body=b"x")
        marker = self.s3.delete_object(Bucket=b, Key="k")["VersionId"]
        for call in (self.s3.get_object, self.s3.head_object):
            try:
                call(Bucket=b, Key="k")
                self.fail("read of a deleted key succeeded")
            except ClientError as e:
                headers = e.response["ResponseMetadata"]["HTTPHeaders"]
                self.assertEqual(e.response["ResponseMetadata"]["HTTPStatusCode"], 404)
                self.assertEqual((headers.get("x-amz-delete-marker"), headers.get("x-amz-version-id")), ("true", marker))
            try:
                call(Bucket=b, Key="k", VersionId=marker)
                self.fail("read of a delete marker succeeded")
            except ClientError as e:
                headers = e.response["ResponseMetadata"]["HTTPHeaders"]
                self.assertEqual(e.response["ResponseMetadata"]["HTTPStatusCode"], 405)
                self.assertEqual(headers.get("x-amz-delete-marker"), "true")
                self.assertIn("last-modified", headers)
        err, _ = error_of(self.s3.get_object, Bucket=b, Key="k", VersionId=marker)
        self.assertEqual(err["Code"], "MethodNotAllowed")

    # --- tagging and ACLs ------------------------------------------------------------

    def test_tagging(self):
        b = self.bucket("tags")
        self.s3.put_object(Bucket=b, Key="k", Body=b"x", Tagging="a=1&b=two%20words")
        self.assertEqual(self.s3.get_object_tagging(Bucket=b, Key="k")["TagSet"],
                         [{"Key": "a", "Value": "1"}, {"Key": "b", "Value": "two words"}])
        self.assertEqual(self.s3.head_object(Bucket=b, Key="k")["ResponseMetadata"]["HTTPHeaders"]["x-amz-tagging-count"],
                         "2")
        self.s3.put_object_tagging(Bucket=b, Key="k", Tagging={"TagSet": [{"Key": "x&<\"", "Value": "y"}]})
        self.assertEqual(self.s3.get_object_tagging(Bucket=b, Key="k")["TagSet"], [{"Key": "x&<\"", "Value": "y"}])
        self.s3.delete_object_tagging(Bucket=b, Key="k")
        self.assertEqual(self.s3.get_object_tagging(Bucket=b, Key="k")["TagSet"], [])
        err, status = error_of(self.s3.get_bucket_tagging, Bucket=b)
        self.assertEqual((err["Code"], status), ("NoSuchTagSet", 404))
        self.s3.put_bucket_tagging(Bucket=b, Tagging={"TagSet": [{"Key": "team", "Value": "s3"}]})
        self.assertEqual(self.s3.get_bucket_tagging(Bucket=b)["TagSet"], [{"Key": "team", "Value": "s3"}])
        self.s3.delete_bucket_tagging(Bucket=b)
        err, status = error_of(self.s3.put_object_tagging, Bucket=b, Key="k",
                               Tagging={"TagSet": [{"Key": str(i), "Value": "v"} for i in range(11)]})
        self.assertEqual((err["Code"], status), ("InvalidTag", 400))

    def test_acls(self):
        b = self.bucket("acls")
        acl = self.s3.get_bucket_acl(Bucket=b)
        self.assertEqual(len(acl["Grants"]), 1)
        grant = acl["Grants"][0]
        self.assertEqual((grant["Permission"], grant["Grantee"]["Type"]), ("FULL_CONTROL", "CanonicalUser"))
        self.assertEqual(grant["Grantee"]["ID"], acl["Owner"]["ID"])
        self.s3.put_bucket_acl(Bucket=b, ACL="public-read")
        uris = [g["Grantee"].get("URI") for g in self.s3.get_bucket_acl(Bucket=b)["Grants"]]
        self.assertIn("http://acs.amazonaws.com/groups/global/AllUsers", uris)
        self.s3.put_object(Bucket=b, Key="k", Body=b"x", ACL="authenticated-read")
        grants = self.s3.get_object_acl(Bucket=b, Key="k")["Grants"]
        self.assertEqual([g["Permission"] for g in grants], ["FULL_CONTROL", "READ"])
        self.s3.put_object_acl(Bucket=b, Key="k", GrantRead='id="abc"')
        grants = self.s3.get_object_acl(Bucket=b, Key="k")["Grants"]
        self.assertEqual([(g["Grantee"]["Type"], g["Grantee"].get("ID")) for g in grants], [("CanonicalUser", "abc")])

    def test_bucket_configurations(self):
        b = self.bucket("configs")
        err, status = error_of(self.s3.get_bucket_cors, Bucket=b)
        self.assertEqual((err["Code"], status), ("NoSuchCORSConfiguration", 404))
        rules = [{"AllowedMethods": ["GET"], "AllowedOrigins": ["*"], "MaxAgeSeconds": 3000}]
        self.s3.put_bucket_cors(Bucket=b, CORSConfiguration={"CORSRules": rules})
        self.assertEqual(self.s3.get_bucket_cors(Bucket=b)["CORSRules"][0]["MaxAgeSeconds"], 3000)
        self.s3.delete_bucket_cors(Bucket=b)
        self.s3.put_bucket_policy(Bucket=b, Policy='{"Version":"2012-10-17","Statement":[]}')
        self.assertEqual(self.s3.get_bucket_policy(Bucket=b)["Policy"], '{"Version":"2012-10-17","Statement":[]}')
        self.s3.put_public_access_block(Bucket=b, PublicAccessBlockConfiguration={"RestrictPublicBuckets": True})
        self.assertEqual(self.s3.get_public_access_block(Bucket=b)["PublicAccessBlockConfiguration"],
                         {"RestrictPublicBuckets": True})
        self.assertNotIn("LambdaFunctionConfigurations", self.s3.get_bucket_notification_configuration(Bucket=b))
        err, status = error_of(self.s3.get_object_legal_hold, Bucket=b, Key="k")
        self.assertEqual((err["Code"], err["Message"], status),
                         ("NotImplemented", "velk does not implement s3:GetObjectLegalHold yet", 501))
        status, _, body = self.raw("PATCH", f"/{b}")
        self.assertEqual(status, 405)
        self.assertIn(b"<Code>MethodNotAllowed</Code>", body)
        deep = b"<a>" * 200 + b"</a>" * 200
        status, _, body = self.raw("PUT", f"/{b}?tagging", body=deep)
        self.assertEqual(status, 400)
        self.assertIn(b"MalformedXML", body)

    # --- multipart -----------------------------------------------------------------

    def test_multipart_upload(self):
        b = self.bucket("multipart")
        self.s3.put_object(Bucket=b, Key="source", Body=b"0123456789" * 100)
        up = self.s3.create_multipart_upload(Bucket=b, Key="big", ContentType="video/x", Metadata={"m": "v"})
        uid = up["UploadId"]
        self.assertEqual([u["UploadId"] for u in self.s3.list_multipart_uploads(Bucket=b)["Uploads"]], [uid])
        first = b"a" * 5242880
        p1 = self.s3.upload_part(Bucket=b, Key="big", UploadId=uid, PartNumber=1, Body=first)
        p2 = self.s3.upload_part_copy(Bucket=b, Key="big", UploadId=uid, PartNumber=2,
                                      CopySource={"Bucket": b, "Key": "source"}, CopySourceRange="bytes=10-19")
        err, status = error_of(self.s3.upload_part_copy, Bucket=b, Key="big", UploadId=uid, PartNumber=3,
                               CopySource={"Bucket": b, "Key": "source"}, CopySourceIfNoneMatch="*")
        self.assertEqual((err["Code"], status), ("PreconditionFailed", 412))
        parts = self.s3.list_parts(Bucket=b, Key="big", UploadId=uid)["Parts"]
        self.assertEqual([(p["PartNumber"], p["Size"]) for p in parts], [(1, 5242880), (2, 10)])
        paged = self.s3.list_parts(Bucket=b, Key="big", UploadId=uid, MaxParts=1)
        self.assertTrue(paged["IsTruncated"])
        err, status = error_of(self.s3.complete_multipart_upload, Bucket=b, Key="big", UploadId=uid,
                               MultipartUpload={"Parts": [{"PartNumber": 2, "ETag": p2["CopyPartResult"]["ETag"]},
                                                          {"PartNumber": 1, "ETag": p1["ETag"]}]})
        self.assertEqual((err["Code"], status), ("InvalidPartOrder", 400))
        err, status = error_of(self.s3.complete_multipart_upload, Bucket=b, Key="big", UploadId=uid,
                               MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": '"0000"'}]})
        self.assertEqual((err["Code"], status), ("InvalidPart", 400))
        done = self.s3.complete_multipart_upload(
            Bucket=b, Key="big", UploadId=uid,
            MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": p1["ETag"]},
                                       {"PartNumber": 2, "ETag": p2["CopyPartResult"]["ETag"]}]})
        md5s = hashlib.md5(hashlib.md5(first).digest() + hashlib.md5(b"0123456789").digest()).hexdigest()
        self.assertEqual(done["ETag"], f'"{md5s}-2"')
        got = self.s3.get_object(Bucket=b, Key="big")
        body = got["Body"].read()
        self.assertEqual((len(body), body[-10:], got["ContentType"], got["Metadata"]),
                         (5242890, b"0123456789", "video/x", {"m": "v"}))
        part2 = self.s3.get_object(Bucket=b, Key="big", PartNumber=2)
        self.assertEqual((part2["Body"].read(), part2["PartsCount"]), (b"0123456789", 2))
        self.assertNotIn("Uploads", self.s3.list_multipart_uploads(Bucket=b))
        err, status = error_of(self.s3.list_parts, Bucket=b, Key="big", UploadId=uid)
        self.assertEqual((err["Code"], status), ("NoSuchUpload", 404))

    def test_multipart_errors_and_abort(self):
        b = self.bucket("multipart-errors")
        uid = self.s3.create_multipart_upload(Bucket=b, Key="k")["UploadId"]
        small = [self.s3.upload_part(Bucket=b, Key="k", UploadId=uid, PartNumber=n, Body=b"x" * 1024)["ETag"]
                 for n in (1, 2)]
        err, status = error_of(self.s3.complete_multipart_upload, Bucket=b, Key="k", UploadId=uid,
                               MultipartUpload={"Parts": [{"PartNumber": n + 1, "ETag": e} for n, e in enumerate(small)]})
        self.assertEqual((err["Code"], status), ("EntityTooSmall", 400))
        err, status = error_of(self.s3.upload_part, Bucket=b, Key="k", UploadId=uid, PartNumber=10001, Body=b"x")
        self.assertEqual((err["Code"], status), ("InvalidArgument", 400))
        status, _, body = self.raw("POST", f"/{b}/k?uploadId={uid}", body=b"")
        self.assertEqual(status, 400)
        self.assertIn(b"MalformedXML", body)
        resp = self.s3.abort_multipart_upload(Bucket=b, Key="k", UploadId=uid)
        self.assertEqual(resp["ResponseMetadata"]["HTTPStatusCode"], 204)
        err, status = error_of(self.s3.upload_part, Bucket=b, Key="k", UploadId="bogus", PartNumber=1, Body=b"x")
        self.assertEqual((err["Code"], status), ("NoSuchUpload", 404))

    # --- presigned URLs and addressing ----------------------------------------------------

    def test_presigned_urls_both_signature_forms(self):
        b = self.bucket("presigned")
        for version in ("s3", "s3v4"):
            client = self.server.client("s3", s3={"addressing_style": "path"}, signature_version=version)
            put_url = client.generate_presigned_url("put_object", Params={"Bucket": b, "Key": f"up-{version}"})
            req = urllib.request.Request(put_url, data=b"uploaded " + version.encode(), method="PUT")
            with urllib.request.urlopen(req) as r:
                self.assertEqual(r.status, 200)
            get_url = client.generate_presigned_url("get_object", Params={"Bucket": b, "Key": f"up-{version}"})
            with urllib.request.urlopen(get_url) as r:
                self.assertEqual(r.read(), b"uploaded " + version.encode())
        # The older header signature reaches S3 too.
        status, _, body = self.server.request("GET", f"/{b}/up-s3", headers={"Authorization": "AWS test:c2lnbmF0dXJl"})
        self.assertEqual((status, body), (200, b"uploaded s3"))

    def test_virtual_host_addressing(self):
        b = self.bucket("virtual")
        self.s3.put_object(Bucket=b, Key="dir/k", Body=b"vh")
        status, _, body = self.raw("GET", "/dir/k", headers={"Host": f"{b}.s3.amazonaws.com:{self.server.port}"})
        self.assertEqual((status, body), (200, b"vh"))
        status, _, body = self.raw("GET", "/dir/k", headers={"Host": f"{b}.localhost:{self.server.port}"})
        self.assertEqual((status, body), (200, b"vh"))

    def test_aws_chunked_upload_with_trailer(self):
        b = self.bucket("chunked")
        body = b"5;chunk-signature=aa\r\nhello\r\n0;chunk-signature=bb\r\n\r\n"
        status, headers, _ = self.raw("PUT", f"/{b}/signed", body=body, headers={
            "x-amz-content-sha256": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "Content-Encoding": "aws-chunked",
            "x-amz-decoded-content-length": "5"})
        self.assertEqual(status, 200)
        got = self.s3.get_object(Bucket=b, Key="signed")
        self.assertEqual(got["Body"].read(), b"hello")
        self.assertNotIn("ContentEncoding", got)
        crc = base64.b64encode((0x352441C2).to_bytes(4, "big")).decode()  # crc32("abc")
        body = f"3\r\nabc\r\n0\r\nx-amz-checksum-crc32:{crc}\r\n\r\n".encode()
        status, headers, _ = self.raw("PUT", f"/{b}/trailer", body=body, headers={
            "x-amz-content-sha256": "STREAMING-UNSIGNED-PAYLOAD-TRAILER", "Content-Encoding": "aws-chunked",
            "x-amz-trailer": "x-amz-checksum-crc32"})
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("x-amz-checksum-crc32"), crc)
        status, _, err = self.raw("PUT", f"/{b}/broken", body=b"5\r\nhel", headers={
            "x-amz-content-sha256": "STREAMING-UNSIGNED-PAYLOAD-TRAILER"})
        self.assertEqual(status, 400)
        self.assertIn(b"IncompleteBody", err)


if __name__ == "__main__":
    unittest.main()
