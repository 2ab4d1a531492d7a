"""S3 keys that XML 1.0 cannot hold, in answers asked without
encoding-type=url, and request bodies read as an XML parser reads them.

The object listings (ListObjects, ListObjectsV2, ListObjectVersions) write a
character XML 1.0 cannot hold (a control character other than tab, line
feed and carriage return, U+FFFE, U+FFFF) in a key, prefix, delimiter or
marker as AWS does, as a hexadecimal character reference, so that a reader
that takes such references (the SDKs') reads back the key; a strict XML
reader refuses the document, as it does AWS's, and asks with
encoding-type=url, as boto3 always does. Every other answer (multipart
answers, the upload listing, error documents, a message that quotes a
header) writes U+FFFD, so that boto3 and the aws CLI, whose reader is
strict, can use such a key for everything they could before: a multipart
upload, and a NoSuchKey that keeps its code. v1 ListObjects and
ListObjectVersions followed by their markers give each key once at every
page size; rclone, which lists without encoding-type=url, syncs such names
up and down with nothing left to do. A comment or processing instruction
stands inside an element's text; a body of another document, or one that is
not well-formed, is refused with MalformedXML and nothing stored changes.
SelectObjectContent answers 501 as every operation velk does not do."""
import base64
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from boto3.s3.transfer import TransferConfig
from botocore.exceptions import ClientError

from harness import ServerTestCase, aws_cli, raw_request

# Every kind of character a key may hold that XML 1.0 cannot, beside its
# readable neighbours; U+FFFD sorts just before U+FFFE, so a listing that
# wrote U+FFFD for U+FFFE would send a marker back that lists it again.
KEYS = sorted([
    "a\x01", "a\x02", "a\x07bell", "a\x1b[0m", "a\x1f", "a\x00nul", "a\tb", "a\nb", "a\rb",
    "k\ufffd", "k\ufffe", "k\uffff", "k\ufffe\x01", "plain", "dir\x01/x", "dir\x01/y", "z\u00e9\x7f",
], key=lambda k: k.encode())

# A private-use stand-in for a reference XML cannot hold, so that expat can
# read the rest of the document; given back as the character afterwards.
_REF = re.compile(r"&#(x[0-9A-Fa-f]+|[0-9]+);")
_MARK = re.compile("\ue000([0-9a-f]+)\ue001")


def _xml_char(c):
    return c in (0x9, 0xA, 0xD) or 0x20 <= c <= 0xD7FF or 0xE000 <= c <= 0xFFFD or 0x10000 <= c <= 0x10FFFF


def lenient(body):
    """The document as the SDKs read it: a character reference to what XML
    cannot hold gives that character. Returns the root element."""
    def stand_in(m):
        ref = m.group(1)
        c = int(ref[1:], 16) if ref.startswith("x") else int(ref)
        return m.group(0) if _xml_char(c) else f"\ue000{c:x}\ue001"
    root = ET.fromstring(_REF.sub(stand_in, body.decode()))
    for e in root.iter():
        if e.text:
            e.text = _MARK.sub(lambda m: chr(int(m.group(1), 16)), e.text)
    return root


def local(tag):
    return tag.rsplit("}", 1)[-1]


def texts(root, name):
    return [e.text or "" for e in root.iter() if local(e.tag) == name]


def first(root, name):
    """The text of the first element so named: a child of the root, else
    any."""
    for e in root:
        if local(e.tag) == name:
            return e.text or ""
    found = texts(root, name)
    return found[0] if found else None


def prefixes(root):
    return [e.text or "" for p in root if local(p.tag) == "CommonPrefixes" for e in p]


def quoted(text):
    return urllib.parse.quote(text, safe="").encode()


