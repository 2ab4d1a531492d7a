"""S3 writes that carry preconditions, through boto3: CompleteMultipartUpload
and CopyObject with If-Match and If-None-Match, conditional deletes and an
abort bound to its upload's start, each against the real server."""
import unittest

from harness import ServerTestCase
from test_s3_config import error_of

PART = 5 * 1024 * 1024


class ConditionalWrites(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = cls.server.client("s3", s3={"addressing_style": "path"})
        cls.s3.create_bucket(Bucket="cond")

    def body(self, key):
        return self.s3.get_object(Bucket="cond", Key=key)["Body"].read()

    def upload(self, key, parts=(b"a" * PART, b"tail")):
        """An open multipart upload of `parts`: (upload id, part list)."""
        uid = self.s3.create_multipart_upload(Bucket="cond", Key=key)["UploadId"]
        done = []
        for n, data in enumerate(parts, 1):
            etag = self.s3.upload_part(Bucket="cond", Key=key, UploadId=uid, PartNumber=n, Body=data)["ETag"]
            done.append({"PartNumber": n, "ETag": etag})
        return uid, {"Parts": done}

    def complete(self, key, uid, parts, **conditions):
        return self.s3.complete_multipart_upload(Bucket="cond", Key=key, UploadId=uid, MultipartUpload=parts,
                                                 **conditions)

    def test_completion_with_if_none_match(self):
        self.s3.put_object(Bucket="cond", Key="mp-taken", Body=b"old")
        uid, parts = self.upload("mp-taken")
        self.assertEqual(error_of(self.complete, key="mp-taken", uid=uid, parts=parts, IfNoneMatch="*"),
                         ("PreconditionFailed", 412))
        self.assertEqual(self.body("mp-taken"), b"old")
        # The upload stays open: its parts are still listed, and it completes
        # once the condition is dropped.
        self.assertEqual(len(self.s3.list_parts(Bucket="cond", Key="mp-taken", UploadId=uid)["Parts"]), 2)
        self.complete("mp-taken", uid, parts)
        self.assertEqual(self.body("mp-taken"), b"a" * PART + b"tail")

        uid, parts = self.upload("mp-free")
        out = self.complete("mp-free", uid, parts, IfNoneMatch="*")
        self.assertTrue(out["ETag"].endswith('-2"'), out["ETag"])
        self.assertEqual(self.body("mp-free"), b"a" * PART + b"tail")

    def test_completion_with_if_match(self):
        etag = self.s3.put_object(Bucket="cond", Key="mp-match", Body=b"old")["ETag"]
        uid, parts = self.upload("mp-match")
        self.assertEqual(error_of(self.complete, key="mp-match", uid=uid, parts=parts, IfMatch='"0123"'),
                         ("PreconditionFailed", 412))
        self.assertEqual(self.body("mp-match"), b"old")
        self.complete("mp-match", uid, parts, IfMatch=etag)
        self.assertEqual(self.body("mp-match"), b"a" * PART + b"tail")
        # No object to match: the answer PutObject gives.
        uid, parts = self.upload("mp-absent", parts=(b"one",))
        self.assertEqual(error_of(self.complete, key="mp-absent", uid=uid, parts=parts, IfMatch=etag),
                         ("NoSuchKey", 404))
        self.assertEqual(error_of(self.s3.put_object, Bucket="cond", Key="mp-absent", Body=b"x", IfMatch=etag),
                         ("NoSuchKey", 404))
        self.s3.abort_multipart_upload(Bucket="cond", Key="mp-absent", UploadId=uid)

    def test_copy_destination_conditions(self):
        self.s3.put_object(Bucket="cond", Key="src", Body=b"source")
        dest = self.s3.put_object(Bucket="cond", Key="dst", Body=b"old")["ETag"]
        copy = dict(Bucket="cond", Key="dst", CopySource="cond/src")
        self.assertEqual(error_of(self.s3.copy_object, IfNoneMatch="*", **copy), ("PreconditionFailed", 412))
        self.assertEqual(error_of(self.s3.copy_object, IfMatch='"0123"', **copy), ("PreconditionFailed", 412))
        # The source's own conditions still answer for the source.
        self.assertEqual(error_of(self.s3.copy_object, CopySourceIfMatch=dest, **copy), ("PreconditionFailed", 412))
        self.assertEqual(self.body("dst"), b"old")
        self.s3.copy_object(IfMatch=dest, **copy)
        self.assertEqual(self.body("dst"), b"source")
        self.s3.copy_object(Bucket="cond", Key="dst-new", CopySource="cond/src", IfNoneMatch="*")
        self.assertEqual(self.body("dst-new"), b"source")

    def test_conditional_deletes(self):
        etag = self.s3.put_object(Bucket="cond", Key="del", Body=b"keep")["ETag"]
        self.assertEqual(error_of(self.s3.delete_object, Bucket="cond", Key="del", IfMatch='"0123"'),
                         ("PreconditionFailed", 412))
        self.assertEqual(error_of(self.s3.delete_object, Bucket="cond", Key="del", IfMatchSize=5),
                         ("PreconditionFailed", 412))
        self.assertEqual(self.body("del"), b"keep")
        self.s3.delete_object(Bucket="cond", Key="del", IfMatch=etag, IfMatchSize=4)
        self.assertEqual(error_of(self.s3.head_object, Bucket="cond", Key="del"), ("404", 404))
        self.assertEqual(error_of(self.s3.delete_object, Bucket="cond", Key="del", IfMatch="*"), ("NoSuchKey", 404))
        # Without If-Match a size alone lets the delete of nothing pass.
        self.s3.delete_object(Bucket="cond", Key="del", IfMatchSize=4)

        kept = self.s3.put_object(Bucket="cond", Key="many-1", Body=b"1")["ETag"]
        self.s3.put_object(Bucket="cond", Key="many-2", Body=b"2")
        out = self.s3.delete_objects(Bucket="cond", Delete={"Objects": [
            {"Key": "many-1", "ETag": '"0123"'}, {"Key": "many-2"}]})
        self.assertEqual([d["Key"] for d in out["Deleted"]], ["many-2"])
        self.assertEqual([(e["Key"], e["Code"]) for e in out["Errors"]], [("many-1", "PreconditionFailed")])
        self.assertEqual(self.body("many-1"), b"1")
        out = self.s3.delete_objects(Bucket="cond", Delete={"Objects": [{"Key": "many-1", "ETag": kept}],
                                                            "Quiet": True})
        self.assertNotIn("Errors", out)
        self.assertEqual(error_of(self.s3.head_object, Bucket="cond", Key="many-1"), ("404", 404))

    def test_abort_bound_to_its_start(self):
        uid = self.s3.create_multipart_upload(Bucket="cond", Key="ab")["UploadId"]
        started = next(u["Initiated"] for u in self.s3.list_multipart_uploads(Bucket="cond")["Uploads"]
                       if u["UploadId"] == uid)
        other = started.replace(year=started.year - 1)
        self.assertEqual(error_of(self.s3.abort_multipart_upload, Bucket="cond", Key="ab", UploadId=uid,
                                  IfMatchInitiatedTime=other), ("PreconditionFailed", 412))
        self.s3.list_parts(Bucket="cond", Key="ab", UploadId=uid)
        self.s3.abort_multipart_upload(Bucket="cond", Key="ab", UploadId=uid, IfMatchInitiatedTime=started)
        self.assertEqual(error_of(self.s3.list_parts, Bucket="cond", Key="ab", UploadId=uid), ("NoSuchUpload", 404))
        # With the condition, an upload that is gone is no error.
        self.s3.abort_multipart_upload(Bucket="cond", Key="ab", UploadId=uid, IfMatchInitiatedTime=started)


if __name__ == "__main__":
    unittest.main()
