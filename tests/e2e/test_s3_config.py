"""S3 bucket configurations through boto3 and the aws CLI: every family put,
read back exactly, deleted; the answers when nothing is stored; malformed
documents; the operations answered 501 after their input is read; and the
event outbox."""
import json
import os
import subprocess
import unittest

from botocore.exceptions import ClientError

from harness import ServerTestCase

SIGNED = "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=x"


def error_of(call, **kwargs):
    try:
        call(**kwargs)
    except ClientError as e:
        return e.response["Error"]["Code"], e.response["ResponseMetadata"]["HTTPStatusCode"]
    raise AssertionError("the call succeeded")


def strip(resp):
    resp = dict(resp)
    resp.pop("ResponseMetadata", None)
    return resp


class S3ConfigTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = cls.server.client("s3", s3={"addressing_style": "path"})

    def bucket(self, name):
        self.s3.create_bucket(Bucket=name)
        return name

    def raw(self, method, path, body=None, headers=None):
        return self.server.request(method, path, headers=dict({"Authorization": SIGNED}, **(headers or {})),
                                   body=body)

    def test_every_family_round_trips_and_deletes(self):
        b = self.bucket("cfg-round-trip")
        lifecycle = {"Rules": [{
            "ID": "expire-logs", "Status": "Enabled", "Filter": {"Prefix": "logs/"},
            "Expiration": {"Days": 30},
            "Transitions": [{"Days": 10, "StorageClass": "GLACIER"}],
            "NoncurrentVersionExpiration": {"NoncurrentDays": 5},
            "AbortIncompleteMultipartUpload": {"DaysAfterInitiation": 2}}]}
        cors = {"CORSRules": [{"AllowedMethods": ["GET", "PUT"], "AllowedOrigins": ["https://example.com"],
                               "AllowedHeaders": ["*"], "ExposeHeaders": ["ETag"], "MaxAgeSeconds": 3000,
                               "ID": "r1"}]}
        website = {"IndexDocument": {"Suffix": "index.html"}, "ErrorDocument": {"Key": "error.html"},
                   "RoutingRules": [{"Condition": {"KeyPrefixEquals": "docs/"},
                                     "Redirect": {"ReplaceKeyPrefixWith": "documents/", "HttpRedirectCode": "301"}}]}
        encryption = {"Rules": [{"ApplyServerSideEncryptionByDefault": {"SSEAlgorithm": "aws:kms",
                                                                        "KMSMasterKeyID": "alias/k"},
                                 "BucketKeyEnabled": True}]}
        logging = {"LoggingEnabled": {"TargetBucket": b, "TargetPrefix": "access/"}}
        ownership = {"Rules": [{"ObjectOwnership": "BucketOwnerEnforced"}]}
        pab = {"BlockPublicAcls": True, "IgnorePublicAcls": False, "BlockPublicPolicy": True,
               "RestrictPublicBuckets": True}
        replication = {"Role": "arn:aws:iam::000000000000:role/r", "Rules": [{
            "ID": "all", "Priority": 1, "Status": "Enabled", "Filter": {"Prefix": ""},
            "DeleteMarkerReplication": {"Status": "Disabled"},
            "Destination": {"Bucket": "arn:aws:s3:::elsewhere", "StorageClass": "STANDARD"}}]}
        notification = {"LambdaFunctionConfigurations": [{
            "Id": "n1", "LambdaFunctionArn": "arn:aws:lambda:us-east-1:000000000000:function:f",
            "Events": ["s3:ObjectCreated:*"],
            "Filter": {"Key": {"FilterRules": [{"Name": "prefix", "Value": "img/"}]}}}],
            "QueueConfigurations": [{"Id": "q1", "QueueArn": "arn:aws:sqs:us-east-1:000000000000:q",
                                     "Events": ["s3:ObjectRemoved:Delete"]}],
            "EventBridgeConfiguration": {}}

        families = [
            ("put_bucket_lifecycle_configuration", "LifecycleConfiguration", lifecycle,
             "get_bucket_lifecycle_configuration", "delete_bucket_lifecycle"),
            ("put_bucket_cors", "CORSConfiguration", cors, "get_bucket_cors", "delete_bucket_cors"),
            ("put_bucket_website", "WebsiteConfiguration", website, "get_bucket_website", "delete_bucket_website"),
            ("put_bucket_encryption", "ServerSideEncryptionConfiguration", encryption, "get_bucket_encryption",
             "delete_bucket_encryption"),
            ("put_bucket_ownership_controls", "OwnershipControls", ownership, "get_bucket_ownership_controls",
             "delete_bucket_ownership_controls"),
            ("put_public_access_block", "PublicAccessBlockConfiguration", pab, "get_public_access_block",
             "delete_public_access_block"),
            ("put_bucket_replication", "ReplicationConfiguration", replication, "get_bucket_replication",
             "delete_bucket_replication"),
        ]
        for put, member, doc, get, delete in families:
            with self.subTest(put):
                getattr(self.s3, put)(Bucket=b, **{member: doc})
                got = strip(getattr(self.s3, get)(Bucket=b))
                if member in ("LifecycleConfiguration",):
                    self.assertEqual(got["Rules"], doc["Rules"])
                elif member in ("CORSConfiguration",):
                    self.assertEqual(got["CORSRules"], doc["CORSRules"])
                elif member in ("WebsiteConfiguration",):
                    self.assertEqual(got, doc)
                elif member == "ReplicationConfiguration":
                    self.assertEqual(got["ReplicationConfiguration"], doc)
                else:
                    self.assertEqual(got[member], doc)
                getattr(self.s3, delete)(Bucket=b)
                self.assertEqual(getattr(self.s3, get).__name__, get)
                code, status = error_of(getattr(self.s3, get), Bucket=b)
                self.assertEqual(status, 404)

        self.s3.put_bucket_logging(Bucket=b, BucketLoggingStatus=logging)
        self.assertEqual(strip(self.s3.get_bucket_logging(Bucket=b)), logging)
        self.s3.put_bucket_logging(Bucket=b, BucketLoggingStatus={})
        self.assertEqual(strip(self.s3.get_bucket_logging(Bucket=b)), {})

        self.s3.put_bucket_notification_configuration(Bucket=b, NotificationConfiguration=notification)
        self.assertEqual(strip(self.s3.get_bucket_notification_configuration(Bucket=b)), notification)

        self.s3.put_bucket_accelerate_configuration(Bucket=b, AccelerateConfiguration={"Status": "Enabled"})
        self.assertEqual(self.s3.get_bucket_accelerate_configuration(Bucket=b)["Status"], "Enabled")
        self.s3.put_bucket_request_payment(Bucket=b, RequestPaymentConfiguration={"Payer": "Requester"})
        self.assertEqual(self.s3.get_bucket_request_payment(Bucket=b)["Payer"], "Requester")
        self.s3.put_bucket_versioning(Bucket=b, VersioningConfiguration={"Status": "Enabled"})
        self.assertEqual(self.s3.get_bucket_versioning(Bucket=b)["Status"], "Enabled")
        tags = [{"Key": "team", "Value": "storage"}, {"Key": "env", "Value": "dev"}]
        self.s3.put_bucket_tagging(Bucket=b, Tagging={"TagSet": tags})
        self.assertEqual(self.s3.get_bucket_tagging(Bucket=b)["TagSet"], tags)
        policy = json.dumps({"Version": "2012-10-17", "Statement": [
            {"Effect": "Allow", "Principal": "*", "Action": "s3:GetObject", "Resource": f"arn:aws:s3:::{b}/*"}]})
        self.s3.put_bucket_policy(Bucket=b, Policy=policy)
        self.assertEqual(json.loads(self.s3.get_bucket_policy(Bucket=b)["Policy"]), json.loads(policy))

    def test_answers_when_nothing_is_stored(self):
        b = self.bucket("cfg-empty")
        for get, code in [("get_bucket_cors", "NoSuchCORSConfiguration"),
                          ("get_bucket_lifecycle_configuration", "NoSuchLifecycleConfiguration"),
                          ("get_bucket_policy", "NoSuchBucketPolicy"),
                          ("get_bucket_tagging", "NoSuchTagSet"),
                          ("get_bucket_website", "NoSuchWebsiteConfiguration"),
                          ("get_bucket_encryption", "ServerSideEncryptionConfigurationNotFoundError"),
                          ("get_bucket_ownership_controls", "OwnershipControlsNotFoundError"),
                          ("get_public_access_block", "NoSuchPublicAccessBlockConfiguration"),
                          ("get_bucket_replication", "ReplicationConfigurationNotFoundError")]:
            with self.subTest(get):
                self.assertEqual(error_of(getattr(self.s3, get), Bucket=b), (code, 404))
        self.assertEqual(strip(self.s3.get_bucket_notification_configuration(Bucket=b)), {})
        self.assertEqual(strip(self.s3.get_bucket_logging(Bucket=b)), {})
        self.assertNotIn("Status", self.s3.get_bucket_accelerate_configuration(Bucket=b))
        self.assertNotIn("Status", self.s3.get_bucket_versioning(Bucket=b))
        self.assertEqual(self.s3.get_bucket_request_payment(Bucket=b)["Payer"], "BucketOwner")
        self.assertEqual(error_of(self.s3.get_bucket_cors, Bucket="cfg-no-such-bucket"), ("NoSuchBucket", 404))

    def test_malformed_documents_are_refused_and_keep_the_previous_one(self):
        b = self.bucket("cfg-malformed")
        self.s3.put_bucket_cors(Bucket=b, CORSConfiguration={"CORSRules": [
            {"AllowedMethods": ["GET"], "AllowedOrigins": ["*"]}]})
        cases = [
            ("cors", b"", "MissingParameter"),
            ("cors", b"<CORSConfiguration><CORSRule>", "MalformedXML"),
            ("cors", b"<CORSConfiguration><CORSRule><MaxAgeSeconds>ten</MaxAgeSeconds></CORSRule>"
                     b"</CORSConfiguration>", "MalformedXML"),
            ("lifecycle", b"<LifecycleConfiguration><Rule><ID>x</ID></Rule></LifecycleConfiguration>",
             "MissingParameter"),
            ("website", b"<WebsiteConfiguration><IndexDocument/></WebsiteConfiguration>", "MissingParameter"),
            ("requestPayment", b"<RequestPaymentConfiguration/>", "MissingParameter"),
            ("publicAccessBlock", b"<PublicAccessBlockConfiguration><BlockPublicAcls>yes</BlockPublicAcls>"
                                  b"</PublicAccessBlockConfiguration>", "MalformedXML"),
            ("replication", b"<ReplicationConfiguration><Rule/></ReplicationConfiguration>", "MissingParameter"),
            ("notification", b"<NotificationConfiguration><QueueConfiguration/></NotificationConfiguration>",
             "MissingParameter"),
            ("encryption", b"<ServerSideEncryptionConfiguration><Rule><BucketKeyEnabled>1</BucketKeyEnabled>"
                           b"</Rule></ServerSideEncryptionConfiguration>", "MalformedXML"),
        ]
        for query, body, code in cases:
            with self.subTest(query=query, body=body):
                status, _, data = self.raw("PUT", f"/{b}?{query}", body=body)
                self.assertEqual(status, 400, data)
                self.assertIn(f"<Code>{code}</Code>".encode(), data)
        self.assertEqual(self.s3.get_bucket_cors(Bucket=b)["CORSRules"],
                         [{"AllowedMethods": ["GET"], "AllowedOrigins": ["*"]}])

    def test_logging_grants_lifecycle_answer_and_header_checks(self):
        b = self.bucket("cfg-details")
        logging = {"LoggingEnabled": {
            "TargetBucket": b, "TargetPrefix": "logs/",
            "TargetGrants": [
                {"Grantee": {"Type": "Group", "URI": "http://acs.amazonaws.com/groups/global/AllUsers"},
                 "Permission": "READ"},
                {"Grantee": {"Type": "CanonicalUser", "ID": "abc"}, "Permission": "FULL_CONTROL"}],
            "TargetObjectKeyFormat": {"PartitionedPrefix": {"PartitionDateSource": "EventTime"}}}}
        self.s3.put_bucket_logging(Bucket=b, BucketLoggingStatus=logging)
        self.assertEqual(strip(self.s3.get_bucket_logging(Bucket=b)), logging)
        simple = {"LoggingEnabled": {"TargetBucket": b, "TargetPrefix": "p/",
                                     "TargetObjectKeyFormat": {"SimplePrefix": {}}}}
        self.s3.put_bucket_logging(Bucket=b, BucketLoggingStatus=simple)
        self.assertEqual(strip(self.s3.get_bucket_logging(Bucket=b)), simple)

        put = self.s3.put_bucket_lifecycle_configuration(
            Bucket=b, LifecycleConfiguration={"Rules": [{"ID": "r", "Status": "Enabled", "Filter": {},
                                                         "Expiration": {"Days": 1}}]})
        self.assertEqual(put["TransitionDefaultMinimumObjectSize"], "all_storage_classes_128K")
        status, _, data = self.raw("PUT", f"/{b}?lifecycle", body=b"")
        self.assertEqual(status, 400)
        self.assertIn(b"The request must contain the parameter LifecycleConfiguration.", data)

        # A missing member is named by its element; the header is checked after the body.
        queue = b"<NotificationConfiguration><QueueConfiguration><Id>q</Id></QueueConfiguration>" \
                b"</NotificationConfiguration>"
        status, _, data = self.raw("PUT", f"/{b}?notification", body=queue)
        self.assertEqual(status, 400)
        self.assertIn(b"The request must contain the parameter Queue.", data)
        good = b"<NotificationConfiguration><QueueConfiguration><Queue>arn:aws:sqs:us-east-1:000000000000:q" \
               b"</Queue></QueueConfiguration></NotificationConfiguration>"
        status, _, data = self.raw("PUT", f"/{b}?notification", body=good,
                                   headers={"x-amz-skip-destination-validation": "TRUE"})
        self.assertEqual(status, 400)
        self.assertIn(b"x-amz-skip-destination-validation", data)
        self.assertIn(b"<Code>InvalidArgument</Code>", data)
        self.assertEqual(strip(self.s3.get_bucket_notification_configuration(Bucket=b)), {})
        status, _, data = self.raw("PUT", f"/{b}?notification", body=good,
                                   headers={"x-amz-skip-destination-validation": " true "})
        self.assertEqual(status, 200, data)
        got = self.s3.get_bucket_notification_configuration(Bucket=b)
        self.assertEqual([c["QueueArn"] for c in got["QueueConfigurations"]],
                         ["arn:aws:sqs:us-east-1:000000000000:q"])

    def test_not_implemented_operations_read_their_input_first(self):
        b = self.bucket("cfg-unimplemented")
        cases = [
            ("PUT", f"/{b}?analytics&id=a", b"", {}, 400, "MissingParameter"),
            ("PUT", f"/{b}?analytics&id=a", b"<AnalyticsConfiguration>", {}, 400, "MalformedXML"),
            ("PUT", f"/{b}?analytics&id=a", b"<AnalyticsConfiguration><Id>a</Id><StorageClassAnalysis/>"
                                            b"</AnalyticsConfiguration>", {}, 501, "NotImplemented"),
            ("PUT", f"/{b}?inventory&id=i", b"<InventoryConfiguration><Id>i</Id></InventoryConfiguration>", {}, 400,
             "MissingParameter"),
            ("GET", f"/{b}?metrics&id=m", None, {}, 501, "NotImplemented"),
            ("GET", f"/{b}?intelligent-tiering", None, {}, 501, "NotImplemented"),
            ("PUT", f"/{b}?object-lock", b"<ObjectLockConfiguration><Rule><DefaultRetention><Days>x</Days>"
                                         b"</DefaultRetention></Rule></ObjectLockConfiguration>", {}, 400,
             "MalformedXML"),
            ("GET", f"/{b}?object-lock", None, {}, 501, "NotImplemented"),
            ("PUT", f"/{b}/k?legal-hold", b"<LegalHold><Status>ON</Status></LegalHold>", {}, 501, "NotImplemented"),
            ("PUT", f"/{b}/k?retention", b"<Retention/>", {"x-amz-bypass-governance-retention": "yes"}, 400,
             "InvalidArgument"),
            ("POST", f"/{b}/k?restore", b"<RestoreRequest><Days>1</Days></RestoreRequest>", {}, 501,
             "NotImplemented"),
            ("PUT", f"/{b}/k?renameObject", b"", {}, 400, "MissingParameter"),
        ]
        for method, path, body, headers, status, code in cases:
            with self.subTest(method=method, path=path, body=body):
                got, _, data = self.raw(method, path, body=body, headers=headers)
                self.assertEqual(got, status, data)
                self.assertIn(f"<Code>{code}</Code>".encode(), data)
        status, _, data = self.server.request("GET", "/velk-api/unsupported")
        self.assertEqual(status, 200)
        self.assertIn(b"PutBucketAnalyticsConfiguration", data)
        self.assertIn(b"RestoreObject", data)

    def test_object_events_wait_in_the_outbox_until_their_target_exists(self):
        b = self.bucket("cfg-events")
        self.s3.put_bucket_notification_configuration(Bucket=b, NotificationConfiguration={
            "LambdaFunctionConfigurations": [{
                "LambdaFunctionArn": "arn:aws:lambda:us-east-1:000000000000:function:f",
                "Events": ["s3:ObjectCreated:*"],
                "Filter": {"Key": {"FilterRules": [{"Name": "suffix", "Value": ".jpg"}]}}}]})
        self.s3.put_object(Bucket=b, Key="a.jpg", Body=b"img")
        self.s3.put_object(Bucket=b, Key="a.txt", Body=b"txt")
        status, _, data = self.server.request("GET", "/velk-api/s3/notifications")
        self.assertEqual(status, 200)
        rows = [r for r in json.loads(data)["pending"] if r["bucket"] == b]
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0]["targetKind"], "lambda")
        record = json.loads(rows[0]["payload"])["Records"][0]
        self.assertEqual(record["eventName"], "ObjectCreated:Put")
        self.assertEqual(record["s3"]["object"]["key"], "a.jpg")
        # Deleting the bucket takes its queued events with it.
        self.s3.delete_object(Bucket=b, Key="a.jpg")
        self.s3.delete_object(Bucket=b, Key="a.txt")
        self.s3.delete_bucket(Bucket=b)
        _, _, data = self.server.request("GET", "/velk-api/s3/notifications")
        self.assertEqual([r for r in json.loads(data)["pending"] if r["bucket"] == b], [])


class S3ConfigCliTest(ServerTestCase):
    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
                   AWS_DEFAULT_REGION="us-east-1", AWS_PAGER="")
        env.pop("AWS_PROFILE", None)
        out = subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "--output", "json", *args],
                             env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        if args[0] != "s3api":
            return out.stdout
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def test_website_and_policy_through_the_cli(self):
        self.aws("s3", "mb", "s3://cli-site")
        self.aws("s3", "website", "s3://cli-site", "--index-document", "index.html",
                 "--error-document", "error.html")
        got = self.aws("s3api", "get-bucket-website", "--bucket", "cli-site")
        self.assertEqual(got["IndexDocument"], {"Suffix": "index.html"})
        self.assertEqual(got["ErrorDocument"], {"Key": "error.html"})
        policy = {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": "*",
                                                          "Action": "s3:GetObject",
                                                          "Resource": "arn:aws:s3:::cli-site/*"}]}
        self.aws("s3api", "put-bucket-policy", "--bucket", "cli-site", "--policy", json.dumps(policy))
        self.assertEqual(json.loads(self.aws("s3api", "get-bucket-policy", "--bucket", "cli-site")["Policy"]),
                         policy)


if __name__ == "__main__":
    unittest.main()
