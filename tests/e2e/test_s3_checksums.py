"""S3 verifies what a client asks it to verify: the checksums of PutObject,
UploadPart and CompleteMultipartUpload (headers and aws-chunked trailers,
full-object and composite), UploadPartCopy's source range, a completion
sent again, and the headers of a 304. Raw requests carry the wrong values;
boto3 and the aws CLI use their own checksum options."""
import base64
import hashlib
import os
import tempfile
import unittest
import zlib

from harness import ServerTestCase, aws_cli
from test_s3 import SIGNED, error_of
MIB = 1024 * 1024


def b64(raw):
    return base64.b64encode(raw).decode()


def crc32(data):
    return b64(zlib.crc32(data).to_bytes(4, "big"))


def _crc64nvme_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x9A6C9329AC4BC9B5 if c & 1 else c >> 1
        table.append(c)
    return table


CRC64NVME_TABLE = _crc64nvme_table()


def crc64nvme(data):
    """CRC-64/NVME (the reflected 0xAD93D23594C93659), a byte at a time."""
    c, table = (1 << 64) - 1, CRC64NVME_TABLE
    for byte in data:
        c = table[(c ^ byte) & 0xFF] ^ (c >> 8)
    return b64((c ^ ((1 << 64) - 1)).to_bytes(8, "big"))


def digest(name, data):
    return b64(hashlib.new(name, data).digest())


def code_and_message(body):
    text = body.decode()
    code = text.split("<Code>")[1].split("</Code>")[0]
    message = text.split("<Message>")[1].split("</Message>")[0]
    return code, message


