"""STS through boto3 against a real velk-server: role sessions and the
accounts their keys act in, caller identity, the example credentials,
federation, the raw awsQuery errors and the unsupported-call log."""
import base64
import datetime
import json
import re
import unittest
import urllib.parse

import botocore.exceptions

from harness import ACCOUNT, Server, ServerTestCase

SIGNED_STS = ("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240101/us-east-1/sts/aws4_request, "
              "SignedHeaders=host, Signature=0")
SAML_PREFIX = "https://aws.amazon.com/SAML/Attributes/"


def saml(*attributes):
    body = "".join(f'<saml:Attribute Name="{SAML_PREFIX}{name}"><saml:AttributeValue>{value}'
                   f"</saml:AttributeValue></saml:Attribute>" for name, value in attributes)
    xml = ('<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" '
           'xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion"><saml:Assertion><saml:AttributeStatement>'
           f"{body}</saml:AttributeStatement></saml:Assertion></samlp:Response>")
    return base64.b64encode(xml.encode()).decode()


def seconds_from_now(when):
    return (when - datetime.datetime.now(datetime.timezone.utc)).total_seconds()


class StsTest(ServerTestCase):
    def setUp(self):
        # The examples use names shorter than the SDK's own checks allow.
        self.sts = self.server.client("sts", parameter_validation=False)

    def session_client(self, service, creds, region="us-east-1"):
        import boto3
        from botocore.config import Config
        return boto3.client(service, endpoint_url=self.server.endpoint, region_name=region,
                            aws_access_key_id=creds["AccessKeyId"], aws_secret_access_key=creds["SecretAccessKey"],
                            aws_session_token=creds["SessionToken"],
                            config=Config(retries={"max_attempts": 1}, parameter_validation=False))

    def raw(self, query="", body="", auth=SIGNED_STS):
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if auth:
            headers["Authorization"] = auth
        return self.server.request("POST", "/" + (("?" + query) if query else ""), headers, body.encode())

    def assert_error(self, code, message, call, *args, status=400, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            call(*args, **kwargs)
        self.assertEqual(cm.exception.response["Error"]["Code"], code)
        self.assertEqual(cm.exception.response["Error"]["Message"], message)
        self.assertEqual(cm.exception.response["ResponseMetadata"]["HTTPStatusCode"], status)

    def test_assume_role_formats_and_the_account_its_keys_act_in(self):
        out = self.sts.assume_role(RoleArn="arn:aws:iam::111122223333:role/demo", RoleSessionName="s1")
        user, creds = out["AssumedRoleUser"], out["Credentials"]
        self.assertEqual(user["Arn"], "arn:aws:sts::111122223333:assumed-role/demo/s1")
        self.assertRegex(user["AssumedRoleId"], r"^AROA3X42LBCD[A-Z0-9]{9}:s1$")
        self.assertRegex(creds["AccessKeyId"], r"^ASIA[A-Z0-9]{16}$")
        self.assertRegex(creds["SecretAccessKey"], r"^[A-Za-z0-9+/]{40}$")
        self.assertEqual(len(creds["SessionToken"]), 356)
        self.assertRegex(creds["SessionToken"], r"^[A-Za-z0-9+/]+=$")
        self.assertAlmostEqual(seconds_from_now(creds["Expiration"]), 3600, delta=120)
        self.assertNotIn("PackedPolicySize", out)

        me = self.session_client("sts", creds).get_caller_identity()
        self.assertEqual(me["Account"], "111122223333")
        self.assertEqual(me["Arn"], user["Arn"])
        self.assertEqual(me["UserId"], user["AssumedRoleId"])

        # The session's key acts in the role's account in every service.
        queue = self.session_client("sqs", creds).create_queue(QueueName="sts-q")["QueueUrl"]
        self.assertIn("111122223333", queue)
        self.assertIn("sts-q", [u.rsplit("/", 1)[1] for u in self.session_client("sqs", creds)
                                .list_queues().get("QueueUrls", [])])
        self.assertNotIn("sts-q", [u.rsplit("/", 1)[1] for u in self.server.client("sqs")
                                   .list_queues().get("QueueUrls", [])])

    def test_role_arn_forms(self):
        cases = [
            ("arn:aws:iam::111122223333:role/team/app/demo", "arn:aws:sts::111122223333:assumed-role/demo/xx"),
            ("arn:aws:iam:::role/noacct", f"arn:aws:sts::{ACCOUNT}:assumed-role/noacct/xx"),
        ]
        for arn, expected in cases:
            out = self.sts.assume_role(RoleArn=arn, RoleSessionName="xx", DurationSeconds=900)
            self.assertEqual(out["AssumedRoleUser"]["Arn"], expected, arn)
            self.assertAlmostEqual(seconds_from_now(out["Credentials"]["Expiration"]), 900, delta=120)
        gov = self.server.client("sts", region="us-gov-west-1", parameter_validation=False).assume_role(RoleArn="arn:aws:iam::1:role/r",
                                                                           RoleSessionName="gg")
        self.assertEqual(gov["AssumedRoleUser"]["Arn"], "arn:aws-us-gov:sts::1:assumed-role/r/gg")
        # What is no ARN, as AWS has it, is refused (a bare name among them).
        for arn in ("demo", "not-an-arn-of-twenty-characters", "arn:aws:iam:123456789012:role"):
            with self.assertRaises(botocore.exceptions.ClientError) as cm:
                self.sts.assume_role(RoleArn=arn, RoleSessionName="xx")
            self.assertEqual(cm.exception.response["Error"]["Code"], "ValidationError", arn)

    def test_policy_limit(self):
        self.sts.assume_role(RoleArn="arn:aws:iam::1:role/r", RoleSessionName="pp", Policy="x" * 2048)
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            self.sts.assume_role(RoleArn="arn:aws:iam::1:role/r", RoleSessionName="pp", Policy="x" * 2049)
        err = cm.exception.response["Error"]
        self.assertEqual(err["Code"], "ValidationError")
        self.assertTrue(err["Message"].startswith("1 validation error detected: Value 'xxx"))
        self.assertTrue(err["Message"].endswith("at 'policy' failed to satisfy constraint: Member must have length "
                                                "less than or equal to 2048"))

    def test_caller_identity_of_unknown_and_numeric_keys(self):
        unknown = self.server.client("sts", access_key="AKIDEXAMPLE").get_caller_identity()
        self.assertEqual(unknown["Account"], ACCOUNT)
        self.assertEqual(unknown["Arn"], f"arn:aws:sts::{ACCOUNT}:user/rezu")
        self.assertEqual(unknown["UserId"], "KQZV3WPTMBX8NDRHL2YC")
        numeric = self.server.client("sts", access_key="444455556666").get_caller_identity()
        self.assertEqual(numeric["Account"], "444455556666")
        self.assertEqual(numeric["Arn"], "arn:aws:sts::444455556666:user/rezu")

    def test_caller_identity_of_an_iam_users_key(self):
        iam = self.server.client("iam")
        iam.create_user(UserName="Alice", Path="/team/")
        key = iam.create_access_key(UserName="Alice")["AccessKey"]
        alice = iam.get_user(UserName="Alice")["User"]
        me = self.server.client("sts", access_key=key["AccessKeyId"]).get_caller_identity()
        self.assertEqual(me["Account"], ACCOUNT)
        self.assertEqual(me["Arn"], f"arn:aws:iam::{ACCOUNT}:user/team/Alice")
        self.assertEqual(me["UserId"], alice["UserId"])
        info = self.sts.get_access_key_info(AccessKeyId=key["AccessKeyId"])
        self.assertEqual(info["Account"], ACCOUNT)

    def test_a_role_iam_knows_gives_its_role_id(self):
        iam = self.server.client("iam")
        role = iam.create_role(RoleName="demo", AssumeRolePolicyDocument="{}")["Role"]
        out = self.sts.assume_role(RoleArn=f"arn:aws:iam::{ACCOUNT}:role/DEMO", RoleSessionName="xx")
        self.assertEqual(out["AssumedRoleUser"]["AssumedRoleId"], role["RoleId"] + ":xx")

    def test_access_key_info(self):
        creds = self.sts.assume_role(RoleArn="arn:aws:iam::777788889999:role/r", RoleSessionName="kk")["Credentials"]
        self.assertEqual(self.sts.get_access_key_info(AccessKeyId=creds["AccessKeyId"])["Account"], "777788889999")
        self.assertEqual(self.sts.get_access_key_info(AccessKeyId="whatever")["Account"], ACCOUNT)

    def test_session_token_twice_and_federation_in_china(self):
        a = self.sts.get_session_token()["Credentials"]
        b = self.sts.get_session_token(SerialNumber="s", TokenCode="123456")["Credentials"]
        self.assertEqual(a["AccessKeyId"], "KQZV3WPTMBX8NDRHL2YC")
        for key in ("AccessKeyId", "SecretAccessKey", "SessionToken"):
            self.assertEqual(a[key], b[key], key)
        self.assertAlmostEqual(seconds_from_now(a["Expiration"]), 43200, delta=120)
        fed = self.server.client("sts", region="cn-north-1", parameter_validation=False).get_federation_token(Name="bob")
        self.assertEqual(fed["FederatedUser"]["Arn"], f"arn:aws-cn:sts::{ACCOUNT}:federated-user/bob")
        self.assertEqual(fed["FederatedUser"]["FederatedUserId"], f"{ACCOUNT}:bob")
        self.assertEqual(fed["PackedPolicySize"], 6)
        self.assertEqual(fed["Credentials"]["AccessKeyId"], "KQZV3WPTMBX8NDRHL2YC")

    def test_saml(self):
        assertion = saml(("Role", "arn:aws:iam::111122223333:saml-provider/idp, arn:aws:iam::111122223333:role/fed"),
                         ("RoleSessionName", "carol"), ("SessionDuration", " 900 "))
        out = self.sts.assume_role_with_saml(RoleArn="arn:aws:iam::1:role/fallback", PrincipalArn="arn:aws:iam::1:saml-provider/p",
                                             SAMLAssertion=assertion)
        self.assertEqual(out["AssumedRoleUser"]["Arn"], "arn:aws:sts::111122223333:assumed-role/fed/carol")
        self.assertAlmostEqual(seconds_from_now(out["Credentials"]["Expiration"]), 900, delta=120)
        for key in ("Audience", "Issuer", "NameQualifier", "PackedPolicySize", "SourceIdentity", "Subject"):
            self.assertNotIn(key, out)
        me = self.session_client("sts", out["Credentials"]).get_caller_identity()
        self.assertEqual(me["Account"], "111122223333")

        fallback = self.sts.assume_role_with_saml(RoleArn="arn:aws:iam::1:role/fallback", PrincipalArn="arn:aws:iam::1:saml-provider/p",
                                                  SAMLAssertion=saml(), DurationSeconds=1000)
        self.assertEqual(fallback["AssumedRoleUser"]["Arn"], "arn:aws:sts::1:assumed-role/fallback/session")

        self.assert_error("InvalidIdentityToken", "SAML assertion is not valid base64", self.sts.assume_role_with_saml,
                          RoleArn="arn:aws:iam::1:role/r", PrincipalArn="arn:aws:iam::1:saml-provider/p", SAMLAssertion="a b")
        doctype = base64.b64encode(b'<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r>&x;</r>').decode()
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            self.sts.assume_role_with_saml(RoleArn="arn:aws:iam::1:role/r", PrincipalArn="arn:aws:iam::1:saml-provider/p", SAMLAssertion=doctype)
        self.assertEqual(cm.exception.response["Error"]["Code"], "InvalidIdentityToken")
        self.assertTrue(cm.exception.response["Error"]["Message"].startswith("Invalid SAML assertion: "))
        deep = base64.b64encode(("<e>" * 129 + "</e>" * 129).encode()).decode()
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            self.sts.assume_role_with_saml(RoleArn="arn:aws:iam::1:role/r", PrincipalArn="arn:aws:iam::1:saml-provider/p", SAMLAssertion=deep)
        self.assertTrue(cm.exception.response["Error"]["Message"].startswith("Invalid SAML assertion: "))

    def test_web_identity(self):
        out = self.sts.assume_role_with_web_identity(RoleArn="arn:aws:iam::111122223333:role/web",
                                                     RoleSessionName="ww", WebIdentityToken="not a token",
                                                     ProviderId="p")
        self.assertEqual(out["Provider"], "p")
        self.assertTrue(out["AssumedRoleUser"]["Arn"].endswith("assumed-role/web/ww"))
        self.assertNotIn("SubjectFromWebIdentityToken", out)

    def test_decode_authorization_message_is_logged_as_unsupported(self):
        self.assert_error("NotImplemented", "velk does not implement sts:DecodeAuthorizationMessage yet",
                          self.sts.decode_authorization_message, EncodedMessage="x", status=501)
        status, _, body = self.server.request("GET", "/velk-api/unsupported")
        self.assertEqual(status, 200)
        calls = [c for c in json.loads(body)["calls"] if c["service"] == "sts"]
        self.assertIn("DecodeAuthorizationMessage", [c["operation"] for c in calls])
        self.assertIn("not_implemented", [c["reason"] for c in calls if c["operation"] == "DecodeAuthorizationMessage"])

    def test_raw_errors(self):
        status, headers, body = self.raw(query="Action=assumerole")
        self.assertEqual(status, 400)
        self.assertEqual(headers["content-type"], "text/xml")
        text = body.decode()
        self.assertRegex(text, r'^<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error>'
                               r"<Type>Sender</Type><Code>InvalidAction</Code><Message>Could not find operation "
                               r"assumerole for this service</Message></Error><RequestId>[0-9a-f-]{36}</RequestId>"
                               r"</ErrorResponse>$")
        for name in ("AssumeRoot", "GetDelegatedAccessToken", "GetWebIdentityToken"):
            status, _, body = self.raw(body=f"Action={name}&Version=2011-06-15")
            self.assertEqual(status, 400, name)
            self.assertIn(f"<Code>InvalidAction</Code><Message>Could not find operation {name} for", body.decode())
        status, _, body = self.raw(body="Action=AssumeRole&RoleArn=a&RoleSessionName=b&DurationSeconds=900.0")
        self.assertEqual(status, 400)
        self.assertIn("<Code>InvalidParameterValue</Code><Message>Value &apos;900.0&apos; at &apos;DurationSeconds"
                      "&apos; is not a valid i32</Message>", body.decode())
        status, _, body = self.raw(body="Version=2011-06-15")
        self.assertEqual(status, 400)
        self.assertIn("<Code>MissingParameter</Code><Message>The request must contain the parameter Action."
                      "</Message>", body.decode())
        # A request that names no service at all still reaches STS by its Action.
        status, _, body = self.raw(body="Action=GetCallerIdentity&Version=2011-06-15", auth=None)
        self.assertEqual(status, 200)
        self.assertIn("<GetCallerIdentityResult>", body.decode())

    def test_reset_forgets_sessions(self):
        creds = self.sts.assume_role(RoleArn="arn:aws:iam::222233334444:role/r", RoleSessionName="zz")["Credentials"]
        self.assertEqual(self.session_client("sts", creds).get_caller_identity()["Account"], "222233334444")
        status, _, _ = self.server.request("POST", "/velk-api/reset")
        self.assertEqual(status, 200)
        me = self.session_client("sts", creds).get_caller_identity()
        self.assertEqual(me["Account"], ACCOUNT)
        self.assertTrue(me["Arn"].endswith(":user/rezu"))


class StsExampleCredentialsSettingTest(unittest.TestCase):
    def test_the_example_credentials_are_a_setting(self):
        with Server("--sts-example-key-id", "AKIAMYEXAMPLE0000000",
                    env={"VELK_STS_EXAMPLE_SECRET": "my/example/secret",
                         "VELK_STS_EXAMPLE_SESSION_TOKEN": "tokentext"}) as server:
            sts = server.client("sts", parameter_validation=False)
            creds = sts.get_session_token()["Credentials"]
            self.assertEqual(creds["AccessKeyId"], "AKIAMYEXAMPLE0000000")
            self.assertEqual(creds["SecretAccessKey"], "my/example/secret")
            self.assertEqual(creds["SessionToken"], "tokentext")
            self.assertEqual(sts.get_caller_identity()["UserId"], "AKIAMYEXAMPLE0000000")
            # The secret shows in no log line.
            self.assertNotIn("my/example/secret", server.output())

    def test_secrets_are_not_logged_or_traced(self):
        with Server("--trace", "trace.jsonl") as server:
            creds = server.client("sts", parameter_validation=False).assume_role(RoleArn="arn:aws:iam::1:role/r", RoleSessionName="tt")["Credentials"]
            status, _, body = server.request("GET", "/velk-api/trace")
            self.assertEqual(status, 200)
            server.stop()
            with open(server.tmp.name + "/trace.jsonl") as f:
                traced = f.read()
            for secret in (creds["SecretAccessKey"], creds["SessionToken"]):
                for text in (traced, body.decode(), server.output()):
                    self.assertNotIn(secret, text)


if __name__ == "__main__":
    unittest.main()
