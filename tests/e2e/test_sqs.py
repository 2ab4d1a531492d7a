"""SQS end to end with boto3 against a real velk-server.

One ephemeral server serves every test of the module; each test works on
queues of its own names.
"""
import hashlib
import json
import re
import struct
import threading
import time
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

import botocore.parsers
from botocore.exceptions import ClientError

from harness import ACCOUNT, Server

AUTH = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/sqs/aws4_request, "
        "SignedHeaders=host, Signature=0")


def setUpModule():
    global SERVER
    # Debug lines tell when a long poll has reached its wait.
    SERVER = Server(env={"SPDLOG_LEVEL": "debug"}).start()


def tearDownModule():
    SERVER.close()


def raw(target, body, headers=None):
    """Posts one awsJson request; gives (status, headers, parsed or raw body)."""
    h = {"Authorization": AUTH, "Content-Type": "application/x-amz-json-1.0"}
    if target is not None:
        h["X-Amz-Target"] = target
    h.update(headers or {})
    data = body if isinstance(body, bytes) else body.encode()
    req = urllib.request.Request(SERVER.endpoint + "/", data=data, headers=h, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            status, hdrs, text = r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        status, hdrs, text = e.code, e.headers, e.read()
    try:
        return status, hdrs, json.loads(text)
    except ValueError:
        return status, hdrs, text


def attr_digest(attrs):
    out = b""
    for name in sorted(attrs):
        v = attrs[name]
        out += struct.pack(">I", len(name)) + name.encode()
        out += struct.pack(">I", len(v["DataType"])) + v["DataType"].encode()
        if v["DataType"].startswith("Binary"):
            out += b"\x02" + struct.pack(">I", len(v["BinaryValue"])) + v["BinaryValue"]
        else:
            s = v["StringValue"].encode()
            out += b"\x01" + struct.pack(">I", len(s)) + s
    return hashlib.md5(out).hexdigest()


class SqsCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sqs = SERVER.client("sqs")

    def error(self, call, *args, **kwargs):
        with self.assertRaises(ClientError) as cm:
            call(*args, **kwargs)
        return cm.exception.response

    def assertError(self, response, code, message=None, status=400):
        self.assertEqual(response["Error"]["Code"], code, response)
        if message is not None:
            self.assertEqual(response["Error"]["Message"], message)
        self.assertEqual(response["ResponseMetadata"]["HTTPStatusCode"], status)

    def queue(self, name, **attributes):
        kwargs = {"QueueName": name}
        if attributes:
            kwargs["Attributes"] = {k: str(v) for k, v in attributes.items()}
        return self.sqs.create_queue(**kwargs)["QueueUrl"]


class QueueTests(SqsCase):
    def test_create_is_idempotent_and_compares_attributes(self):
        url = self.queue("orders")
        self.assertEqual(url, f"{SERVER.endpoint}/{ACCOUNT}/orders")
        self.assertEqual(self.queue("orders"), url)
        self.assertEqual(self.queue("orders", VisibilityTimeout=30), url)
        for value in ("31", "+30"):
            r = self.error(self.sqs.create_queue, QueueName="orders", Attributes={"VisibilityTimeout": value})
            self.assertError(r, "QueueAlreadyExists",
                             "A queue already exists with the same name and a different value for attribute "
                             "VisibilityTimeout")

    def test_names(self):
        self.queue("a" * 80)
        self.queue("b" * 80 + ".fifo", FifoQueue="true")
        r = self.error(self.sqs.create_queue, QueueName="a" * 81)
        self.assertError(r, "InvalidParameterValue",
                         "Can only include alphanumeric characters, hyphens, or underscores. 1 to 80 in length")
        fifo_msg = ("The name of a FIFO queue can only include alphanumeric characters, hyphens, or underscores, "
                    "must end with .fifo suffix and be 1 to 80 in length.")
        self.assertError(self.error(self.sqs.create_queue, QueueName="x.fifo"), "InvalidParameterValue", fifo_msg)
        self.assertError(self.error(self.sqs.create_queue, QueueName="y", Attributes={"FifoQueue": "true"}),
                         "InvalidParameterValue", fifo_msg)

    def test_attributes_view_and_validation(self):
        url = self.queue("std")
        attrs = self.sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["All"])["Attributes"]
        self.assertEqual(set(attrs), {
            "VisibilityTimeout", "MaximumMessageSize", "MessageRetentionPeriod", "DelaySeconds",
            "ReceiveMessageWaitTimeSeconds", "QueueArn", "CreatedTimestamp", "LastModifiedTimestamp",
            "ApproximateNumberOfMessages", "ApproximateNumberOfMessagesNotVisible",
            "ApproximateNumberOfMessagesDelayed"})
        self.assertEqual(attrs["QueueArn"], f"arn:aws:sqs:us-east-1:{ACCOUNT}:std")
        fifo = self.queue("f-view.fifo", FifoQueue="true")
        fattrs = self.sqs.get_queue_attributes(QueueUrl=fifo, AttributeNames=["All"])["Attributes"]
        self.assertEqual(len(fattrs), 15)
        self.assertEqual(fattrs["FifoThroughputLimit"], "perQueue")

        r = self.error(self.sqs.get_queue_attributes, QueueUrl=url, AttributeNames=["Bogus"])
        self.assertError(r, "InvalidAttributeName", "Unknown Attribute Bogus.")
        r = self.error(self.sqs.set_queue_attributes, QueueUrl=url, Attributes={"VisibilityTimeout": "43201"})
        self.assertError(r, "InvalidAttributeValue", "Invalid value for the parameter VisibilityTimeout.")

        self.sqs.set_queue_attributes(QueueUrl=url, Attributes={"DelaySeconds": "5", "Unknown": "x"})
        attrs = self.sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["DelaySeconds", "Policy"])
        self.assertEqual(attrs["Attributes"], {"DelaySeconds": "5"})
        self.sqs.send_message(QueueUrl=url, MessageBody="later")
        attrs = self.sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["All"])["Attributes"]
        self.assertEqual(attrs["ApproximateNumberOfMessagesDelayed"], "1")
        self.assertGreaterEqual(int(attrs["LastModifiedTimestamp"]), int(attrs["CreatedTimestamp"]))
        self.assertNotIn("Messages", self.sqs.receive_message(QueueUrl=url))

    def test_list_queues_pages_by_name(self):
        sqs = SERVER.client("sqs", region="ap-south-1")
        for n in ("b", "ab", "a"):
            sqs.create_queue(QueueName=n)
        urls = sqs.list_queues(QueueNamePrefix="a")["QueueUrls"]
        self.assertEqual([u.rsplit("/", 1)[1] for u in urls], ["a", "ab"])
        p1 = sqs.list_queues(MaxResults=1)
        self.assertEqual(p1["NextToken"], "a")
        p2 = sqs.list_queues(MaxResults=1, NextToken="a")
        self.assertEqual(p2["NextToken"], "ab")
        p3 = sqs.list_queues(MaxResults=1, NextToken="ab")
        self.assertEqual(p3["QueueUrls"][0].rsplit("/", 1)[1], "b")
        self.assertNotIn("NextToken", p3)
        r = self.error(sqs.list_queues, MaxResults=0)
        self.assertError(r, "InvalidParameterValue",
                         "Value for parameter MaxResults is invalid. Reason: MaxResults must be an integer between 1 "
                         "and 1000.")

    def test_regions_and_accounts_are_apart(self):
        eu = SERVER.client("sqs", region="eu-west-1")
        url = eu.create_queue(QueueName="r-only-eu")["QueueUrl"]
        self.assertTrue(url.endswith(f"/{ACCOUNT}/r-only-eu"))
        self.assertError(self.error(self.sqs.get_queue_url, QueueName="r-only-eu"),
                         "AWS.SimpleQueueService.NonExistentQueue",
                         "The specified queue does not exist for this wsdl version.")
        other = SERVER.client("sqs", access_key="111122223333")
        self.assertEqual(other.create_queue(QueueName="acct")["QueueUrl"], f"{SERVER.endpoint}/111122223333/acct")
        url = self.sqs.get_queue_url(QueueName="acct", QueueOwnerAWSAccountId="111122223333")["QueueUrl"]
        self.assertEqual(url, f"{SERVER.endpoint}/111122223333/acct")

    def test_delete_and_purge(self):
        url = self.queue("gone")
        self.sqs.send_message(QueueUrl=url, MessageBody="x")
        handle = self.sqs.receive_message(QueueUrl=url)["Messages"][0]["ReceiptHandle"]
        self.sqs.purge_queue(QueueUrl=url)
        self.sqs.delete_message(QueueUrl=url, ReceiptHandle=handle)  # handles outlive a purge
        attrs = self.sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["ApproximateNumberOfMessages"])
        self.assertEqual(attrs["Attributes"]["ApproximateNumberOfMessages"], "0")
        self.sqs.delete_queue(QueueUrl=url)
        r = self.error(self.sqs.send_message, QueueUrl=url, MessageBody="x")
        self.assertError(r, "AWS.SimpleQueueService.NonExistentQueue")
        url2 = self.queue("gone")
        self.assertEqual(url2, url)
        self.assertNotIn("Messages", self.sqs.receive_message(QueueUrl=url2))

    def test_tags(self):
        url = self.queue("tagged", VisibilityTimeout=5)
        before = self.sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["LastModifiedTimestamp"])
        self.sqs.tag_queue(QueueUrl=url, Tags={"team": "a", "env": "dev"})
        self.sqs.tag_queue(QueueUrl=url, Tags={"team": "b"})
        self.sqs.untag_queue(QueueUrl=url, TagKeys=["env", "absent"])
        self.assertEqual(self.sqs.list_queue_tags(QueueUrl=url)["Tags"], {"team": "b"})
        r = self.error(self.sqs.tag_queue, QueueUrl=url, Tags={f"k{i}": "v" for i in range(51)})
        self.assertError(r, "InvalidParameterValue", "Too many tags added for queue tagged.")
        self.sqs.tag_queue(QueueUrl=url, Tags={f"k{i}": "v" for i in range(50)})
        self.assertEqual(len(self.sqs.list_queue_tags(QueueUrl=url)["Tags"]), 51)
        after = self.sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["LastModifiedTimestamp"])
        self.assertEqual(before["Attributes"], after["Attributes"])

    def test_permissions(self):
        url = self.queue("q-perm")
        self.sqs.add_permission(QueueUrl=url, Label="l", AWSAccountIds=["111122223333"], Actions=["SendMessage"])
        policy = self.sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["Policy"])["Attributes"]["Policy"]
        self.assertEqual(policy, (
            '{"Id":"arn:aws:sqs:us-east-1:123456789012:q-perm/SQSDefaultPolicy","Statement":[{"Action":'
            '["SQS:SendMessage"],"Effect":"Allow","Principal":{"AWS":["arn:aws:iam::111122223333:root"]},'
            '"Resource":"arn:aws:sqs:us-east-1:123456789012:q-perm","Sid":"l"}],"Version":"2012-10-17"}'))
        r = self.error(self.sqs.add_permission, QueueUrl=url, Label="l", AWSAccountIds=["1"], Actions=["*"])
        self.assertError(r, "InvalidParameterValue", "Value l for parameter Label is invalid. Reason: Already exists.")
        r = self.error(self.sqs.add_permission, QueueUrl=url, Label="m", AWSAccountIds=["1"], Actions=["*"] * 8)
        self.assertError(r, "OverLimit", "8 Actions were found, maximum allowed is 7.", status=403)
        r = self.error(self.sqs.add_permission, QueueUrl=url, Label="m", AWSAccountIds=["1"],
                       Actions=["SQS:SendMessage"])
        self.assertError(r, "InvalidParameterValue",
                         "Value SQS:SQS:SendMessage for parameter ActionName is invalid. Reason: Only the queue "
                         "owner is allowed to invoke this action.")
        r = self.error(self.sqs.remove_permission, QueueUrl=url, Label="nope")
        self.assertError(r, "InvalidParameterValue",
                         "Value nope for parameter Label is invalid. Reason: can't find label on existing policy.")
        self.sqs.remove_permission(QueueUrl=url, Label="l")
        policy = self.sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["Policy"])["Attributes"]["Policy"]
        self.assertEqual(json.loads(policy)["Statement"], [])

    def test_move_task_operations_are_not_implemented(self):
        url = self.queue("moves")
        arn = f"arn:aws:sqs:us-east-1:{ACCOUNT}:moves"
        calls = [
            (self.sqs.list_dead_letter_source_queues, {"QueueUrl": url}, "ListDeadLetterSourceQueues"),
            (self.sqs.list_message_move_tasks, {"SourceArn": arn}, "ListMessageMoveTasks"),
            (self.sqs.start_message_move_task, {"SourceArn": arn}, "StartMessageMoveTask"),
            (self.sqs.cancel_message_move_task, {"TaskHandle": "h"}, "CancelMessageMoveTask"),
        ]
        for call, kwargs, op in calls:
            r = self.error(call, **kwargs)
            self.assertError(r, "NotImplemented", f"velk does not implement sqs:{op} yet", status=501)
            self.assertEqual(r["ResponseMetadata"]["HTTPHeaders"]["x-amzn-query-error"], "NotImplemented;Receiver")