class S3ChecksumTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = cls.server.client("s3", s3={"addressing_style": "path"})

    def raw(self, method, path, headers=None, body=None):
        return self.server.request(method, path, headers=dict({"Authorization": SIGNED}, **(headers or {})), body=body)

    def bucket(self, name):
        self.s3.create_bucket(Bucket=name)
        return name

    def chunked(self, path, data, trailer_name, trailer_value):
        """A PutObject or UploadPart as the SDKs send it by default: an
        aws-chunked body whose checksum comes as a trailer."""
        body = b"%x\r\n%s\r\n0\r\n%s:%s\r\n\r\n" % (len(data), data, trailer_name.encode(), trailer_value.encode())
        return self.raw("PUT", path, headers={
            "Content-Encoding": "aws-chunked",
            "x-amz-content-sha256": "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
            "x-amz-decoded-content-length": str(len(data)),
            "x-amz-trailer": trailer_name,
        }, body=body)

    # --- PutObject ------------------------------------------------------------------

    def test_put_object_verifies_every_algorithm(self):
        b = self.bucket("put-checksums")
        data = b"the bytes that arrived"
        other = b"other bytes than these"
        algorithms = {
            "crc32": (crc32, "CRC32"),
            "crc32c": (None, "CRC32C"),
            "crc64nvme": (crc64nvme, "CRC64NVME"),
            "sha1": (lambda d: digest("sha1", d), "SHA1"),
            "sha256": (lambda d: digest("sha256", d), "SHA256"),
        }
        for wire, (compute, name) in algorithms.items():
            with self.subTest(wire):
                if compute is None:  # CRC-32C of "123456789" is 0xE3069283
                    data_here, right = b"123456789", b64(bytes.fromhex("E3069283"))
                    wrong = b64(bytes.fromhex("E3069284"))
                else:
                    data_here, right, wrong = data, compute(data), compute(other)
                key = f"k-{wire}"
                status, _, body = self.raw("PUT", f"/{b}/{key}", headers={f"x-amz-checksum-{wire}": wrong},
                                           body=data_here)
                self.assertEqual(status, 400, body)
                self.assertEqual(code_and_message(body),
                                 ("BadDigest", f"The {name} you specified did not match the calculated checksum."))
                status, _, _ = self.raw("HEAD", f"/{b}/{key}")
                self.assertEqual(status, 404, "nothing is stored")
                # The same as a trailer of an aws-chunked body.
                status, _, body = self.chunked(f"/{b}/{key}", data_here, f"x-amz-checksum-{wire}", wrong)
                self.assertEqual((status, code_and_message(body)[0]), (400, "BadDigest"), body)
                status, headers, body = self.chunked(f"/{b}/{key}", data_here, f"x-amz-checksum-{wire}", right)
                self.assertEqual(status, 200, body)
                self.assertEqual(headers[f"x-amz-checksum-{wire}"], right)
                self.assertEqual(headers["x-amz-checksum-type"], "FULL_OBJECT")
                status, headers, _ = self.raw("HEAD", f"/{b}/{key}", headers={"x-amz-checksum-mode": "ENABLED"})
                self.assertEqual((status, headers[f"x-amz-checksum-{wire}"], headers["x-amz-checksum-type"]),
                                 (200, right, "FULL_OBJECT"))

    def test_put_object_refuses_what_it_cannot_verify(self):
        b = self.bucket("put-refusals")
        data = b"payload"
        cases = [
            ({"x-amz-checksum-crc32": crc32(data), "x-amz-checksum-sha1": digest("sha1", data)},
             "Expecting a single x-amz-checksum- header. Multiple checksum Types are not allowed."),
            ({"x-amz-checksum-crc64nvme": "AAAA"}, "Value for x-amz-checksum-crc64nvme header is invalid."),
            ({"x-amz-checksum-xxhash64": b64(b"\0" * 8)}, "Value for x-amz-checksum-xxhash64 header is invalid."),
            ({"x-amz-sdk-checksum-algorithm": "CRC32"},
             "x-amz-sdk-checksum-algorithm specified, but no corresponding x-amz-checksum-* or x-amz-trailer "
             "headers were found."),
            ({"x-amz-sdk-checksum-algorithm": "XXHASH128", "x-amz-checksum-crc32": crc32(data)},
             "Value for x-amz-sdk-checksum-algorithm header is invalid."),
            ({"x-amz-sdk-checksum-algorithm": "SHA1", "x-amz-checksum-crc32": crc32(data)},
             "Value for x-amz-sdk-checksum-algorithm header is invalid."),
        ]
        for headers, message in cases:
            with self.subTest(message):
                status, _, body = self.raw("PUT", f"/{b}/k", headers=headers, body=data)
                self.assertEqual((status, code_and_message(body)), (400, ("InvalidRequest", message)))
        status, _, _ = self.raw("HEAD", f"/{b}/k")
        self.assertEqual(status, 404)

    def test_boto3_checksum_options(self):
        b = self.bucket("boto-checksums")
        data = os.urandom(70000)
        for algorithm, member, expect in [("CRC32", "ChecksumCRC32", crc32(data)),
                                          ("SHA1", "ChecksumSHA1", digest("sha1", data)),
                                          ("SHA256", "ChecksumSHA256", digest("sha256", data))]:
            with self.subTest(algorithm):
                put = self.s3.put_object(Bucket=b, Key=algorithm, Body=data, ChecksumAlgorithm=algorithm)
                self.assertEqual((put[member], put["ChecksumType"]), (expect, "FULL_OBJECT"))
                # botocore validates the body against the checksum it is given.
                got = self.s3.get_object(Bucket=b, Key=algorithm, ChecksumMode="ENABLED")
                self.assertEqual(got["Body"].read(), data)
                self.assertEqual((got[member], got["ChecksumType"]), (expect, "FULL_OBJECT"))
                attrs = self.s3.get_object_attributes(Bucket=b, Key=algorithm, ObjectAttributes=["Checksum"])
                self.assertEqual(attrs["Checksum"], {member: expect, "ChecksumType": "FULL_OBJECT"})
        wrong = crc32(b"something else")
        err, status = error_of(self.s3.put_object, Bucket=b, Key="wrong", Body=data, ChecksumCRC32=wrong)
        self.assertEqual((err["Code"], err["Message"], status),
                         ("BadDigest", "The CRC32 you specified did not match the calculated checksum.", 400))

    def test_copy_object_keeps_or_computes_the_checksum(self):
        b = self.bucket("copy-checksums")
        data = os.urandom(100000)
        self.s3.put_object(Bucket=b, Key="src", Body=data, ChecksumAlgorithm="CRC32")
        kept = self.s3.copy_object(Bucket=b, Key="kept", CopySource={"Bucket": b, "Key": "src"})
        self.assertEqual((kept["CopyObjectResult"]["ChecksumCRC32"], kept["CopyObjectResult"]["ChecksumType"]),
                         (crc32(data), "FULL_OBJECT"))
        made = self.s3.copy_object(Bucket=b, Key="made", CopySource={"Bucket": b, "Key": "src"},
                                   ChecksumAlgorithm="SHA256")
        self.assertEqual(made["CopyObjectResult"]["ChecksumSHA256"], digest("sha256", data))
        head = self.s3.head_object(Bucket=b, Key="made", ChecksumMode="ENABLED")
        self.assertEqual((head["ChecksumSHA256"], head.get("ChecksumCRC32")), (digest("sha256", data), None))
        status, _, body = self.raw("PUT", f"/{b}/never", headers={"x-amz-copy-source": f"/{b}/src",
                                                                  "x-amz-checksum-algorithm": "XXHASH64"})
        self.assertEqual((status, code_and_message(body)),
                         (400, ("InvalidRequest", "Value for x-amz-checksum-algorithm header is invalid.")))

    # --- Multipart uploads ------------------------------------------------------------

    def parts(self):
        return [os.urandom(5 * MIB), os.urandom(1000)]

    def test_composite_checksum_of_part_checksums(self):
        b = self.bucket("composite")
        p1, p2 = self.parts()
        up = self.s3.create_multipart_upload(Bucket=b, Key="k", ChecksumAlgorithm="SHA256")
        self.assertEqual((up["ChecksumAlgorithm"], up["ChecksumType"]), ("SHA256", "COMPOSITE"))
        uid = up["UploadId"]
        listed = []
        for n, data in ((1, p1), (2, p2)):
            r = self.s3.upload_part(Bucket=b, Key="k", UploadId=uid, PartNumber=n, Body=data,
                                    ChecksumAlgorithm="SHA256")
            self.assertEqual(r["ChecksumSHA256"], digest("sha256", data))
            listed.append({"PartNumber": n, "ETag": r["ETag"], "ChecksumSHA256": r["ChecksumSHA256"]})
        # A part of another algorithm than the upload's is refused.
        err, status = error_of(self.s3.upload_part, Bucket=b, Key="k", UploadId=uid, PartNumber=3, Body=b"x",
                               ChecksumAlgorithm="CRC32")
        self.assertEqual((err["Code"], err["Message"], status),
                         ("InvalidRequest",
                          "Checksum Type mismatch occurred, expected checksum Type: sha256, actual checksum Type: "
                          "crc32", 400))
        parts_listed = self.s3.list_parts(Bucket=b, Key="k", UploadId=uid)
        self.assertEqual([p["ChecksumSHA256"] for p in parts_listed["Parts"]], [x["ChecksumSHA256"] for x in listed])
        self.assertEqual((parts_listed["ChecksumAlgorithm"], parts_listed["ChecksumType"]), ("SHA256", "COMPOSITE"))
        expect = digest("sha256", hashlib.sha256(p1).digest() + hashlib.sha256(p2).digest()) + "-2"

        err, status = error_of(self.s3.complete_multipart_upload, Bucket=b, Key="k", UploadId=uid,
                               MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": listed[0]["ETag"]}, listed[1]]})
        self.assertEqual((err["Code"], status), ("InvalidRequest", 400))
        self.assertEqual(err["Message"], "The upload was created using a sha256 checksum. The complete request must "
                                         "include the checksum for each part. It was missing for part 1 in the "
                                         "request.")
        wrong_part = dict(listed[0], ChecksumSHA256=digest("sha256", b"no"))
        err, status = error_of(self.s3.complete_multipart_upload, Bucket=b, Key="k", UploadId=uid,
                               MultipartUpload={"Parts": [wrong_part, listed[1]]})
        self.assertEqual((err["Code"], status), ("InvalidPart", 400))
        err, status = error_of(self.s3.complete_multipart_upload, Bucket=b, Key="k", UploadId=uid,
                               MultipartUpload={"Parts": listed}, ChecksumSHA256=digest("sha256", b"wrong") + "-2")
        self.assertEqual((err["Code"], err["Message"], status),
                         ("BadDigest", "The SHA256 you specified did not match the calculated checksum.", 400))

        done = self.s3.complete_multipart_upload(Bucket=b, Key="k", UploadId=uid, MultipartUpload={"Parts": listed},
                                                 ChecksumSHA256=expect)
        self.assertEqual((done["ChecksumSHA256"], done["ChecksumType"]), (expect, "COMPOSITE"))
        head = self.s3.head_object(Bucket=b, Key="k", ChecksumMode="ENABLED")
        self.assertEqual((head["ChecksumSHA256"], head["ChecksumType"]), (expect, "COMPOSITE"))
        # botocore leaves a composite checksum unverified and the body whole.
        got = self.s3.get_object(Bucket=b, Key="k", ChecksumMode="ENABLED")
        self.assertEqual(got["Body"].read(), p1 + p2)

    def test_full_object_crc32_and_crc64nvme(self):
        b = self.bucket("full-object")
        p1, p2 = self.parts()
        whole = p1 + p2
        for algorithm, member, compute in (("CRC32", "ChecksumCRC32", crc32),
                                           ("CRC64NVME", "ChecksumCRC64NVME", crc64nvme)):
            with self.subTest(algorithm):
                key = f"k-{algorithm}"
                up = self.s3.create_multipart_upload(Bucket=b, Key=key, ChecksumAlgorithm=algorithm,
                                                     ChecksumType="FULL_OBJECT")
                self.assertEqual(up["ChecksumType"], "FULL_OBJECT")
                uid = up["UploadId"]
                listed = []
                for n, data in ((1, p1), (2, p2)):
                    # Sent without a checksum: a FULL_OBJECT upload computes the part's own.
                    status, headers, body = self.raw("PUT", f"/{b}/{key}?partNumber={n}&uploadId={uid}", body=data)
                    self.assertEqual(status, 200, body)
                    self.assertEqual(headers[f"x-amz-checksum-{algorithm.lower()}"], compute(data))
                    listed.append({"PartNumber": n, "ETag": headers["etag"]})
                # The checksum of the parts' checksums is not the full object's.
                err, status = error_of(self.s3.complete_multipart_upload, Bucket=b, Key=key, UploadId=uid,
                                       MultipartUpload={"Parts": listed}, ChecksumType="FULL_OBJECT",
                                       **{member: compute(p1 + b"x")})
                self.assertEqual((err["Code"], err["Message"], status),
                                 ("BadDigest",
                                  f"The {algorithm} you specified did not match the calculated checksum.", 400))
                err, status = error_of(self.s3.complete_multipart_upload, Bucket=b, Key=key, UploadId=uid,
                                       MultipartUpload={"Parts": listed}, ChecksumType="COMPOSITE")
                self.assertEqual((err["Code"], status), ("InvalidRequest", 400))
                done = self.s3.complete_multipart_upload(Bucket=b, Key=key, UploadId=uid, ChecksumType="FULL_OBJECT",
                                                         MultipartUpload={"Parts": listed}, **{member: compute(whole)})
                self.assertEqual((done[member], done["ChecksumType"]), (compute(whole), "FULL_OBJECT"))
                status, headers, _ = self.raw("HEAD", f"/{b}/{key}", headers={"x-amz-checksum-mode": "ENABLED"})
                self.assertEqual((headers[f"x-amz-checksum-{algorithm.lower()}"], headers["x-amz-checksum-type"]),
                                 (compute(whole), "FULL_OBJECT"))
        # A full-object CRC32 that botocore checks against the body on the way back.
        got = self.s3.get_object(Bucket=b, Key="k-CRC32", ChecksumMode="ENABLED")
        self.assertEqual(got["Body"].read(), whole)

    def test_create_refuses_types_an_algorithm_cannot_have(self):
        b = self.bucket("create-types")
        cases = [({"ChecksumAlgorithm": "SHA256", "ChecksumType": "FULL_OBJECT"},
                  "The FULL_OBJECT checksum type cannot be used with the sha256 checksum algorithm."),
                 ({"ChecksumAlgorithm": "CRC64NVME", "ChecksumType": "COMPOSITE"},
                  "The COMPOSITE checksum type cannot be used with the crc64nvme checksum algorithm."),
                 ({"ChecksumType": "FULL_OBJECT"},
                  "The x-amz-checksum-type header can only be used with the x-amz-checksum-algorithm header.")]
        for args, message in cases:
            with self.subTest(message):
                err, status = error_of(self.s3.create_multipart_upload, Bucket=b, Key="k", **args)
                self.assertEqual((err["Code"], err["Message"], status), ("InvalidRequest", message, 400))
        status, _, body = self.raw("POST", f"/{b}/k?uploads", headers={"x-amz-checksum-algorithm": "XXHASH3"})
        self.assertEqual((status, code_and_message(body)),
                         (400, ("InvalidRequest", "Value for x-amz-checksum-algorithm header is invalid.")))
        self.assertEqual(self.s3.list_multipart_uploads(Bucket=b).get("Uploads", []), [])

    def test_upload_part_trailer_checked(self):
        b = self.bucket("part-trailers")
        uid = self.s3.create_multipart_upload(Bucket=b, Key="k", ChecksumAlgorithm="CRC32")["UploadId"]
        data = b"part bytes"
        status, _, body = self.chunked(f"/{b}/k?partNumber=1&uploadId={uid}", data, "x-amz-checksum-crc32",
                                       crc32(b"other"))
        self.assertEqual((status, code_and_message(body)[0]), (400, "BadDigest"))
        status, headers, _ = self.chunked(f"/{b}/k?partNumber=1&uploadId={uid}", data, "x-amz-checksum-crc32",
                                          crc32(data))
        self.assertEqual((status, headers["x-amz-checksum-crc32"]), (200, crc32(data)))
        # A COMPOSITE upload's part comes with its checksum.
        status, _, body = self.raw("PUT", f"/{b}/k?partNumber=2&uploadId={uid}", body=data)
        self.assertEqual((status, code_and_message(body)),
                         (400, ("InvalidRequest", "Checksum Type mismatch occurred, expected checksum Type: crc32, "
                                                  "actual checksum Type: null")))

    # --- UploadPartCopy ranges ------------------------------------------------------------

    def test_upload_part_copy_range_as_s3_reads_it(self):
        b = self.bucket("copy-ranges")
        self.s3.put_object(Bucket=b, Key="src", Body=bytes(range(100)))
        uid = self.s3.create_multipart_upload(Bucket=b, Key="dst")["UploadId"]
        form = ("The x-amz-copy-source-range value must be of the form bytes=first-last where first and last are "
                "the zero-based offsets of the first and last bytes to copy")
        for header, message in [("bytes=0-200", "Range specified is not valid for source object of size: 100"),
                                ("bytes=0-100", "Range specified is not valid for source object of size: 100"),
                                ("0-50", form), ("bytes=10-", form), ("bytes=-10", form)]:
            with self.subTest(header):
                status, _, body = self.raw("PUT", f"/{b}/dst?partNumber=1&uploadId={uid}",
                                           headers={"x-amz-copy-source": f"/{b}/src",
                                                    "x-amz-copy-source-range": header})
                self.assertEqual((status, code_and_message(body)), (400, ("InvalidArgument", message)))
        copied = self.s3.upload_part_copy(Bucket=b, Key="dst", UploadId=uid, PartNumber=1,
                                          CopySource={"Bucket": b, "Key": "src"}, CopySourceRange="bytes=0-99")
        self.assertEqual(copied["CopyPartResult"]["ETag"], '"%s"' % hashlib.md5(bytes(range(100))).hexdigest())

    def test_upload_part_copy_takes_its_uploads_checksum(self):
        b = self.bucket("copy-checksum")
        self.s3.put_object(Bucket=b, Key="src", Body=bytes(range(100)))
        uid = self.s3.create_multipart_upload(Bucket=b, Key="dst", ChecksumAlgorithm="SHA1")["UploadId"]
        copied = self.s3.upload_part_copy(Bucket=b, Key="dst", UploadId=uid, PartNumber=1,
                                          CopySource={"Bucket": b, "Key": "src"}, CopySourceRange="bytes=10-19")
        self.assertEqual(copied["CopyPartResult"]["ChecksumSHA1"], digest("sha1", bytes(range(10, 20))))

    # --- A completion sent again ----------------------------------------------------------

    def test_completion_sent_again_answers_as_the_first(self):
        b = self.bucket("retried")
        self.s3.put_bucket_versioning(Bucket=b, VersioningConfiguration={"Status": "Enabled"})
        uid = self.s3.create_multipart_upload(Bucket=b, Key="k", ChecksumAlgorithm="CRC32")["UploadId"]
        part = self.s3.upload_part(Bucket=b, Key="k", UploadId=uid, PartNumber=1, Body=b"only part",
                                   ChecksumAlgorithm="CRC32")
        listed = [{"PartNumber": 1, "ETag": part["ETag"], "ChecksumCRC32": part["ChecksumCRC32"]}]
        first = self.s3.complete_multipart_upload(Bucket=b, Key="k", UploadId=uid, MultipartUpload={"Parts": listed})
        self.s3.put_object(Bucket=b, Key="k", Body=b"a later version")
        for _ in range(2):
            again = self.s3.complete_multipart_upload(Bucket=b, Key="k", UploadId=uid,
                                                      MultipartUpload={"Parts": listed})
            for member in ("ETag", "VersionId", "Location", "Bucket", "Key", "ChecksumCRC32", "ChecksumType"):
                self.assertEqual(again.get(member), first.get(member), member)
        # Under another key, or after an abort of nothing, the upload is unknown.
        err, status = error_of(self.s3.complete_multipart_upload, Bucket=b, Key="other", UploadId=uid,
                               MultipartUpload={"Parts": listed})
        self.assertEqual((err["Code"], status), ("NoSuchUpload", 404))
        err, status = error_of(self.s3.complete_multipart_upload, Bucket=b, Key="k", UploadId="0" * 32,
                               MultipartUpload={"Parts": listed})
        self.assertEqual((err["Code"], status), ("NoSuchUpload", 404))
        err, status = error_of(self.s3.list_parts, Bucket=b, Key="k", UploadId=uid)
        self.assertEqual((err["Code"], status), ("NoSuchUpload", 404))

    # --- 304 ------------------------------------------------------------------------------

    def test_not_modified_carries_what_rfc_9110_asks(self):
        b = self.bucket("not-modified")
        put = self.s3.put_object(Bucket=b, Key="k", Body=b"cached", CacheControl="max-age=60",
                                 Expires="Thu, 01 Jan 2037 00:00:00 GMT")
        status, headers, _ = self.raw("GET", f"/{b}/k")
        last_modified = headers["last-modified"]
        for condition in ({"If-None-Match": put["ETag"]}, {"If-Modified-Since": last_modified}):
            with self.subTest(condition):
                for method in ("GET", "HEAD"):
                    status, headers, body = self.raw(method, f"/{b}/k", headers=condition)
                    self.assertEqual((status, body), (304, b""))
                    self.assertEqual(headers["etag"], put["ETag"])
                    self.assertEqual(headers["last-modified"], last_modified)
                    self.assertEqual(headers["cache-control"], "max-age=60")
                    self.assertEqual(headers["expires"], "Thu, 01 Jan 2037 00:00:00 GMT")
                    self.assertTrue(headers["date"].endswith(" GMT"), headers)
                    self.assertNotIn("content-type", headers)
        # A 200 to the same request would carry its overrides: so does the 304.
        status, headers, _ = self.raw("GET", f"/{b}/k?response-cache-control=no-store",
                                      headers={"If-None-Match": put["ETag"]})
        self.assertEqual((status, headers["cache-control"]), (304, "no-store"))

    # --- The aws CLI ------------------------------------------------------------------------

    def test_cli_copy_with_crc32_read_back_verified(self):
        b = self.bucket("cli-checksums")
        with tempfile.TemporaryDirectory() as tmp:
            src, back = os.path.join(tmp, "src.bin"), os.path.join(tmp, "back.bin")
            data = os.urandom(20 * MIB)
            with open(src, "wb") as f:
                f.write(data)
            up = aws_cli(self.server.endpoint, "s3", "cp", src, f"s3://{b}/big.bin", "--checksum-algorithm", "CRC32")
            self.assertEqual(up.returncode, 0, up.stderr)
            head = self.s3.head_object(Bucket=b, Key="big.bin", ChecksumMode="ENABLED")
            self.assertIn("ChecksumCRC32", head)
            self.assertIn(head["ChecksumType"], ("COMPOSITE", "FULL_OBJECT"))
            if head["ChecksumType"] == "FULL_OBJECT":
                self.assertEqual(head["ChecksumCRC32"], crc32(data))
            else:
                self.assertTrue(head["ChecksumCRC32"].endswith("-%d" % head["PartsCount"]), head)
            down = aws_cli(self.server.endpoint, "s3", "cp", f"s3://{b}/big.bin", back, "--checksum-mode", "ENABLED")
            self.assertEqual(down.returncode, 0, down.stderr)
            with open(back, "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())


if __name__ == "__main__":
    unittest.main()
