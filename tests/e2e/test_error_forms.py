"""Errors the server answers itself reach each client in the form it reads:
a failing or timed-out interceptor in its service's own error form, a
request no service takes in the form the request speaks. Each is read by
boto3 and by the aws CLI, which show the code and the message."""
import json
import os
import tempfile
import unittest
import xml.etree.ElementTree as ET

import boto3
import botocore.session
from botocore.config import Config
from botocore.exceptions import ClientError

from harness import ServerTestCase, aws_cli

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "setup", "failing_interceptors.lua")
FAILED = "interceptor refused the call"
TIMED_OUT = "Lua callback timed out"
UNROUTABLE = "velk cannot route this request to a service (POST /)"

# (service, boto3 method and arguments, CLI arguments, message): the setup
# script fails the first call of each service and runs past its deadline on
# the second.
INTERCEPTED = [
    ("sns", "list_topics", {}, ["sns", "list-topics"], FAILED),
    ("sns", "list_subscriptions", {}, ["sns", "list-subscriptions"], TIMED_OUT),
    ("s3", "list_buckets", {}, ["s3api", "list-buckets"], FAILED),
    ("s3", "list_objects_v2", {"Bucket": "b"}, ["s3api", "list-objects-v2", "--bucket", "b"], TIMED_OUT),
    ("sqs", "list_queues", {}, ["sqs", "list-queues"], FAILED),
    ("sqs", "get_queue_url", {"QueueName": "q"}, ["sqs", "get-queue-url", "--queue-name", "q"], TIMED_OUT),
]


def cli(endpoint, *args):
    return aws_cli(endpoint, *args, env={"AWS_MAX_ATTEMPTS": "1"})


# An awsJson 1.1 service that exists nowhere: one operation, no members.
MADE_UP_MODEL = {
    "version": "2.0",
    "metadata": {"apiVersion": "2024-01-01", "endpointPrefix": "madeup", "jsonVersion": "1.1", "protocol": "json",
                 "protocols": ["json"], "serviceId": "MadeUp", "serviceFullName": "Made Up",
                 "signatureVersion": "v4", "signingName": "madeup", "targetPrefix": "MadeUp_20240101",
                 "uid": "madeup-2024-01-01"},
    "operations": {"DoIt": {"name": "DoIt", "http": {"method": "POST", "requestUri": "/"},
                            "input": {"shape": "DoItRequest"}, "output": {"shape": "DoItResponse"}}},
    "shapes": {"DoItRequest": {"type": "structure", "members": {}},
               "DoItResponse": {"type": "structure", "members": {}}},
}


class ErrorForms(ServerTestCase):
    server_args = ("--setup", SCRIPT)

    def test_interceptor_failures_reach_boto3(self):
        for service, method, kwargs, _, message in INTERCEPTED:
            with self.subTest(service=service, call=method):
                with self.assertRaises(ClientError) as caught:
                    getattr(self.server.client(service), method)(**kwargs)
                err = caught.exception.response
                self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], 500)
                self.assertEqual(err["Error"]["Code"], "InternalFailure")
                self.assertEqual(err["Error"]["Message"], message)
                self.assertTrue(err["ResponseMetadata"].get("RequestId"), err)

    def test_interceptor_failures_reach_the_cli(self):
        for service, _, _, args, message in INTERCEPTED:
            with self.subTest(call=" ".join(args)):
                done = cli(self.server.endpoint, *args)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("(InternalFailure)", done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("invalid XML", done.stderr)

    def test_xml_services_answer_interceptor_failures_in_xml_with_a_request_id(self):
        for service, target, path, root in [
            ("sns", None, "/?Action=ListTopics&Version=2010-03-31", "ErrorResponse"),
            ("s3", None, "/", "Error"),
        ]:
            with self.subTest(service=service):
                status, headers, body = self.server.request(
                    "GET", path, headers={"Authorization": "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/"
                                                           f"{service}/aws4_request, SignedHeaders=host, "
                                                           "Signature=0"})
                self.assertEqual(status, 500, body)
                self.assertIn("xml", headers["content-type"])
                doc = ET.fromstring(body)
                self.assertEqual(doc.tag.split("}")[-1], root)
                text = {e.tag.split("}")[-1]: e.text for e in doc.iter()}
                self.assertEqual(text["Code"], "InternalFailure")
                self.assertEqual(text["Message"], FAILED)
                self.assertTrue(text["RequestId"])

    def assert_unroutable_shown(self, client, method, cli_args, env=None, message=UNROUTABLE):
        """boto3 (`client`) and the CLI both show velk's code and message for
        a call to a service velk does not know."""
        with self.assertRaises(ClientError) as caught:
            getattr(client, method)()
        err = caught.exception.response
        self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], 400)
        self.assertEqual(err["Error"]["Code"], "UnrecognizedClientException")
        self.assertEqual(err["Error"]["Message"], message)
        done = aws_cli(self.server.endpoint, *cli_args, env={"AWS_MAX_ATTEMPTS": "1", **(env or {})})
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("(UnrecognizedClientException)", done.stderr)
        self.assertIn(message, done.stderr)

    def test_a_call_to_an_unknown_query_service_shows_velks_message(self):
        # EC2 speaks its query form: an Action in a form body.
        self.assert_unroutable_shown(self.server.client("ec2"), "describe_vpcs", ["ec2", "describe-vpcs"])

    def test_a_call_to_an_unknown_rest_xml_service_shows_velks_message(self):
        # Their clients read XML errors only; a JSON one shows as "(400) Bad Request".
        for service, method, cli_args, path in [
            ("route53", "list_hosted_zones", ["route53", "list-hosted-zones"], "/2013-04-01/hostedzone"),
            ("cloudfront", "list_distributions", ["cloudfront", "list-distributions"], "/2020-05-31/distribution"),
        ]:
            with self.subTest(service=service):
                self.assert_unroutable_shown(self.server.client(service), method, cli_args,
                                             message=f"velk cannot route this request to a service (GET {path})")

    def test_an_unknown_json_target_shows_velks_message(self):
        # ECS speaks awsJson 1.1; velk has no such service.
        self.assert_unroutable_shown(self.server.client("ecs"), "list_clusters", ["ecs", "list-clusters"])
        # A service of no one's, its model given to both clients as AWS_DATA_PATH.
        with tempfile.TemporaryDirectory(prefix="velk-model-") as models:
            os.makedirs(os.path.join(models, "madeup", "2024-01-01"))
            with open(os.path.join(models, "madeup", "2024-01-01", "service-2.json"), "w") as f:
                json.dump(MADE_UP_MODEL, f)
            session = botocore.session.Session()
            session.set_config_variable("data_path", models)
            client = boto3.session.Session(botocore_session=session).client(
                "madeup", endpoint_url=self.server.endpoint, region_name="us-east-1", aws_access_key_id="test",
                aws_secret_access_key="test", config=Config(retries={"max_attempts": 1}))
            self.assert_unroutable_shown(client, "do_it", ["madeup", "do-it"], env={"AWS_DATA_PATH": models})
        status, headers, body = self.server.request(
            "POST", "/", headers={"Content-Type": "application/x-amz-json-1.1", "X-Amz-Target": "MadeUp_20240101.DoIt",
                                  "Authorization": "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/madeup/"
                                                   "aws4_request, SignedHeaders=host, Signature=0"},
            body=b"{}")
        self.assertEqual(status, 400)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(json.loads(body), {"__type": "UnrecognizedClientException", "message": UNROUTABLE})


if __name__ == "__main__":
    unittest.main()
