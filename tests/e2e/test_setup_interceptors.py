"""Interceptors registered by a setup script answer, pass through, time out
and are refused setup calls, as clients see it."""
import json
import os
import time
import unittest

from botocore.exceptions import ClientError

from harness import ServerTestCase

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "setup", "interceptors.lua")


class SetupInterceptors(ServerTestCase):
    server_args = ("--setup", SCRIPT)

    def test_an_interceptor_answers_in_place_of_the_service(self):
        sqs = self.server.client("sqs")
        url = sqs.get_queue_url(QueueName="made-up")["QueueUrl"]
        self.assertRegex(url, r"^http://lua\.invalid/[0-9]{12}/made-up$")
        dynamodb = self.server.client("dynamodb", region="eu-west-1")
        names = dynamodb.list_tables()["TableNames"]
        self.assertEqual(names[:2], ["from-lua", "eu-west-1"])
        # The signature never reaches the script.
        headers = names[2].split(",")
        self.assertIn("x-amz-target", headers)
        self.assertNotIn("authorization", headers)

    def test_session_tokens_never_reach_the_script(self):
        status, _, body = self.server.request(
            "POST", "/?X-Amz-Credential=AKID&X-Amz-Signature=abc&keep=1",
            headers={"Content-Type": "application/x-amz-json-1.0",
                     "X-Amz-Target": "DynamoDB_20120810.ListTables",
                     "X-Amz-Security-Token": "session-secret",
                     "Authorization": "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/dynamodb/"
                                      "aws4_request, SignedHeaders=host, Signature=0"},
            body=b"{}")
        self.assertEqual(status, 200, body)
        headers = json.loads(body)["TableNames"][2].split(",")
        self.assertNotIn("x-amz-security-token", headers)
        self.assertNotIn("authorization", headers)

    def test_a_pass_through_reaches_the_service(self):
        sqs = self.server.client("sqs")
        created = sqs.create_queue(QueueName="real")["QueueUrl"]
        self.assertEqual(sqs.get_queue_url(QueueName="real")["QueueUrl"], created)
        self.assertIn(created, sqs.list_queues().get("QueueUrls", []))

    def test_a_slow_interceptor_times_out_and_the_next_one_runs(self):
        sqs = self.server.client("sqs")
        url = sqs.create_queue(QueueName="slow")["QueueUrl"]
        started = time.monotonic()
        with self.assertRaises(ClientError) as caught:
            sqs.purge_queue(QueueUrl=url)
        self.assertLess(time.monotonic() - started, 10)
        err = caught.exception.response
        self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], 500)
        self.assertEqual(err["Error"]["Code"], "InternalFailure")
        self.assertEqual(err["Error"]["Message"], "Lua callback timed out")
        self.assertTrue(sqs.get_queue_url(QueueName="after")["QueueUrl"].endswith("/after"))

    def test_setup_calls_inside_an_interceptor_are_refused(self):
        sqs = self.server.client("sqs")
        url = sqs.create_queue(QueueName="tagged")["QueueUrl"]
        with self.assertRaises(ClientError) as caught:
            sqs.tag_queue(QueueUrl=url, Tags={"a": "b"})
        err = caught.exception.response
        self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], 500)
        self.assertIn("Velk setup APIs cannot be called from runtime callbacks", err["Error"]["Message"])
        # Nothing was created, and SQS still answers.
        self.assertEqual(sqs.list_queues(QueueNamePrefix="inside").get("QueueUrls", []), [])
        sqs.untag_queue(QueueUrl=url, TagKeys=["a"])

    def test_an_answer_that_fails_the_checks_is_an_internal_failure(self):
        status, headers, body = self.server.request(
            "POST", "/", headers={"Content-Type": "application/x-amz-json-1.0",
                                  "X-Amz-Target": "AmazonSQS.ListQueueTags",
                                  "Authorization": "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/sqs/"
                                                   "aws4_request, SignedHeaders=host, Signature=0"},
            body=b'{"QueueUrl":"x"}')
        self.assertEqual(status, 500)
        self.assertEqual(json.loads(body),
                         {"__type": "InternalFailure", "message": "Lua interceptor requires a string body"})


if __name__ == "__main__":
    unittest.main()