class ExceptionClassTests(SqsCase):
    """The SDK's modeled exception classes catch SQS errors whose code differs from their name."""

    def test_modeled_exception_classes_catch_and_error_code_stays(self):
        url = self.queue("exc-q")
        cases = [
            (self.sqs.exceptions.QueueDoesNotExist, self.sqs.get_queue_url, {"QueueName": "exc-missing"},
             "AWS.SimpleQueueService.NonExistentQueue"),
            (self.sqs.exceptions.QueueDoesNotExist, self.sqs.send_message,
             {"QueueUrl": url + "-missing", "MessageBody": "x"}, "AWS.SimpleQueueService.NonExistentQueue"),
            (self.sqs.exceptions.QueueNameExists, self.sqs.create_queue,
             {"QueueName": "exc-q", "Attributes": {"DelaySeconds": "7"}}, "QueueAlreadyExists"),
            (self.sqs.exceptions.EmptyBatchRequest, self.sqs.delete_message_batch,
             {"QueueUrl": url, "Entries": []}, "EmptyBatchRequest"),
        ]
        for cls, call, kwargs, code in cases:
            with self.subTest(call=call.__name__, code=code):
                try:
                    call(**kwargs)
                except cls as e:
                    self.assertEqual(e.response["Error"]["Code"], code)
                    self.assertEqual(e.response["ResponseMetadata"]["HTTPStatusCode"], 400)
                else:
                    self.fail("no error")


