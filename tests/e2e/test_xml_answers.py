"""Every XML answer is well-formed XML 1.0 whatever a request sent or
stored, and what the cloud refuses is refused with its code and nothing
stored.

An error answer that quotes a value with U+FFFE, U+FFFF or a control
character (which XML 1.0 cannot hold, raw or as a reference) parses with a
strict parser (expat), and boto3 surfaces its code, in every protocol; IAM
and STS refuse names outside the model's patterns and lengths
(ValidationError), so the account's listings parse afterwards; S3 refuses a
storage class outside the model's list (InvalidStorageClass), so the
bucket's listings parse and `aws s3 ls` works; configuration bodies that
are not well-formed XML are MalformedXML and the configuration before
stays; CopyObject copies no website redirect location the request does not
set."""
import urllib.parse
import xml.etree.ElementTree as ET

from botocore.exceptions import ClientError

from harness import ServerTestCase, aws_cli, raw_request

ACCOUNT = "000000000000"
# What XML 1.0 cannot hold: U+FFFE, U+FFFF and a control character.
HOSTILE = [("U+FFFE", "a\ufffeb"), ("U+FFFF", "\uffff"), ("a control character", "a\x01b")]


def signed(service):
    return (b"AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/" + service.encode() +
            b"/aws4_request, SignedHeaders=host, Signature=x")


def code_of(test, call):
    with test.assertRaises(ClientError) as caught:
        call()
    return caught.exception.response["Error"]["Code"]


