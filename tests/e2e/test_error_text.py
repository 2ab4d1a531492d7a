"""Every answer velk writes is valid in the encoding it declares, whatever
bytes a request held: a header with bytes 0x80-0xFF or another form that is
no UTF-8 (an overlong form, a surrogate, a cut sequence, a code point above
U+10FFFF), quoted by S3's 400 InvalidArgument, by the JSON and query
services' errors and by the front's own refusals, comes back as UTF-8 (each
invalid sequence one U+FFFD), over HTTP/1.1 and HTTP/2: every XML answer
parses, every JSON and plain-text answer decodes. A form field or query
parameter, percent-encoded, carries such bytes and control characters too,
which an XML document may not hold even as a reference: the query
services' errors and S3's quote them as U+FFFD."""
import json
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from h2client import exchange
from harness import ServerTestCase, raw_request


def signed(service):
    return (b"AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/" + service.encode() +
            b"/aws4_request, SignedHeaders=host, Signature=x")


# Bytes that are no UTF-8.
VALUES = [
    ("ISO-8859-1 and an overlong form", b"caf\xe9\xc0\xaf"),
    ("a lone continuation byte", b"\x80"),
    ("a surrogate", b"\xed\xa0\x80"),
    ("above U+10FFFF", b"\xf4\x90\x80\x80"),
    ("a cut sequence", b"2024 \xe6\x97"),
    ("0xFF and 0xFE", b"\xff\xfe"),
]