class WireTests(SqsCase):
    def test_raw_answers(self):
        status, headers, body = raw("AmazonSQS.CreateQueue", '{"QueueName":"wire"}')
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/x-amz-json-1.0")
        self.assertEqual(len(headers["x-amzn-requestid"]), 36)
        status, headers, body = raw("AmazonSQS.GetQueueUrl", '{"QueueName":"nope"}')
        self.assertEqual(status, 400)
        self.assertEqual(headers["x-amzn-query-error"], "AWS.SimpleQueueService.NonExistentQueue;Sender")
        # The modeled exception name picks the SDK's class; the header keeps the code.
        self.assertEqual(body, {"__type": "QueueDoesNotExist",
                                "message": "The specified queue does not exist for this wsdl version."})
        status, _, body = raw("AmazonSQS.SendMessage", '{"MessageBody":"x","QueueUrl":5}')
        self.assertEqual(body["message"], "Start of structure or map found where not expected: QueueUrl must be a string")
        status, _, body = raw("AmazonSQS.ListQueues", "{} x")
        self.assertEqual(body["__type"], "SerializationException")
        self.assertTrue(body["message"].startswith("invalid JSON: "))
        self.assertIn("trailing characters", body["message"])
        status, _, body = raw("AmazonSQS.ListQueues", "[" * 128 + "]" * 128)
        self.assertIn("recursion limit exceeded", body["message"])
        status, headers, body = raw(None, "{")
        self.assertEqual(body["__type"], "MissingAuthenticationToken")
        self.assertEqual(headers["x-amzn-query-error"], "MissingAuthenticationToken;Sender")
        status, headers, body = raw("AmazonSQS.FooBar", "{}")
        self.assertEqual(body, {"__type": "InvalidAction", "message": "Could not find operation FooBar for this service"})

    def test_query_form_is_answered_in_xml(self):
        # botocore before 1.31.81 (Debian 12's python3-boto3 on its
        # python3-botocore 1.29.27), Debian 12's awscli 2.9.19 (a CLI version
        # 2 with a botocore of its own) and aws-sdk v2 before 2.1491 send the
        # query form and read only XML answers.
        form = "Action=SendMessage&Version=2012-11-05&QueueUrl=x&MessageBody=hi"
        for path, body in (("/", form), ("/?Action=ListQueues&Version=2012-11-05", "")):
            req = urllib.request.Request(
                SERVER.endpoint + path, data=body.encode(), method="POST",
                headers={"Authorization": AUTH, "Content-Type": "application/x-www-form-urlencoded; charset=utf-8"})
            with self.assertRaises(urllib.error.HTTPError) as cm:
                urllib.request.urlopen(req, timeout=30)
            status, headers, text = cm.exception.code, cm.exception.headers, cm.exception.read()
            self.assertEqual(status, 400)
            self.assertTrue(headers["content-type"].startswith("text/xml"), headers["content-type"])
            root = ET.fromstring(text)
            ns = {"q": "http://queue.amazonaws.com/doc/2012-11-05/"}
            self.assertEqual(root.tag, "{http://queue.amazonaws.com/doc/2012-11-05/}ErrorResponse")
            self.assertEqual(root.findtext("q:Error/q:Type", namespaces=ns), "Sender")
            self.assertEqual(root.findtext("q:Error/q:Code", namespaces=ns), "MissingAuthenticationToken")
            message = root.findtext("q:Error/q:Message", namespaces=ns)
            action = "SendMessage" if body else "ListQueues"
            self.assertIn(f"Action={action}", message)
            for needed in ("AWS JSON protocol", "query protocol", "botocore before 1.31.81",
                           "Debian 12's python3-botocore 1.29.27, under its python3-boto3",
                           "Debian 12's awscli 2.9.19 (an AWS CLI version 2, with a botocore of its own)",
                           "aws-sdk v2 before 2.1491"):
                self.assertIn(needed, message)
            self.assertEqual(root.findtext("q:RequestId", namespaces=ns), headers["x-amzn-requestid"])
            # What an old client's query parser makes of it.
            parsed = botocore.parsers.create_parser("query").parse(
                {"status_code": status, "headers": dict(headers), "body": text}, None)
            self.assertEqual(parsed["Error"]["Code"], "MissingAuthenticationToken")
            self.assertEqual(parsed["Error"]["Message"], message)
        # A JSON-form request without a target keeps its JSON answer.
        status, headers, body = raw(None, "{}")
        self.assertEqual((status, body), (400, {"__type": "MissingAuthenticationToken",
                                                "message": "Missing X-Amz-Target header"}))

    def test_unpadded_base64_and_digests(self):
        url = self.queue("digests")
        status, _, sent = raw("AmazonSQS.SendMessage", json.dumps({
            "QueueUrl": url, "MessageBody": "x",
            "MessageAttributes": {"b": {"DataType": "Binary", "BinaryValue": "aGk"},
                                  "a": {"DataType": "String", "StringValue": "b"}}}))
        self.assertEqual(status, 200, sent)
        self.assertEqual(sent["MD5OfMessageBody"], hashlib.md5(b"x").hexdigest())
        expected = attr_digest({"a": {"DataType": "String", "StringValue": "b"},
                                "b": {"DataType": "Binary", "BinaryValue": b"hi"}})
        self.assertEqual(sent["MD5OfMessageAttributes"], expected)
        m = self.sqs.receive_message(QueueUrl=url, MessageAttributeNames=["All"])["Messages"][0]
        self.assertEqual(m["MessageAttributes"]["b"]["BinaryValue"], b"hi")
        self.assertEqual(m["MD5OfMessageAttributes"], expected)