class XmlAnswers(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = cls.server.client("s3", s3={"addressing_style": "path"})
        # botocore checks the model's lengths itself; the server's own check
        # is what is tried here.
        cls.iam = cls.server.client("iam", parameter_validation=False)
        cls.sts = cls.server.client("sts", parameter_validation=False)

    def raw(self, method, target, service, fields=(), body=b""):
        head = (method.encode() + b" " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                b"Content-Length: " + str(len(body)).encode() + b"\r\nauthorization: " + signed(service) + b"\r\n" +
                b"".join(f + b"\r\n" for f in fields) + b"\r\n")
        return raw_request(self.server.port, head, body)

    def strict(self, body):
        """The document as expat reads it (no recovery), by local name."""
        root = ET.fromstring(body)
        return root, {e.tag.rsplit("}", 1)[-1]: e.text for e in root.iter()}

    # --- error answers ---------------------------------------------------------------------

    def test_error_answers_quoting_what_xml_cannot_hold(self):
        """Each protocol's error answer quoting the value parses strictly,
        and boto3 surfaces its code."""
        cfn = self.server.client("cloudformation")
        sns = self.server.client("sns")
        sqs = self.server.client("sqs")
        lam = self.server.client("lambda")
        topic = f"arn:aws:sns:us-east-1:{ACCOUNT}:"
        calls = [
            ("IAM GetRole", lambda v: self.iam.get_role(RoleName=v), "ValidationError"),
            ("IAM GetGroup", lambda v: self.iam.get_group(GroupName=v), "ValidationError"),
            ("STS AssumeRole", lambda v: self.sts.assume_role(
                RoleArn=f"arn:aws:iam::{ACCOUNT}:role/r", RoleSessionName=v), "ValidationError"),
            ("CloudFormation DescribeStacks", lambda v: cfn.describe_stacks(StackName=v), "ValidationError"),
            ("SNS GetTopicAttributes", lambda v: sns.get_topic_attributes(TopicArn=topic + v), None),
            ("SQS GetQueueUrl (awsJson)", lambda v: sqs.get_queue_url(QueueName=v), None),
            ("Lambda GetFunction (REST-JSON)", lambda v: lam.get_function(FunctionName="f" + v), None),
            ("S3 CreateBucket location", lambda v: self.s3.create_bucket(
                Bucket="loc-" + str(len(v)), CreateBucketConfiguration={"LocationConstraint": v}), None),
        ]
        for case, call, code in calls:
            for label, value in HOSTILE:
                with self.subTest(case=case, value=label):
                    got = code_of(self, lambda: call(value))
                    if code:
                        self.assertEqual(got, code)
                    self.assertNotEqual(got, "", case)
        # The same answers on the wire, through expat: the query forms and
        # S3's, each quoting the value as U+FFFD.
        forms = [
            ("iam", "Action=GetRole&Version=2010-05-08&RoleName={}"),
            ("sts", "Action=AssumeRole&Version=2011-06-15&RoleArn=arn:aws:iam::000000000000:role/r"
                    "&RoleSessionName={}"),
            ("cloudformation", "Action=DescribeStacks&Version=2010-05-15&StackName={}"),
            ("sns", "Action=GetTopicAttributes&Version=2010-03-31&TopicArn=" + topic + "{}"),
        ]
        for service, form in forms:
            for label, value in HOSTILE:
                with self.subTest(service=service, value=label):
                    body = form.replace("{}", urllib.parse.quote(value, safe="")).encode()
                    status, headers, answer = self.raw(
                        "POST", b"/", service, [b"content-type: application/x-www-form-urlencoded"], body)
                    self.assertGreaterEqual(status, 400, answer)
                    root, texts = self.strict(answer)
                    self.assertTrue(texts.get("Code"), answer)
                    self.assertNotIn("\ufffe", answer.decode())
                    self.assertNotIn("\uffff", answer.decode())
        # S3's: a header may hold no control character (the front refuses
        # it), a query parameter may.
        self.s3.create_bucket(Bucket="quoted")
        self.s3.put_object(Bucket="quoted", Key="k", Body=b"x")
        for label, value in HOSTILE:
            with self.subTest(service="s3", value=label):
                sent = [("GET", b"/?continuation-token=" + urllib.parse.quote(value, safe="").encode(), [])]
                if value.isprintable():
                    sent.append(("GET", b"/quoted/k", [b"if-modified-since: " + value.encode()]))
                for method, target, fields in sent:
                    status, _, answer = self.raw(method, target, "s3", fields)
                    self.assertEqual(status, 400, answer)
                    root, texts = self.strict(answer)
                    self.assertTrue(texts["Code"], answer)
                    self.assertTrue(any("\ufffd" in (e.text or "") for e in root.iter()), answer)
                    self.assertNotIn("\ufffe", answer.decode())
                    self.assertNotIn("\uffff", answer.decode())

    # --- IAM and STS names -----------------------------------------------------------------

    def test_iam_and_sts_refuse_names_outside_the_model(self):
        self.iam.create_user(UserName="kept.user+1=@,-_")
        bad_names = [("a control character", "u\x01x"), ("a NUL", "u\x00x"), ("U+FFFE", "u\ufffex"),
                     ("U+FFFF", "u\uffff"), ("a blank", "u x"), ("a letter outside ASCII", "\u00e9"),
                     ("65 characters", "a" * 65), ("empty", "")]
        for label, name in bad_names:
            with self.subTest(user=label):
                with self.assertRaises(ClientError) as caught:
                    self.iam.create_user(UserName=name)
                error = caught.exception.response["Error"]
                self.assertEqual(caught.exception.response["ResponseMetadata"]["HTTPStatusCode"], 400)
                self.assertEqual(error["Code"], "ValidationError")
                self.assertIn("at 'userName' failed to satisfy constraint: Member must", error["Message"])
        for label, name in bad_names[:5]:
            with self.subTest(role=label):
                self.assertEqual(code_of(self, lambda: self.iam.create_role(
                    RoleName=name, AssumeRolePolicyDocument="{}")), "ValidationError")
                self.assertEqual(code_of(self, lambda: self.iam.create_group(GroupName=name)), "ValidationError")
        self.iam.create_user(UserName="a" * 64)  # the longest name a user takes
        # Nothing refused was stored: the account's listing parses and holds
        # only the names taken.
        names = sorted(u["UserName"] for u in self.iam.list_users()["Users"])
        self.assertEqual(names, sorted(["kept.user+1=@,-_", "a" * 64]))
        status, _, answer = self.raw("POST", b"/", "iam", [b"content-type: application/x-www-form-urlencoded"],
                                     b"Action=ListUsers&Version=2010-05-08")
        self.assertEqual(status, 200)
        self.strict(answer)

        role = f"arn:aws:iam::{ACCOUNT}:role/r"
        sessions = [("a control character", "a\x01b"), ("a NUL", "a\x00b"), ("U+FFFE", "a\ufffeb"),
                    ("65 characters", "s" * 65), ("one character", "s"), ("a blank", "a b")]
        for label, session in sessions:
            with self.subTest(session=label):
                with self.assertRaises(ClientError) as caught:
                    self.sts.assume_role(RoleArn=role, RoleSessionName=session)
                self.assertEqual(caught.exception.response["Error"]["Code"], "ValidationError")
                self.assertIn("'roleSessionName'", caught.exception.response["Error"]["Message"])
        for label, arn in [("not an ARN", "not-an-arn-but-long-enough"), ("too short", "arn:aws:iam"),
                           ("no resource", f"arn:aws:iam::{ACCOUNT}:"), ("a control character", role + "\x01")]:
            with self.subTest(role_arn=label):
                self.assertEqual(code_of(self, lambda: self.sts.assume_role(RoleArn=arn, RoleSessionName="ok")),
                                 "ValidationError")
        got = self.sts.assume_role(RoleArn=role, RoleSessionName="ok.session@1")
        self.assertEqual(got["AssumedRoleUser"]["Arn"], f"arn:aws:sts::{ACCOUNT}:assumed-role/r/ok.session@1")

    # --- S3 storage classes and listings ---------------------------------------------------

    def test_storage_classes_outside_the_model_are_refused(self):
        self.s3.create_bucket(Bucket="classes")
        self.s3.put_object(Bucket="classes", Key="cold", Body=b"x", StorageClass="GLACIER_IR")
        with self.assertRaises(ClientError) as caught:
            self.s3.put_object(Bucket="classes", Key="bogus", Body=b"x", StorageClass="BOGUS")
        self.assertEqual(caught.exception.response["ResponseMetadata"]["HTTPStatusCode"], 400)
        self.assertEqual(caught.exception.response["Error"]["Code"], "InvalidStorageClass")
        self.assertEqual(caught.exception.response["Error"]["Message"], "The storage class you specified is not valid")
        for label, value in [("U+FFFF", "\uffff".encode()), ("a Latin-1 byte", b"STANDARD\xe9"),
                             ("lower case", b"standard")]:
            for target, extra in [(b"/classes/raw", []), (b"/classes/mpu?uploads", []),
                                  (b"/classes/copy", [b"x-amz-copy-source: /classes/cold"])]:
                with self.subTest(value=label, target=target):
                    method = "POST" if b"uploads" in target else "PUT"
                    status, _, answer = self.raw(method, target, "s3", extra + [b"x-amz-storage-class: " + value])
                    self.assertEqual(status, 400, answer)
                    _, texts = self.strict(answer)
                    self.assertEqual(texts["Code"], "InvalidStorageClass")
        self.assertEqual(self.s3.list_multipart_uploads(Bucket="classes").get("Uploads", []), [])
        # A key XML cannot hold: listed as a character reference without
        # encoding-type, as AWS lists it (which expat refuses), and
        # percent-encoded with it.
        self.s3.put_object(Bucket="classes", Key="k\x01y", Body=b"x")
        for query in [b"", b"?list-type=2", b"?versions"]:
            for encoding in [b"", b"encoding-type=url"]:
                target = b"/classes" + query + ((b"&" if query else b"?") + encoding if encoding else b"")
                with self.subTest(target=target):
                    status, _, answer = self.raw("GET", target, "s3")
                    self.assertEqual(status, 200, answer)
                    if not encoding:
                        self.assertIn(b"<Key>k&#x1;y</Key>", answer)
                        with self.assertRaises(ET.ParseError):
                            self.strict(answer)
                        answer = answer.replace(b"&#x1;", b"%01")
                    root, _ = self.strict(answer)
                    keys = sorted(e.text for e in root.iter() if e.tag.endswith("}Key"))
                    self.assertEqual(keys, ["cold", "k%01y"])
                    classes = {e.text for e in root.iter() if e.tag.endswith("}StorageClass")}
                    self.assertEqual(classes, {"GLACIER_IR", "STANDARD"})
        keys = sorted(o["Key"] for o in self.s3.list_objects_v2(Bucket="classes")["Contents"])
        self.assertEqual(keys, ["cold", "k\x01y"])
        listed = aws_cli(self.server.endpoint, "s3", "ls", "s3://classes/")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("cold", listed.stdout)

    # --- request bodies --------------------------------------------------------------------

    def test_bodies_that_are_not_well_formed_are_malformed_xml(self):
        self.s3.create_bucket(Bucket="bodies")
        self.s3.put_object(Bucket="bodies", Key="o", Body=b"x")
        tags = {"TagSet": [{"Key": "kept", "Value": "yes"}]}
        self.s3.put_bucket_tagging(Bucket="bodies", Tagging=tags)
        self.s3.put_object_tagging(Bucket="bodies", Key="o", Tagging=tags)
        website = {"IndexDocument": {"Suffix": "index.html"}}
        self.s3.put_bucket_website(Bucket="bodies", WebsiteConfiguration=website)
        faults = [("a raw control character", "\x01"), ("&#1;", "&#1;"), ("&#xD800;", "&#xD800;"),
                  ("&#xFFFE;", "&#xFFFE;"), ("&bogus;", "&bogus;"), ("a raw U+FFFF", "\uffff")]
        bodies = {
            "PutBucketTagging": (b"/bodies?tagging",
                                 "<Tagging><TagSet><Tag><Key>k</Key><Value>v{}</Value></Tag></TagSet></Tagging>"),
            "PutObjectTagging": (b"/bodies/o?tagging",
                                 "<Tagging><TagSet><Tag><Key>k{}</Key><Value>v</Value></Tag></TagSet></Tagging>"),
            "PutBucketWebsite": (b"/bodies?website", "<WebsiteConfiguration><IndexDocument><Suffix>i{}.html</Suffix>"
                                                     "</IndexDocument></WebsiteConfiguration>"),
        }
        for op, (target, template) in bodies.items():
            for label, fault in faults:
                with self.subTest(operation=op, body=label):
                    body = template.replace("{}", fault).encode()
                    status, _, answer = self.raw("PUT", target, "s3", [], body)
                    self.assertEqual(status, 400, answer)
                    _, texts = self.strict(answer)
                    self.assertEqual(texts["Code"], "MalformedXML")
        self.assertEqual(self.s3.get_bucket_tagging(Bucket="bodies")["TagSet"], tags["TagSet"])
        self.assertEqual(self.s3.get_object_tagging(Bucket="bodies", Key="o")["TagSet"], tags["TagSet"])
        self.assertEqual(self.s3.get_bucket_website(Bucket="bodies")["IndexDocument"], website["IndexDocument"])
        got = aws_cli(self.server.endpoint, "s3api", "get-bucket-tagging", "--bucket", "bodies")
        self.assertEqual(got.returncode, 0, got.stderr)
        # The references XML allows still read.
        status, _, answer = self.raw("PUT", b"/bodies?tagging", "s3", [], (
            "<Tagging><TagSet><Tag><Key>k</Key><Value>&#x41;&#9;&lt;&#xE9;</Value></Tag></TagSet></Tagging>").encode())
        self.assertEqual(status, 200, answer)
        self.assertEqual(self.s3.get_bucket_tagging(Bucket="bodies")["TagSet"], [{"Key": "k", "Value": "A\t<\u00e9"}])

    # --- CopyObject ------------------------------------------------------------------------

    def test_copy_object_copies_no_redirect_location(self):
        self.s3.create_bucket(Bucket="copies")
        self.s3.put_object(Bucket="copies", Key="src", Body=b"x", WebsiteRedirectLocation="/elsewhere",
                           Metadata={"m": "1"})
        cases = [
            ("COPY", None, None),
            ("COPY", "/given", "/given"),
            ("REPLACE", None, None),
            ("REPLACE", "/given", "/given"),
            (None, None, None),
        ]
        for n, (directive, given, expected) in enumerate(cases):
            with self.subTest(directive=directive, given=given):
                args = {"Bucket": "copies", "Key": f"dst{n}", "CopySource": "copies/src"}
                if directive:
                    args["MetadataDirective"] = directive
                if given:
                    args["WebsiteRedirectLocation"] = given
                self.s3.copy_object(**args)
                head = self.s3.head_object(Bucket="copies", Key=f"dst{n}")
                self.assertEqual(head.get("WebsiteRedirectLocation"), expected)
                self.assertEqual(head["Metadata"], {} if directive == "REPLACE" else {"m": "1"})
        self.assertEqual(self.s3.head_object(Bucket="copies", Key="src")["WebsiteRedirectLocation"], "/elsewhere")


if __name__ == "__main__":
    import unittest
    unittest.main()