# (case, method, path, service signed for, fields beside the value's, where
# the value goes, the code the answer must carry or None). The value goes in
# a header field (its name), the Host (b"host"), the path (PATH, at its
# "{}") or a form's Action (ACTION, percent-encoded).
PATH, ACTION = "path", "Action"
S3 = [
    ("GetObject If-Modified-Since", "GET", "/text/k", "s3", [], b"if-modified-since", "InvalidArgument"),
    ("GetObject If-Unmodified-Since", "GET", "/text/k", "s3", [], b"if-unmodified-since", "InvalidArgument"),
    ("HeadObject If-Modified-Since", "HEAD", "/text/k", "s3", [], b"if-modified-since", None),
    ("DeleteObject x-amz-if-match-last-modified-time", "DELETE", "/text/k", "s3", [],
     b"x-amz-if-match-last-modified-time", "InvalidArgument"),
    ("DeleteObject x-amz-if-match-size", "DELETE", "/text/k", "s3", [], b"x-amz-if-match-size", None),
    ("DeleteObject x-amz-bypass-governance-retention", "DELETE", "/text/k", "s3", [],
     b"x-amz-bypass-governance-retention", None),
    ("PutObject x-amz-object-lock-retain-until-date", "PUT", "/text/p", "s3", [],
     b"x-amz-object-lock-retain-until-date", "InvalidArgument"),
    ("PutObject x-amz-server-side-encryption-bucket-key-enabled", "PUT", "/text/p", "s3", [],
     b"x-amz-server-side-encryption-bucket-key-enabled", None),
    ("PutObject x-amz-write-offset-bytes", "PUT", "/text/p", "s3", [], b"x-amz-write-offset-bytes", None),
    ("PutObject Expires", "PUT", "/text/p", "s3", [], b"expires", None),
    ("PutObject x-amz-acl", "PUT", "/text/p", "s3", [], b"x-amz-acl", None),
    ("PutObject x-amz-grant-read", "PUT", "/text/p", "s3", [], b"x-amz-grant-read", None),
    ("PutObject x-amz-tagging", "PUT", "/text/p", "s3", [], b"x-amz-tagging", None),
    ("PutObject Content-MD5", "PUT", "/text/p", "s3", [], b"content-md5", None),
    ("PutObject x-amz-checksum-crc32", "PUT", "/text/p", "s3", [], b"x-amz-checksum-crc32", None),
    ("PutObject x-amz-website-redirect-location", "PUT", "/text/p", "s3", [],
     b"x-amz-website-redirect-location", None),
    ("CopyObject x-amz-copy-source-if-modified-since", "PUT", "/text/c", "s3", [b"x-amz-copy-source: /text/k"],
     b"x-amz-copy-source-if-modified-since", None),
    ("CopyObject x-amz-copy-source-if-unmodified-since", "PUT", "/text/c", "s3", [b"x-amz-copy-source: /text/k"],
     b"x-amz-copy-source-if-unmodified-since", None),
    ("CopyObject x-amz-copy-source", "PUT", "/text/c", "s3", [], b"x-amz-copy-source", None),
    ("CopyObject x-amz-metadata-directive", "PUT", "/text/c", "s3", [b"x-amz-copy-source: /text/k"],
     b"x-amz-metadata-directive", None),
    ("CreateBucket x-amz-bucket-object-lock-enabled", "PUT", "/made", "s3", [],
     b"x-amz-bucket-object-lock-enabled", None),
    ("ListObjectsV2 x-amz-expected-bucket-owner", "GET", "/text?list-type=2", "s3", [],
     b"x-amz-expected-bucket-owner", None),
    ("S3 under a Host of such bytes", "GET", "/text/k", "s3", [], b"host", None),
]
# A row each for the JSON and query services, and the front's own answers.
OTHERS = [
    ("SQS x-amz-target", "POST", "/", "sqs", [b"content-type: application/x-amz-json-1.0"], b"x-amz-target", None),
    ("SQS under a Host of such bytes", "POST", "/", "sqs",
     [b"content-type: application/x-amz-json-1.0", b"x-amz-target: AmazonSQS.ListQueues"], b"host", None),
    ("SNS under a Host of such bytes", "POST", "/", "sns", [b"content-type: application/x-www-form-urlencoded"],
     b"host", None),
    ("SNS Action of such bytes, percent-encoded", "POST", "/", "sns",
     [b"content-type: application/x-www-form-urlencoded"], ACTION, "InvalidAction"),
    ("a REST-XML service velk does not serve, a path of such bytes", "GET", "/{}", "route53", [], PATH,
     "UnrecognizedClientException"),
    ("an unsigned request, a path of such bytes", "GET", "/{}", None, [], PATH, None),
    ("the server's health under a Host of such bytes", "GET", "/velk-api/health", None, [], b"host", None),
    ("the object view's worker refusal", "GET", "/s3/text/k", None, [], b"service-worker", None),
    ("the object view's worker refusal, a path of such bytes", "GET", "/s3/text/{}", None,
     [b"service-worker: script"], PATH, None),
]
BODIES = {"sqs": b"{}", "sns": b"Action=ListTopics&Version=2010-03-31"}


def body_of(service, where, value):
    if where == ACTION:
        return b"Action=" + urllib.parse.quote_from_bytes(value).encode() + b"&Version=2010-03-31"
    return BODIES.get(service, b"")


def target_of(path, where, value):
    # A blank would end the request line's target.
    return path.encode().replace(b"{}", value.replace(b" ", b"_") if where == PATH else b"")


def host_value(value):
    return b"caf" + value + b".example"


# Bytes a form field or a query parameter carries percent-encoded, where
# a control character is no harder to send than any other byte.
FORM_VALUES = VALUES + [("a control character", b"a\x01b"), ("a NUL", b"a\x00b")]
# (case, method, path, service, form body) with "{}" where the value goes,
# percent-encoded: every answer quotes the value somewhere.
FORMS = [
    ("IAM GetGroup GroupName", "POST", "/", "iam", "Action=GetGroup&Version=2010-05-08&GroupName={}"),
    ("SNS Subscribe Protocol", "POST", "/", "sns",
     "Action=Subscribe&Version=2010-03-31&TopicArn=arn:aws:sns:us-east-1:000000000000:t&Protocol={}"),
    ("S3 ListBuckets continuation-token", "GET", "/?continuation-token={}", "s3", ""),
]