class MessageTests(SqsCase):
    def test_send_receive_delete_and_receipt_handles(self):
        url = self.queue("hello")
        self.sqs.send_message(QueueUrl=url, MessageBody="hello")
        m1 = self.sqs.receive_message(QueueUrl=url, VisibilityTimeout=0, AttributeNames=["All"])["Messages"][0]
        m2 = self.sqs.receive_message(QueueUrl=url, VisibilityTimeout=0, AttributeNames=["All"])["Messages"][0]
        for m in (m1, m2):
            self.assertRegex(m["ReceiptHandle"], r"^[0-9a-f]{64}$")
        self.assertNotEqual(m1["ReceiptHandle"], m2["ReceiptHandle"])
        self.assertEqual(m1["Attributes"]["ApproximateReceiveCount"], "1")
        self.assertEqual(m2["Attributes"]["ApproximateReceiveCount"], "2")
        self.assertEqual(m1["Attributes"]["ApproximateFirstReceiveTimestamp"],
                         m2["Attributes"]["ApproximateFirstReceiveTimestamp"])
        self.assertEqual(m1["Attributes"]["SenderId"], ACCOUNT)
        self.sqs.delete_message(QueueUrl=url, ReceiptHandle=m1["ReceiptHandle"])
        self.sqs.delete_message(QueueUrl=url, ReceiptHandle=m1["ReceiptHandle"])
        self.assertNotIn("Messages", self.sqs.receive_message(QueueUrl=url))
        r = self.error(self.sqs.delete_message, QueueUrl=url, ReceiptHandle="bogus")
        self.assertError(r, "ReceiptHandleIsInvalid", "The input receipt handle is invalid.")

    def test_size_limit(self):
        url = self.queue("big")
        self.sqs.send_message(QueueUrl=url, MessageBody="x" * 262144)
        r = self.error(self.sqs.send_message, QueueUrl=url, MessageBody="x" * 262145)
        self.assertError(r, "InvalidParameterValue",
                         "One or more parameters are invalid. Reason: Message must be shorter than 262144 bytes.")

    def test_visibility_expiry_and_change(self):
        url = self.queue("vis")
        self.sqs.send_message(QueueUrl=url, MessageBody="v")
        m = self.sqs.receive_message(QueueUrl=url, VisibilityTimeout=1)["Messages"][0]
        # Visible again once its second is up: a long poll waits for that.
        m2 = self.sqs.receive_message(QueueUrl=url, VisibilityTimeout=30, WaitTimeSeconds=20)["Messages"][0]
        self.assertEqual(m2["MessageId"], m["MessageId"])
        # Hidden while its timeout lasts.
        self.assertNotIn("Messages", self.sqs.receive_message(QueueUrl=url))
        # The older handle still names the message.
        self.sqs.change_message_visibility(QueueUrl=url, ReceiptHandle=m["ReceiptHandle"], VisibilityTimeout=0)
        self.assertIn("Messages", self.sqs.receive_message(QueueUrl=url, VisibilityTimeout=30))
        r = self.error(self.sqs.change_message_visibility, QueueUrl=url, ReceiptHandle=m["ReceiptHandle"],
                       VisibilityTimeout=43201)
        self.assertError(r, "InvalidParameterValue",
                         "Value 43201 for parameter VisibilityTimeout is invalid. Reason: Must be between 0 and "
                         "43200, if provided.")

    def test_delay(self):
        url = self.queue("delayed")
        # A delay no run outlasts keeps its message out of sight however slow
        # the machine: a receive finds nothing, and the queue counts it
        # delayed rather than visible.
        self.sqs.send_message(QueueUrl=url, MessageBody="later", DelaySeconds=900)
        self.assertNotIn("Messages", self.sqs.receive_message(QueueUrl=url))
        counts = self.sqs.get_queue_attributes(
            QueueUrl=url, AttributeNames=["ApproximateNumberOfMessages", "ApproximateNumberOfMessagesDelayed"])
        self.assertEqual(counts["Attributes"], {"ApproximateNumberOfMessages": "0",
                                                "ApproximateNumberOfMessagesDelayed": "1"})
        # A short delay ends on its own: a long poll gets the message once it
        # does (the poll's own looks find it, well inside the poll's time).
        self.sqs.send_message(QueueUrl=url, MessageBody="soon", DelaySeconds=1)
        got = self.sqs.receive_message(QueueUrl=url, WaitTimeSeconds=20, MaxNumberOfMessages=10)
        self.assertEqual([m["Body"] for m in got.get("Messages", [])], ["soon"])

    def test_long_poll(self):
        url = self.queue("poll")
        t0 = time.monotonic()
        self.assertNotIn("Messages", self.sqs.receive_message(QueueUrl=url, WaitTimeSeconds=1))
        elapsed = time.monotonic() - t0
        self.assertGreaterEqual(elapsed, 0.95)
        self.assertLess(elapsed, 5)

        r = self.error(self.sqs.receive_message, QueueUrl=url + "-missing", WaitTimeSeconds=21)
        self.assertError(r, "InvalidParameterValue",
                         "Value 21 for parameter WaitTimeSeconds is invalid. Reason: Must be >= 0 and <= 20, if "
                         "provided.")

    def test_send_wakes_long_poll(self):
        # A server whose polls never look again on their own within their
        # 20 s: a pass of the poll that runs before then was woken, and the
        # server says so. The send must wake it; the message alone would
        # also come at the poll's end.
        with Server("--sqs-repoll-ms", "3600000", env={"SPDLOG_LEVEL": "debug"}) as server:
            sqs = server.client("sqs")
            url = sqs.create_queue(QueueName="wake")["QueueUrl"]
            got = []
            mark = server.lines_printed()
            poll = threading.Thread(target=lambda: got.append(sqs.receive_message(QueueUrl=url, WaitTimeSeconds=20)))
            poll.start()
            try:
                server.wait_for_lines("request parked", since=mark)
                server.client("sqs").send_message(QueueUrl=url, MessageBody="wake")
            finally:
                poll.join()
            self.assertEqual([m["Body"] for m in got[0].get("Messages", [])], ["wake"])
            server.wait_for_lines("sqs long poll woken", since=mark, timeout=30)

    def test_many_long_polls_do_not_stall_other_requests(self):
        url = self.queue("crowd")
        clients = [SERVER.client("sqs") for _ in range(12)]
        results = []
        threads = [threading.Thread(target=lambda c=c: results.append(c.receive_message(QueueUrl=url, WaitTimeSeconds=20)))
                   for c in clients]
        mark = SERVER.lines_printed()
        for t in threads:
            t.start()
        SERVER.wait_for_lines("request parked", count=len(clients), since=mark)
        t0 = time.monotonic()
        self.sqs.list_queues()
        other = self.queue("crowd-other")
        self.sqs.send_message(QueueUrl=other, MessageBody="x")
        # A few milliseconds are expected; a held thread would wait out the polls.
        self.assertLess(time.monotonic() - t0, 10)
        # Wake the polls rather than wait out their time.
        for i in range(len(clients)):
            self.sqs.send_message(QueueUrl=url, MessageBody=f"w{i}")
        for t in threads:
            t.join()
        self.assertEqual(len(results), 12)

    def test_fifo_order_and_deduplication(self):
        f = self.queue("f.fifo", FifoQueue="true", ContentBasedDeduplication="true")
        a = self.sqs.send_message(QueueUrl=f, MessageBody="x", MessageGroupId="g")
        b = self.sqs.send_message(QueueUrl=f, MessageBody="x", MessageGroupId="g")
        self.assertEqual(a["MessageId"], b["MessageId"])
        self.assertRegex(a["SequenceNumber"], r"^\d{18}$")
        self.assertEqual(a["SequenceNumber"], b["SequenceNumber"])
        c = self.sqs.send_message(QueueUrl=f, MessageBody="x", MessageGroupId="g", MessageDeduplicationId="other")
        self.assertNotEqual(c["MessageId"], a["MessageId"])
        r = self.error(self.sqs.send_message, QueueUrl=f, MessageBody="y")
        self.assertError(r, "MissingParameter", "The request must contain the parameter MessageGroupId.")
        r = self.error(self.sqs.send_message, QueueUrl=f, MessageBody="y", MessageGroupId="g", DelaySeconds=5)
        self.assertError(r, "InvalidParameterValue",
                         "Value 5 for parameter DelaySeconds is invalid. Reason: The request include parameter that "
                         "is not valid for this queue type.")

        f2 = self.queue("f2.fifo", FifoQueue="true", ContentBasedDeduplication="true")
        for body, group in (("m1", "g"), ("m2", "g"), ("m3", "h")):
            self.sqs.send_message(QueueUrl=f2, MessageBody=body, MessageGroupId=group)
        r1 = self.sqs.receive_message(QueueUrl=f2, MaxNumberOfMessages=1)["Messages"]
        r2 = self.sqs.receive_message(QueueUrl=f2, MaxNumberOfMessages=1)["Messages"]
        self.assertEqual([r1[0]["Body"], r2[0]["Body"]], ["m1", "m3"])
        self.assertNotIn("Messages", self.sqs.receive_message(QueueUrl=f2))
        self.sqs.delete_message(QueueUrl=f2, ReceiptHandle=r1[0]["ReceiptHandle"])
        r3 = self.sqs.receive_message(QueueUrl=f2, AttributeNames=["All"])["Messages"]
        self.assertEqual(r3[0]["Body"], "m2")
        self.assertEqual(r3[0]["Attributes"]["MessageGroupId"], "g")
        self.assertRegex(r3[0]["Attributes"]["SequenceNumber"], r"^\d{18}$")

        plain = self.queue("fifo-plain.fifo", FifoQueue="true")
        r = self.error(self.sqs.send_message, QueueUrl=plain, MessageBody="y", MessageGroupId="g")
        self.assertError(r, "InvalidParameterValue",
                         "The queue should either have ContentBasedDeduplication enabled or MessageDeduplicationId "
                         "provided explicitly")

    def test_redrive_to_dead_letter_queue(self):
        dlq = self.queue("dlq")
        dlq_arn = f"arn:aws:sqs:us-east-1:{ACCOUNT}:dlq"
        src = self.queue("src", VisibilityTimeout=0,
                         RedrivePolicy=json.dumps({"deadLetterTargetArn": dlq_arn, "maxReceiveCount": "2"}))
        policy = self.sqs.get_queue_attributes(QueueUrl=src, AttributeNames=["RedrivePolicy"])
        self.assertEqual(policy["Attributes"]["RedrivePolicy"],
                         '{"deadLetterTargetArn":"arn:aws:sqs:us-east-1:123456789012:dlq","maxReceiveCount":2}')
        sent = self.sqs.send_message(QueueUrl=src, MessageBody="m")
        counts = []
        for _ in range(3):
            got = self.sqs.receive_message(QueueUrl=src, AttributeNames=["ApproximateReceiveCount", "SentTimestamp"])
            counts.append([m["Attributes"]["ApproximateReceiveCount"] for m in got.get("Messages", [])])
        self.assertEqual(counts, [["1"], ["2"], []])
        moved = self.sqs.receive_message(QueueUrl=dlq, AttributeNames=["All"])["Messages"][0]
        self.assertEqual(moved["MessageId"], sent["MessageId"])
        self.assertEqual(moved["Body"], "m")
        self.assertEqual(moved["Attributes"]["ApproximateReceiveCount"], "1")
        r = self.error(self.sqs.set_queue_attributes, QueueUrl=src,
                       Attributes={"RedrivePolicy": json.dumps({"deadLetterTargetArn": "x", "maxReceiveCount": 1})})
        self.assertError(r, "AWS.SimpleQueueService.NonExistentQueue", "Could not find DLQ for x")

        # A dead-letter queue deleted later never costs a message.
        self.sqs.send_message(QueueUrl=src, MessageBody="kept")
        self.sqs.receive_message(QueueUrl=src)
        self.sqs.receive_message(QueueUrl=src)
        self.sqs.delete_queue(QueueUrl=dlq)
        got = self.sqs.receive_message(QueueUrl=src)
        self.assertEqual(got["Messages"][0]["Body"], "kept")

    def test_batches_with_mixed_entries(self):
        url = self.queue("batch")
        r = self.error(self.sqs.send_message_batch, QueueUrl=url,
                       Entries=[{"Id": str(i), "MessageBody": "x"} for i in range(11)])
        self.assertError(r, "TooManyEntriesInBatchRequest",
                         "Maximum number of entries per request are 10. You have sent 11.")
        r = self.error(self.sqs.send_message_batch, QueueUrl=url,
                       Entries=[{"Id": "a", "MessageBody": "x"}, {"Id": "a", "MessageBody": "y"}])
        self.assertError(r, "BatchEntryIdsNotDistinct", "Id a repeated.")
        status, _, body = raw("AmazonSQS.SendMessageBatch", json.dumps({"QueueUrl": url, "Entries": []}))
        self.assertEqual(body, {"__type": "EmptyBatchRequest",
                                "message": "There should be at least one SendMessageBatchRequestEntry in the request."})
        r = self.error(self.sqs.send_message_batch, QueueUrl=url,
                       Entries=[{"Id": str(i), "MessageBody": "x" * 100000} for i in range(3)])
        self.assertError(r, "BatchRequestTooLong",
                         "Batch requests cannot be longer than 262144 bytes. You have sent 300000 bytes.")

        res = self.sqs.send_message_batch(QueueUrl=url, Entries=[
            {"Id": "ok", "MessageBody": "a", "MessageAttributes": {"k": {"DataType": "String", "StringValue": "v"}}},
            {"Id": "bad", "MessageBody": "b", "DelaySeconds": 1000},
            {"Id": "ok2", "MessageBody": "c"}])
        self.assertEqual([e["Id"] for e in res["Successful"]], ["ok", "ok2"])
        self.assertEqual(res["Failed"], [{
            "Id": "bad", "Code": "InvalidParameterValue", "SenderFault": True,
            "Message": "Value 1000 for parameter DelaySeconds is invalid. Reason: DelaySeconds must be >= 0 and <= 900."}])
        self.assertEqual(res["Successful"][0]["MD5OfMessageAttributes"],
                         attr_digest({"k": {"DataType": "String", "StringValue": "v"}}))

        got = self.sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10)["Messages"]
        self.assertEqual(sorted(m["Body"] for m in got), ["a", "c"])
        d = self.sqs.delete_message_batch(QueueUrl=url, Entries=[
            {"Id": "x", "ReceiptHandle": got[0]["ReceiptHandle"]}, {"Id": "y", "ReceiptHandle": "zz"}])
        self.assertEqual(d["Successful"], [{"Id": "x"}])
        self.assertEqual(d["Failed"], [{"Id": "y", "Code": "ReceiptHandleIsInvalid", "SenderFault": True,
                                        "Message": 'The input receipt handle "zz" is not a valid receipt handle.'}])
        c = self.sqs.change_message_visibility_batch(QueueUrl=url, Entries=[
            {"Id": "v", "ReceiptHandle": got[1]["ReceiptHandle"], "VisibilityTimeout": 0},
            {"Id": "w", "ReceiptHandle": got[1]["ReceiptHandle"], "VisibilityTimeout": 50000},
            {"Id": "z", "ReceiptHandle": "zz"}])
        self.assertEqual(c["Successful"], [{"Id": "v"}])
        self.assertEqual([(f["Id"], f["Code"]) for f in c["Failed"]],
                         [("w", "InvalidParameterValue"), ("z", "ReceiptHandleIsInvalid")])
        self.assertEqual(self.sqs.receive_message(QueueUrl=url)["Messages"][0]["Body"], got[1]["Body"])

    def test_filtered_message_attributes(self):
        url = self.queue("filtered")
        attrs = {"attr": {"DataType": "String", "StringValue": "1"},
                 "attr.x": {"DataType": "Number", "StringValue": "2"},
                 "other": {"DataType": "String", "StringValue": "3"}}
        self.sqs.send_message(QueueUrl=url, MessageBody="m", MessageAttributes=attrs)
        m = self.sqs.receive_message(QueueUrl=url, VisibilityTimeout=0, MessageAttributeNames=["attr.*"])["Messages"][0]
        self.assertEqual(sorted(m["MessageAttributes"]), ["attr", "attr.x"])
        self.assertEqual(m["MD5OfMessageAttributes"],
                         attr_digest({k: v for k, v in attrs.items() if k.startswith("attr")}))
        m = self.sqs.receive_message(QueueUrl=url, VisibilityTimeout=0)["Messages"][0]
        self.assertNotIn("MessageAttributes", m)
        self.assertNotIn("MD5OfMessageAttributes", m)


if __name__ == "__main__":
    unittest.main()
