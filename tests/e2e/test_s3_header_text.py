"""Header values S3 keeps and answers, with bytes outside ASCII, sent raw
(as the Ruby and Go SDKs send them, or as Python's http.client does) or
RFC 2047-encoded, through PutObject, CopyObject and CreateMultipartUpload:
each is kept and read back as S3 answers it, or refused; none is dropped."""
import unittest

from harness import ServerTestCase, raw_request

SIGNED = b"AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=x"

# (what travels in x-amz-meta-u, what HeadObject answers; None: refused).
METADATA = [
    ("ascii", b"plain text", "plain text"),
    ("raw UTF-8", "ÿ-ok".encode(), "=?UTF-8?B?w78tb2s=?="),
    ("raw UTF-8, three bytes", "日本".encode(), "=?UTF-8?B?5pel5pys?="),
    ("raw ISO-8859-1", b"\xff-ok", "=?UTF-8?B?w78tb2s=?="),
    ("RFC 2047 B", b"=?UTF-8?B?w78tb2s=?=", "=?UTF-8?B?w78tb2s=?="),
    ("RFC 2047 Q", b"=?UTF-8?Q?=C3=BF-ok?=", "=?UTF-8?Q?=C3=BF-ok?="),
    ("control byte", b"a\x01b", None),
]


class HeaderText(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = cls.server.client("s3", s3={"addressing_style": "path"})
        cls.s3.create_bucket(Bucket="text")
        cls.s3.put_object(Bucket="text", Key="source", Body=b"src")

    def send(self, method, target, fields, body=b""):
        """One request with raw header bytes: (status, headers, body)."""
        head = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n".encode() +
                b"Authorization: " + SIGNED + b"\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n")
        return raw_request(self.server.port, head, body)

    def put(self, key, fields):
        return self.send("PUT", f"/text/{key}", fields, b"data")[0]

    def copy(self, key, fields):
        return self.send("PUT", f"/text/{key}", [b"x-amz-copy-source: /text/source",
                                                 b"x-amz-metadata-directive: REPLACE"] + fields)[0]

    def multipart(self, key, fields):
        status, _, body = self.send("POST", f"/text/{key}?uploads", fields)
        if status != 200:
            return status
        uid = body.split(b"<UploadId>")[1].split(b"</UploadId>")[0].decode()
        etag = self.s3.upload_part(Bucket="text", Key=key, UploadId=uid, PartNumber=1, Body=b"part")["ETag"]
        self.s3.complete_multipart_upload(Bucket="text", Key=key, UploadId=uid,
                                          MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})
        return 200

    def test_metadata_values(self):
        writes = {"PutObject": self.put, "CopyObject": self.copy, "CreateMultipartUpload": self.multipart}
        for n, (case, sent, answered) in enumerate(METADATA):
            for op, write in writes.items():
                with self.subTest(case=case, operation=op):
                    key = f"m{n}-{op}"
                    status = write(key, [b"x-amz-meta-u: " + sent, b"x-amz-meta-a: plain"])
                    if answered is None:
                        self.assertEqual(status, 400)
                        self.assertNotIn(key, [o["Key"] for o in
                                               self.s3.list_objects_v2(Bucket="text").get("Contents", [])])
                        continue
                    self.assertEqual(status, 200)
                    head = self.s3.head_object(Bucket="text", Key=key)
                    self.assertEqual(head["Metadata"], {"u": answered, "a": "plain"})
                    got = self.s3.get_object(Bucket="text", Key=key)
                    self.assertEqual(got["Metadata"], {"u": answered, "a": "plain"})

    def test_other_kept_headers(self):
        # The answer headers S3 keeps come back as the UTF-8 they hold; tags
        # in x-amz-tagging are read as UTF-8.
        name = "ÿ-ok.txt".encode()
        fields = [b"Content-Disposition: attachment; filename=\"" + name + b"\"",
                  b"Content-Language: \xc3\xa9",
                  b"x-amz-website-redirect-location: /\xc3\xbf",
                  b"x-amz-tagging: t=%C3%BF&r=\xc3\xbf"]
        for op, write in (("PutObject", self.put), ("CopyObject", self.copy),
                          ("CreateMultipartUpload", self.multipart)):
            with self.subTest(operation=op):
                key = f"h-{op}"
                self.assertEqual(write(key, fields + [b"x-amz-tagging-directive: REPLACE"]), 200)
                status, headers, _ = self.send("GET", f"/text/{key}", [])
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-disposition"], 'attachment; filename="ÿ-ok.txt"')
                self.assertEqual(headers["content-language"], "é")
                self.assertEqual(headers["x-amz-website-redirect-location"], "/ÿ")
                tags = self.s3.get_object_tagging(Bucket="text", Key=key)["TagSet"]
                self.assertEqual(sorted((t["Key"], t["Value"]) for t in tags), [("r", "ÿ"), ("t", "ÿ")])
        # A tag whose escapes are no UTF-8 is refused, not repaired.
        status, _, body = self.send("PUT", "/text/bad-tag", [b"x-amz-tagging: t=%FF"], b"x")
        self.assertEqual(status, 400)
        self.assertIn(b"<Code>InvalidTag</Code>", body)


if __name__ == "__main__":
    unittest.main()