class KeysInXml(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = cls.server.client("s3", s3={"addressing_style": "path"})
        cls.s3.create_bucket(Bucket="keys")
        for key in KEYS:
            cls.s3.put_object(Bucket="keys", Key=key, Body=key.encode())

    def raw(self, method, target, fields=(), body=b""):
        head = (method.encode() + b" " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                b"Content-Length: " + str(len(body)).encode() + b"\r\n"
                b"authorization: AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/s3/aws4_request, "
                b"SignedHeaders=host, Signature=x\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n")
        return raw_request(self.server.port, head, body)

    def get(self, target):
        status, _, body = self.raw("GET", target)
        self.assertEqual(status, 200, body)
        return body

    # --- answers ---------------------------------------------------------------------------

    def test_listings_write_keys_as_character_references(self):
        for query in [b"", b"?list-type=2", b"?versions"]:
            with self.subTest(query=query):
                body = self.get(b"/keys" + query)
                self.assertFalse([c for c in body if c < 0x20 and c not in (0x09, 0x0A)], body)
                for ref in [b"a&#x1;", b"a&#x0;nul", b"a&#x7;bell", b"a&#x1B;[0m", b"k&#xFFFE;", b"k&#xFFFF;",
                            b"a&#13;b", b"a\tb", b"a\nb"]:
                    self.assertIn(b"<Key>" + ref, body)
                self.assertNotIn("\ufffe".encode(), body)
                self.assertEqual(sorted(texts(lenient(body), "Key"), key=str.encode), KEYS)
                # A strict reader refuses the document, as it refuses AWS's.
                with self.assertRaises(ET.ParseError):
                    ET.fromstring(body)
        # With encoding-type=url the same keys are percent-encoded, and the
        # document is XML 1.0 for any reader.
        for query in [b"?encoding-type=url", b"?list-type=2&encoding-type=url", b"?versions&encoding-type=url"]:
            with self.subTest(query=query):
                root = ET.fromstring(self.get(b"/keys" + query))
                keys = [urllib.parse.unquote(k) for k in texts(root, "Key")]
                self.assertEqual(sorted(keys, key=str.encode), KEYS)
        # boto3 asks with encoding-type=url: every key exactly.
        listed = [o["Key"] for o in self.s3.list_objects_v2(Bucket="keys")["Contents"]]
        self.assertEqual(listed, KEYS)

    def test_prefixes_delimiters_and_markers_are_written_as_sent(self):
        root = lenient(self.get(b"/keys?list-type=2&prefix=dir%01&delimiter=%2F&start-after=a%01"))
        self.assertEqual(first(root, "Prefix"), "dir\x01")
        self.assertEqual(first(root, "Delimiter"), "/")
        self.assertEqual(first(root, "StartAfter"), "a\x01")
        self.assertEqual(prefixes(root), ["dir\x01/"])
        root = lenient(self.get(b"/keys?delimiter=%01&marker=a%1F&max-keys=1"))
        self.assertEqual(first(root, "Delimiter"), "\x01")
        self.assertEqual(first(root, "Marker"), "a\x1f")
        self.assertEqual(prefixes(root), ["dir\x01"])
        self.assertEqual(first(root, "NextMarker"), "dir\x01")
        root = lenient(self.get(b"/keys?versions&key-marker=k%EF%BF%BD&max-keys=1"))
        self.assertEqual(first(root, "KeyMarker"), "k\ufffd")
        self.assertEqual(first(root, "NextKeyMarker"), "k\ufffe")

    def test_other_answers_keep_u_fffd(self):
        """Every answer but the object listings (multipart answers, the
        upload listing and its common prefixes, error documents) writes
        U+FFFD for what XML cannot hold: boto3 and the aws CLI read them with
        expat, which refuses a character reference to such a character, and
        never ask them url-encoded."""
        key = "mp\x01\ufffe"
        status, _, body = self.raw("POST", b"/keys/" + quoted(key) + b"?uploads")
        self.assertEqual(status, 200, body)
        self.assertIn("<Key>mp\ufffd\ufffd</Key>".encode(), body)
        upload = first(ET.fromstring(body), "UploadId")
        root = ET.fromstring(self.get(b"/keys?uploads&prefix=mp%01"))
        self.assertEqual((first(root, "Prefix"), texts(root, "Key")), ("mp\ufffd", ["mp\ufffd\ufffd"]))
        # The common prefixes of the upload listing are those of the object
        # listings' shape, written as this answer writes.
        root = ET.fromstring(self.get(b"/keys?uploads&delimiter=%EF%BF%BE"))
        self.assertEqual((first(root, "Delimiter"), prefixes(root)), ("\ufffd", ["mp\ufffd\ufffd"]))
        root = ET.fromstring(self.get(b"/keys?uploads&prefix=mp%01&encoding-type=url"))
        self.assertEqual([urllib.parse.unquote(k) for k in texts(root, "Key")], [key])
        root = ET.fromstring(self.get(b"/keys/" + quoted(key) + b"?uploadId=" + upload.encode()))
        self.assertEqual(first(root, "Key"), "mp\ufffd\ufffd")
        self.s3.abort_multipart_upload(Bucket="keys", Key=key, UploadId=upload)
        # An error document names the key it is about, as its message does,
        # in text every reader reads.
        status, _, body = self.raw("GET", b"/keys/missing" + quoted("\x01\uffff"))
        self.assertEqual(status, 404, body)
        self.assertNotIn(b"&#x", body)
        root = ET.fromstring(body)
        self.assertEqual(first(root, "Code"), "NoSuchKey")
        self.assertEqual(first(root, "Key"), "missing\ufffd\ufffd")
        # A message quoting a header keeps U+FFFD too.
        status, _, body = self.raw("GET", b"/keys/plain", [b"if-modified-since: caf\xc3\xa9\xff"])
        self.assertEqual(status, 400, body)
        self.assertIn("\ufffd", first(ET.fromstring(body), "Message"))

    def test_v1_markers_give_each_key_once(self):
        """ListObjects and ListObjectVersions without encoding-type=url,
        followed by the markers they give, read as the SDKs read them."""
        for max_keys in [1, 2, 5, 1000]:
            with self.subTest(operation="ListObjects", max_keys=max_keys):
                seen, marker = [], None
                for _ in range(len(KEYS) + 2):
                    target = b"/keys?max-keys=" + str(max_keys).encode()
                    if marker is not None:
                        target += b"&marker=" + quoted(marker)
                    root = lenient(self.get(target))
                    page = texts(root, "Key")
                    seen += page
                    if first(root, "IsTruncated") != "true":
                        break
                    # Without a delimiter the next marker is the last key.
                    marker = first(root, "NextMarker") or page[-1]
                self.assertEqual(seen, KEYS)
            with self.subTest(operation="ListObjectVersions", max_keys=max_keys):
                seen, marker = [], None
                for _ in range(len(KEYS) + 2):
                    target = b"/keys?versions&max-keys=" + str(max_keys).encode()
                    if marker is not None:
                        target += b"&key-marker=" + quoted(marker[0]) + b"&version-id-marker=" + quoted(marker[1])
                    root = lenient(self.get(target))
                    seen += texts(root, "Key")
                    if first(root, "IsTruncated") != "true":
                        break
                    marker = (first(root, "NextKeyMarker"), first(root, "NextVersionIdMarker"))
                self.assertEqual(seen, KEYS)

    # --- request bodies --------------------------------------------------------------------

    def test_comments_and_processing_instructions_stand_inside_text(self):
        self.s3.create_bucket(Bucket="comments")
        for key in ["keep", "keep.bak"]:
            self.s3.put_object(Bucket="comments", Key=key, Body=b"x")
        body = b"<Delete><Object><Key>keep<!-- x -->.bak</Key></Object><Quiet>false</Quiet></Delete>"
        status, _, answer = self.raw("POST", b"/comments?delete", [b"content-md5: " + md5(body)], body)
        self.assertEqual(status, 200, answer)
        self.assertEqual(texts(ET.fromstring(answer), "Key"), ["keep.bak"])
        self.assertEqual([o["Key"] for o in self.s3.list_objects_v2(Bucket="comments")["Contents"]], ["keep"])
        body = (b"<Tagging><TagSet><Tag><Key>k<?pi x?>1</Key><Value><!--c-->ab</Value></Tag></TagSet></Tagging>")
        status, _, answer = self.raw("PUT", b"/comments?tagging", [], body)
        self.assertIn(status, (200, 204), answer)
        self.assertEqual(self.s3.get_bucket_tagging(Bucket="comments")["TagSet"], [{"Key": "k1", "Value": "ab"}])
        body = b"<VersioningConfiguration><Status><!--c-->Enabled</Status></VersioningConfiguration>"
        status, _, answer = self.raw("PUT", b"/comments?versioning", [], body)
        self.assertEqual(status, 200, answer)
        self.assertEqual(self.s3.get_bucket_versioning(Bucket="comments")["Status"], "Enabled")

    def configured(self, bucket):
        """A bucket with each configuration a body replaces, and the reads
        that give each back."""
        s3 = self.s3
        s3.create_bucket(Bucket=bucket)
        s3.put_object(Bucket=bucket, Key="o", Body=b"x")
        tags = {"TagSet": [{"Key": "kept", "Value": "yes"}]}
        s3.put_bucket_tagging(Bucket=bucket, Tagging=tags)
        s3.put_object_tagging(Bucket=bucket, Key="o", Tagging=tags)
        s3.put_bucket_cors(Bucket=bucket, CORSConfiguration={"CORSRules": [
            {"AllowedMethods": ["GET"], "AllowedOrigins": ["*"]}]})
        s3.put_bucket_lifecycle_configuration(Bucket=bucket, LifecycleConfiguration={"Rules": [
            {"ID": "r", "Status": "Enabled", "Filter": {"Prefix": "p/"}, "Expiration": {"Days": 3}}]})
        s3.put_bucket_website(Bucket=bucket, WebsiteConfiguration={"IndexDocument": {"Suffix": "index.html"}})
        s3.put_bucket_encryption(Bucket=bucket, ServerSideEncryptionConfiguration={"Rules": [
            {"ApplyServerSideEncryptionByDefault": {"SSEAlgorithm": "AES256"}}]})
        s3.put_bucket_versioning(Bucket=bucket, VersioningConfiguration={"Status": "Enabled"})
        s3.put_bucket_accelerate_configuration(Bucket=bucket, AccelerateConfiguration={"Status": "Enabled"})
        s3.put_bucket_request_payment(Bucket=bucket, RequestPaymentConfiguration={"Payer": "Requester"})
        s3.put_public_access_block(Bucket=bucket, PublicAccessBlockConfiguration={"BlockPublicAcls": True})
        s3.put_bucket_ownership_controls(Bucket=bucket, OwnershipControls={"Rules": [
            {"ObjectOwnership": "BucketOwnerEnforced"}]})
        s3.put_bucket_logging(Bucket=bucket, BucketLoggingStatus={"LoggingEnabled": {
            "TargetBucket": bucket, "TargetPrefix": "logs/"}})
        reads = {
            "tagging": lambda: s3.get_bucket_tagging(Bucket=bucket)["TagSet"],
            "o?tagging": lambda: s3.get_object_tagging(Bucket=bucket, Key="o")["TagSet"],
            "cors": lambda: s3.get_bucket_cors(Bucket=bucket)["CORSRules"],
            "lifecycle": lambda: s3.get_bucket_lifecycle_configuration(Bucket=bucket)["Rules"],
            "website": lambda: s3.get_bucket_website(Bucket=bucket)["IndexDocument"],
            "encryption": lambda: s3.get_bucket_encryption(Bucket=bucket)["ServerSideEncryptionConfiguration"],
            "versioning": lambda: s3.get_bucket_versioning(Bucket=bucket).get("Status"),
            "accelerate": lambda: s3.get_bucket_accelerate_configuration(Bucket=bucket).get("Status"),
            "requestPayment": lambda: s3.get_bucket_request_payment(Bucket=bucket)["Payer"],
            "publicAccessBlock": lambda: s3.get_public_access_block(
                Bucket=bucket)["PublicAccessBlockConfiguration"],
            "ownershipControls": lambda: s3.get_bucket_ownership_controls(Bucket=bucket)["OwnershipControls"],
            "logging": lambda: s3.get_bucket_logging(Bucket=bucket).get("LoggingEnabled"),
            "notification": lambda: {k: v for k, v in s3.get_bucket_notification_configuration(
                Bucket=bucket).items() if k != "ResponseMetadata"},
            "acl": lambda: s3.get_bucket_acl(Bucket=bucket)["Grants"],
        }
        return {name: read() for name, read in reads.items()}, reads

    def test_a_body_of_another_document_is_malformed_and_changes_nothing(self):
        before, reads = self.configured("roots")
        for name in reads:
            target = b"/roots/" + name.encode() if name.startswith("o?") else b"/roots?" + name.encode()
            for body in [b"<Foo/>", b"<Foo xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"></Foo>",
                         b"<Tagging2><TagSet/></Tagging2>"]:
                with self.subTest(target=target, body=body):
                    status, _, answer = self.raw("PUT", target, [b"content-md5: " + md5(body)], body)
                    self.assertEqual(status, 400, answer)
                    self.assertEqual(first(ET.fromstring(answer), "Code"), "MalformedXML")
        self.assertEqual({name: read() for name, read in reads.items()}, before)
        # The operation's own root, in S3's namespace or none, still reads.
        for body in [b"<Tagging><TagSet><Tag><Key>a</Key><Value>b</Value></Tag></TagSet></Tagging>",
                     b"<Tagging xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><TagSet><Tag><Key>a</Key>"
                     b"<Value>b</Value></Tag></TagSet></Tagging>"]:
            status, _, answer = self.raw("PUT", b"/roots?tagging", [], body)
            self.assertIn(status, (200, 204), answer)
            self.assertEqual(self.s3.get_bucket_tagging(Bucket="roots")["TagSet"], [{"Key": "a", "Value": "b"}])
        for body, listed in [(b"<Delete><Object><Key>o</Key></Object></Delete>", ["o"]),
                             (b"<Foo><Object><Key>o</Key></Object></Foo>", None)]:
            status, _, answer = self.raw("POST", b"/roots?delete", [b"content-md5: " + md5(body)], body)
            self.assertEqual(status, 200 if listed else 400, answer)

    def test_bodies_that_are_not_well_formed_are_refused(self):
        before, reads = self.configured("malformed")
        faults = [
            ("a raw ]]> in text", "<Tagging><TagSet><Tag><Key>k</Key><Value>a]]>b</Value></Tag></TagSet></Tagging>"),
            ("a duplicate attribute", "<Tagging a=\"1\" a=\"2\"><TagSet><Tag><Key>k</Key><Value>v</Value></Tag>"
                                      "</TagSet></Tagging>"),
            ("-- in a comment", "<Tagging><!-- a -- b --><TagSet><Tag><Key>k</Key><Value>v</Value></Tag>"
                                "</TagSet></Tagging>"),
            ("an XML declaration after the start", "<!-- c --><?xml version=\"1.0\"?><Tagging><TagSet><Tag>"
                                                   "<Key>k</Key><Value>v</Value></Tag></TagSet></Tagging>"),
            ("an XML declaration inside", "<Tagging><?xml version=\"1.0\"?><TagSet><Tag><Key>k</Key>"
                                          "<Value>v</Value></Tag></TagSet></Tagging>"),
        ]
        for name in ["tagging", "o?tagging"]:
            target = b"/malformed/" + name.encode() if name.startswith("o?") else b"/malformed?" + name.encode()
            for label, body in faults:
                with self.subTest(target=target, body=label):
                    status, _, answer = self.raw("PUT", target, [], body.encode())
                    self.assertEqual(status, 400, answer)
                    self.assertEqual(first(ET.fromstring(answer), "Code"), "MalformedXML")
        self.assertEqual({name: read() for name, read in reads.items()}, before)
        # What XML allows of the same still reads.
        body = ("<?xml version=\"1.0\"?><Tagging b=\"1\" a=\"]]>\"><!-- a - b --><TagSet><Tag><Key>k</Key>"
                "<Value>a]]&gt;b</Value></Tag></TagSet></Tagging>").encode()
        status, _, answer = self.raw("PUT", b"/malformed?tagging", [], body)
        self.assertIn(status, (200, 204), answer)
        self.assertEqual(self.s3.get_bucket_tagging(Bucket="malformed")["TagSet"], [{"Key": "k", "Value": "a]]>b"}])

    # --- operations velk does not do -------------------------------------------------------

    def test_select_object_content_is_not_implemented(self):
        with self.assertRaises(ClientError) as caught:
            self.s3.select_object_content(
                Bucket="keys", Key="plain", Expression="select * from s3object", ExpressionType="SQL",
                InputSerialization={"CSV": {}}, OutputSerialization={"CSV": {}})
        error = caught.exception.response
        self.assertEqual(error["ResponseMetadata"]["HTTPStatusCode"], 501)
        self.assertEqual(error["Error"]["Code"], "NotImplemented")
        status, _, body = self.server.request("GET", "/velk-api/unsupported")
        self.assertEqual(status, 200, body)
        self.assertIn(b"SelectObjectContent", body)


def md5(body):
    return base64.b64encode(hashlib.md5(body).digest())


# Keys boto3 and the aws CLI use whole: control characters and a
# non-character that XML cannot hold.
STRICT_KEYS = ["a\x01b", "bell\x07", "esc\x1b[0m", "k\ufffe"]
MiB = 1024 * 1024


def replaced(key):
    """The key as an answer other than the object listings writes it."""
    return "".join("\ufffd" if not _xml_char(ord(c)) else c for c in key)


class StrictXmlClients(ServerTestCase):
    """boto3 and the aws CLI, whose XML reader (expat) refuses a character
    reference to what XML cannot hold, on keys that hold one: each call
    answers as it did before the object listings wrote such references."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = cls.server.client("s3", s3={"addressing_style": "path"})

    def test_boto3_uses_such_keys_whole(self):
        b = "strict"
        self.s3.create_bucket(Bucket=b)
        for key in STRICT_KEYS:
            with self.subTest(key=key):
                self.s3.put_object(Bucket=b, Key=key, Body=b"x")
                self.assertEqual(self.s3.get_object(Bucket=b, Key=key)["Body"].read(), b"x")
                # The error keeps its code: the document parses.
                with self.assertRaises(self.s3.exceptions.NoSuchKey) as caught:
                    self.s3.get_object(Bucket=b, Key="zz" + key)
                self.assertEqual(caught.exception.response["Error"]["Code"], "NoSuchKey")
                self.assertEqual(caught.exception.response["Error"]["Key"], replaced("zz" + key))
                # The listings boto3 asks url-encoded.
                self.assertIn(key, [o["Key"] for o in self.s3.list_objects_v2(Bucket=b)["Contents"]])
                self.assertIn(key, [o["Key"] for o in self.s3.list_objects(Bucket=b)["Contents"]])
                self.assertIn(key, [v["Key"] for v in self.s3.list_object_versions(Bucket=b)["Versions"]])
                # A multipart upload from start to end; its answers name the
                # key with U+FFFD, the upload id names the upload.
                created = self.s3.create_multipart_upload(Bucket=b, Key=key)
                self.assertEqual(created["Key"], replaced(key))
                upload = created["UploadId"]
                uploads = self.s3.list_multipart_uploads(Bucket=b)["Uploads"]
                self.assertEqual([(u["Key"], u["UploadId"]) for u in uploads], [(replaced(key), upload)])
                uploads = self.s3.list_multipart_uploads(Bucket=b, EncodingType="url")["Uploads"]
                self.assertEqual([urllib.parse.unquote(u["Key"]) for u in uploads], [key])
                etag = self.s3.upload_part(Bucket=b, Key=key, UploadId=upload, PartNumber=1, Body=b"part")["ETag"]
                parts = self.s3.list_parts(Bucket=b, Key=key, UploadId=upload)
                self.assertEqual((parts["Key"], [p["ETag"] for p in parts["Parts"]]), (replaced(key), [etag]))
                done = self.s3.complete_multipart_upload(Bucket=b, Key=key, UploadId=upload, MultipartUpload={
                    "Parts": [{"PartNumber": 1, "ETag": etag}]})
                self.assertEqual(done["Key"], replaced(key))
                self.assertEqual(self.s3.get_object(Bucket=b, Key=key)["Body"].read(), b"part")
                self.s3.copy_object(Bucket=b, Key=key + "2", CopySource={"Bucket": b, "Key": key})
                self.assertEqual(self.s3.get_object(Bucket=b, Key=key + "2")["Body"].read(), b"part")
                # boto3 writes the key raw into the body, which is no XML.
                with self.assertRaises(ClientError) as caught:
                    self.s3.delete_objects(Bucket=b, Delete={"Objects": [{"Key": key + "2"}]})
                self.assertEqual(caught.exception.response["Error"]["Code"], "MalformedXML")
                self.s3.delete_object(Bucket=b, Key=key + "2")
                self.assertEqual(self.s3.get_object_tagging(Bucket=b, Key=key)["TagSet"], [])
                attributes = self.s3.get_object_attributes(Bucket=b, Key=key, ObjectAttributes=["ObjectSize"])
                self.assertEqual(attributes["ObjectSize"], 4)
                self.assertEqual(self.s3.list_multipart_uploads(Bucket=b).get("Uploads", []), [])
        listed = [o["Key"] for o in self.s3.list_objects_v2(Bucket=b)["Contents"]]
        self.assertEqual(listed, sorted(STRICT_KEYS, key=str.encode))

    def test_boto3_uploads_a_file_in_parts(self):
        b = "transfer"
        self.s3.create_bucket(Bucket=b)
        data = os.urandom(6 * MiB)
        parts = TransferConfig(multipart_threshold=5 * MiB, multipart_chunksize=5 * MiB, use_threads=False)
        for key in STRICT_KEYS:
            with self.subTest(key=key):
                self.s3.upload_fileobj(io.BytesIO(data), b, key, Config=parts)
                got = self.s3.get_object(Bucket=b, Key=key)
                self.assertEqual(got["Body"].read(), data)
                self.assertTrue(got["ETag"].endswith('-2"'), got["ETag"])
                out = io.BytesIO()
                self.s3.download_fileobj(b, key, out, Config=parts)
                self.assertEqual(out.getvalue(), data)

    def cli(self, *args, env=None):
        return aws_cli(self.server.endpoint, *args, env=env)

    def cli_ok(self, *args, env=None):
        """The JSON the command printed (s3api), or its text (s3)."""
        done = self.cli(*args, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout) if args[0] == "s3api" and done.stdout.strip() else done.stdout

    def test_aws_cli_uses_such_keys_whole(self):
        b = "cli"
        self.s3.create_bucket(Bucket=b)
        tmp = tempfile.TemporaryDirectory(prefix="velk-cli-keys-")
        self.addCleanup(tmp.cleanup)
        body, out = os.path.join(tmp.name, "body"), os.path.join(tmp.name, "out")
        with open(body, "wb") as f:
            f.write(b"part")
        for key in STRICT_KEYS:
            with self.subTest(key=key):
                self.cli_ok("s3api", "put-object", "--bucket", b, "--key", key, "--body", body)
                self.cli_ok("s3api", "get-object", "--bucket", b, "--key", key, out)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"part")
                missing = self.cli("s3api", "get-object", "--bucket", b, "--key", "zz" + key, out)
                self.assertNotEqual(missing.returncode, 0)
                self.assertIn("(NoSuchKey)", missing.stderr)
                listed = self.cli_ok("s3api", "list-objects-v2", "--bucket", b)
                self.assertIn(key, [o["Key"] for o in listed["Contents"]])
                upload = self.cli_ok("s3api", "create-multipart-upload", "--bucket", b, "--key", key)["UploadId"]
                uploads = self.cli_ok("s3api", "list-multipart-uploads", "--bucket", b)["Uploads"]
                self.assertEqual([u["UploadId"] for u in uploads], [upload])
                etag = self.cli_ok("s3api", "upload-part", "--bucket", b, "--key", key, "--upload-id", upload,
                                   "--part-number", "1", "--body", body)["ETag"]
                parts = self.cli_ok("s3api", "list-parts", "--bucket", b, "--key", key, "--upload-id", upload)
                self.assertEqual([p["ETag"] for p in parts["Parts"]], [etag])
                self.cli_ok("s3api", "complete-multipart-upload", "--bucket", b, "--key", key, "--upload-id", upload,
                            "--multipart-upload", json.dumps({"Parts": [{"PartNumber": 1, "ETag": etag}]}))
                self.assertEqual(self.s3.get_object(Bucket=b, Key=key)["Body"].read(), b"part")
        # The high-level copy of a file large enough to go in parts, up and
        # down again.
        config = os.path.join(tmp.name, "config")
        with open(config, "w") as f:
            f.write("[default]\ns3 =\n  multipart_threshold = 5MB\n  multipart_chunksize = 5MB\n")
        data = os.urandom(6 * MiB)
        with open(body, "wb") as f:
            f.write(data)
        for key in STRICT_KEYS:
            with self.subTest(key=key, copy="aws s3 cp"):
                url = f"s3://{b}/big/{key}"
                self.cli_ok("s3", "cp", body, url, env={"AWS_CONFIG_FILE": config})
                self.assertTrue(self.s3.head_object(Bucket=b, Key="big/" + key)["ETag"].endswith('-2"'))
                self.cli_ok("s3", "cp", url, out, env={"AWS_CONFIG_FILE": config})
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), data)


# Names rclone syncs: what XML cannot hold, beside what it can.
RCLONE_NAMES = ["bell\x07.txt", "esc\x1b[0m.txt", "soh\x01", "us\x1f", "tab\tname", "lf\nname", "cr\rname",
                "nonchar\ufffe", "nonchar\uffff", "sub\x02/inner\x03.txt", "plain.txt", "caf\u00e9"]


@unittest.skipUnless(shutil.which("rclone"), "rclone is not installed; scripts/setup installs it")
class RcloneSync(ServerTestCase):
    """Debian's rclone with a default S3 configuration (provider Other),
    which lists without encoding-type=url."""

    def rclone(self, *args):
        # Only the remote's own settings: no CA bundle or key of the
        # machine's reaches it.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "RCLONE_"))}
        env.update(RCLONE_CONFIG_VELK_TYPE="s3", RCLONE_CONFIG_VELK_PROVIDER="Other",
                   RCLONE_CONFIG_VELK_ENDPOINT=self.server.endpoint, RCLONE_CONFIG_VELK_ACCESS_KEY_ID="test",
                   RCLONE_CONFIG_VELK_SECRET_ACCESS_KEY="test", RCLONE_CONFIG_VELK_REGION="us-east-1")
        return subprocess.run(["rclone", "--config", os.path.join(self.tmp.name, "rclone.conf"), "-v",
                               "--retries", "1", "--low-level-retries", "1", *args],
                              env=env, capture_output=True, text=True, timeout=300)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velk-rclone-")
        self.addCleanup(self.tmp.cleanup)

    def tree(self, top):
        found = {}
        for d, _, files in os.walk(top):
            for f in files:
                path = os.path.join(d, f)
                with open(path, "rb") as fh:
                    found[os.path.relpath(path, top)] = fh.read()
        return found

    def test_sync_up_and_down_leaves_no_difference(self):
        up = os.path.join(self.tmp.name, "up")
        for name in RCLONE_NAMES:
            path = os.path.join(up, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(("contents of " + repr(name)).encode())
        made = self.rclone("mkdir", "velk:synced")
        self.assertEqual(made.returncode, 0, made.stderr)
        synced = self.rclone("sync", up, "velk:synced")
        self.assertEqual(synced.returncode, 0, synced.stderr)
        checked = self.rclone("check", up, "velk:synced")
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertIn("0 differences found", checked.stderr)
        # A second sync finds everything in place: nothing copied, nothing
        # deleted.
        again = self.rclone("sync", up, "velk:synced")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn("Copied", again.stderr)
        self.assertNotIn("Deleted", again.stderr)
        down = os.path.join(self.tmp.name, "down")
        fetched = self.rclone("sync", "velk:synced", down)
        self.assertEqual(fetched.returncode, 0, fetched.stderr)
        self.assertEqual(self.tree(down), self.tree(up))
        checked = self.rclone("check", down, "velk:synced")
        self.assertEqual(checked.returncode, 0, checked.stderr)


if __name__ == "__main__":
    unittest.main()