class ErrorText(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s3 = cls.server.client("s3", s3={"addressing_style": "path"})
        s3.create_bucket(Bucket="text")
        s3.put_object(Bucket="text", Key="k", Body=b"data")

    def fields(self, service, extra, name, value):
        out = list(extra)
        if service:
            out.append(b"authorization: " + signed(service))
        if isinstance(name, bytes) and name != b"host":
            out.append(name + b": " + value)
        return out

    def check_answer(self, case, content_type, body, code):
        """The body reads in the form and encoding its content type names."""
        content_type = (content_type or "").lower()
        if not body and not code:
            return  # a HEAD's answer, or one without a body
        text = body.decode("utf-8")  # strict: fails on any byte that is no UTF-8
        if "xml" in content_type:
            root = ET.fromstring(body)  # expat: the declared UTF-8, well-formed
            if code:
                # S3's <Error> or the query services' namespaced ErrorResponse.
                texts = {e.tag.rsplit("}", 1)[-1]: e.text for e in root.iter()}
                self.assertEqual(texts.get("Code"), code, body)
                self.assertIn("\ufffd", texts.get("Message"), body)
        elif "json" in content_type and body:
            json.loads(text)
        elif code:
            self.fail(f"{case}: {content_type} {body[:300]!r}")

    def test_http1(self):
        for case, method, path, service, extra, name, code in S3 + OTHERS:
            for label, value in VALUES:
                with self.subTest(case=case, value=label):
                    host = host_value(value) if name == b"host" else b"127.0.0.1"
                    body = body_of(service, name, value)
                    head = (method.encode() + b" " + target_of(path, name, value) + b" HTTP/1.1\r\nHost: " + host +
                            b"\r\nConnection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n" +
                            b"".join(f + b"\r\n" for f in self.fields(service, extra, name, value)) + b"\r\n")
                    status, headers, answer = raw_request(self.server.port, head, body)
                    if code:
                        self.assertEqual(status, 400, answer[:300])
                    self.check_answer(case, headers.get("content-type"), answer, code)

    def test_form_and_query_values(self):
        for case, method, path, service, form in FORMS:
            for label, value in FORM_VALUES:
                with self.subTest(case=case, value=label):
                    quoted = urllib.parse.quote_from_bytes(value, safe="")
                    body = form.replace("{}", quoted).encode()
                    fields = [b"authorization: " + signed(service)]
                    if body:
                        fields.append(b"content-type: application/x-www-form-urlencoded")
                    head = (method.encode() + b" " + path.replace("{}", quoted).encode() +
                            b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                            str(len(body)).encode() + b"\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n")
                    status, headers, answer = raw_request(self.server.port, head, body)
                    self.assertGreaterEqual(status, 400, answer[:300])
                    self.assertIn("xml", headers.get("content-type", ""), answer[:300])
                    answer.decode("utf-8")
                    root = ET.fromstring(answer)
                    texts = [e.text or "" for e in root.iter()]
                    self.assertTrue(any("\ufffd" in t for t in texts), answer)

    def test_http2(self):
        authority = f"127.0.0.1:{self.server.port}".encode()
        for case, method, path, service, extra, name, code in S3 + OTHERS:
            for label, value in VALUES:
                with self.subTest(case=case, value=label):
                    fields = [(b":method", method.encode()), (b":scheme", b"http"),
                              (b":path", target_of(path, name, value)),
                              (b":authority", host_value(value) if name == b"host" else authority)]
                    for f in self.fields(service, extra, name, value):
                        n, _, v = f.partition(b": ")
                        fields.append((n, v))
                    body = body_of(service, name, value) or None
                    answer_fields = []
                    status, answer = exchange(self.server.port, fields, body, answer_fields)
                    if status == "reset" and name == b"host":
                        continue  # velk's HTTP/2 layer resets a stream whose :authority is no host name
                    if code:
                        self.assertEqual(status, 400, answer[:300])
                    # The client reads the answer's fields as text.
                    content_type = dict(answer_fields).get("content-type", "")
                    self.check_answer(case, content_type, answer, code)


if __name__ == "__main__":
    unittest.main()
