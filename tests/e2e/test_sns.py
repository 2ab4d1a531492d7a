"""SNS through boto3 against a real velk-server, with delivery into real SQS queues."""
import base64
import json
import re
import unittest

import botocore.exceptions

from harness import ACCOUNT, REGION, ServerTestCase


class SnsTestCase(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sns = cls.server.client("sns")
        cls.sqs = cls.server.client("sqs")

    def error(self, call, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            call(**kwargs)
        return cm.exception.response

    def assertError(self, response, status, code, message):
        self.assertEqual(response["ResponseMetadata"]["HTTPStatusCode"], status)
        self.assertEqual(response["Error"]["Code"], code)
        self.assertEqual(response["Error"]["Message"], message)

    def queue(self, name, **attributes):
        url = self.sqs.create_queue(QueueName=name, Attributes=attributes)["QueueUrl"]
        arn = self.sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
        return url, arn

    def drain(self, url, **kwargs):
        got = self.sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, MessageAttributeNames=["All"],
                                       **kwargs).get("Messages", [])
        for m in got:
            self.sqs.delete_message(QueueUrl=url, ReceiptHandle=m["ReceiptHandle"])
        return got


class TopicTest(SnsTestCase):
    def test_create_get_set_delete(self):
        arn = self.sns.create_topic(Name="orders", Tags=[{"Key": "team", "Value": "a"}])["TopicArn"]
        self.assertEqual(arn, f"arn:aws:sns:{REGION}:{ACCOUNT}:orders")
        self.assertEqual(self.sns.create_topic(Name="orders")["TopicArn"], arn)
        attrs = self.sns.get_topic_attributes(TopicArn=arn)["Attributes"]
        self.assertEqual(sorted(attrs), ["DisplayName", "EffectiveDeliveryPolicy", "Owner", "Policy",
                                         "SubscriptionsConfirmed", "SubscriptionsDeleted", "SubscriptionsPending",
                                         "TopicArn"])
        policy = json.loads(attrs["Policy"])
        self.assertEqual(policy["Id"], "__default_policy_ID")
        self.assertEqual(policy["Statement"][0]["Condition"]["StringEquals"]["AWS:SourceOwner"], ACCOUNT)
        self.sns.set_topic_attributes(TopicArn=arn, AttributeName="DisplayName", AttributeValue="Orders & more")
        self.assertEqual(self.sns.get_topic_attributes(TopicArn=arn)["Attributes"]["DisplayName"], "Orders & more")
        self.assertError(self.error(self.sns.create_topic, Name="orders", Attributes={"DisplayName": "other"}), 400,
                         "InvalidParameter",
                         "Invalid parameter: Attributes Reason: Topic already exists with different attributes")
        self.assertError(self.error(self.sns.set_topic_attributes, TopicArn=arn, AttributeName="FifoTopic",
                                    AttributeValue="true"), 400, "InvalidParameter", "Invalid parameter: AttributeName")
        self.sns.delete_topic(TopicArn=arn)
        self.sns.delete_topic(TopicArn=arn)
        self.assertError(self.error(self.sns.get_topic_attributes, TopicArn=arn), 404, "NotFound",
                         "Topic does not exist")

    def test_name_rules(self):
        for name, attributes in [("bad.fifo", {}), ("bad", {"FifoTopic": "true"}), ("a b", {}), ("x" * 257, {})]:
            with self.subTest(name=name[:20]):
                self.assertError(self.error(self.sns.create_topic, Name=name, Attributes=attributes), 400,
                                 "InvalidParameter", "Invalid parameter: Topic Name")
        arn = self.sns.create_topic(Name="ok.fifo", Attributes={"FifoTopic": "true"})["TopicArn"]
        attrs = self.sns.get_topic_attributes(TopicArn=arn)["Attributes"]
        self.assertEqual((attrs["FifoTopic"], attrs["ContentBasedDeduplication"]), ("true", "false"))

    def test_paging_and_other_regions(self):
        west = self.server.client("sns", region="eu-west-1")
        arns = [west.create_topic(Name=f"page-{i:03}")["TopicArn"] for i in range(205)]
        first = west.list_topics()
        self.assertEqual(len(first["Topics"]), 100)
        self.assertEqual(first["NextToken"], "100")
        listed = [t["TopicArn"] for page in west.get_paginator("list_topics").paginate() for t in page["Topics"]]
        self.assertEqual(listed, arns)
        self.assertTrue(all(a.startswith("arn:aws:sns:eu-west-1:") for a in listed))
        self.assertFalse(any(t["TopicArn"] in arns for t in self.sns.list_topics()["Topics"]))
        self.assertError(self.error(west.list_topics, NextToken="-1"), 400, "InvalidParameter",
                         "Invalid parameter: NextToken")

    def test_tags(self):
        arn = self.sns.create_topic(Name="tagged")["TopicArn"]
        self.sns.tag_resource(ResourceArn=arn, Tags=[{"Key": f"k{i}", "Value": "v"} for i in range(50)])
        self.assertError(self.error(self.sns.tag_resource, ResourceArn=arn, Tags=[{"Key": "more", "Value": "x"}]),
                         400, "TagLimitExceeded", "Could not complete request: tag quota of per resource exceeded")
        self.sns.untag_resource(ResourceArn=arn, TagKeys=[f"k{i}" for i in range(1, 50)])
        self.sns.tag_resource(ResourceArn=arn, Tags=[{"Key": "k0", "Value": "new"}, {"Key": "b", "Value": "2"}])
        self.assertEqual(self.sns.list_tags_for_resource(ResourceArn=arn)["Tags"],
                         [{"Key": "k0", "Value": "new"}, {"Key": "b", "Value": "2"}])
        self.assertError(self.error(self.sns.list_tags_for_resource, ResourceArn=arn + ":sub"), 404,
                         "ResourceNotFound", "Resource does not exist")

    def test_permissions(self):
        arn = self.sns.create_topic(Name="shared")["TopicArn"]
        self.sns.add_permission(TopicArn=arn, Label="L", AWSAccountId=["111111111111"], ActionName=["Publish"])
        statements = json.loads(self.sns.get_topic_attributes(TopicArn=arn)["Attributes"]["Policy"])["Statement"]
        self.assertEqual(statements[1], {"Action": ["SNS:Publish"], "Effect": "Allow",
                                         "Principal": {"AWS": ["arn:aws:iam::111111111111:root"]},
                                         "Resource": arn, "Sid": "L"})
        self.assertError(self.error(self.sns.add_permission, TopicArn=arn, Label="L", AWSAccountId=["1"],
                                    ActionName=["Publish"]), 400, "InvalidParameter",
                         "Invalid parameter: Statement already exists")
        self.sns.remove_permission(TopicArn=arn, Label="L")
        statements = json.loads(self.sns.get_topic_attributes(TopicArn=arn)["Attributes"]["Policy"])["Statement"]
        self.assertEqual([s["Sid"] for s in statements], ["__default_statement_ID"])


class SubscriptionTest(SnsTestCase):
    def test_every_protocol(self):
        arn = self.sns.create_topic(Name="protocols")["TopicArn"]
        _, queue_arn = self.queue("protocols-q")
        cases = [
            ("sqs", queue_arn, False),
            ("http", "http://example.com/hook", True),
            ("https", "https://example.com/hook", True),
            ("email", "a@example.com", True),
            ("email-json", "b@example.com", True),
            ("sms", "+15550100", False),
            ("lambda", f"arn:aws:lambda:{REGION}:{ACCOUNT}:function:f", False),
            ("firehose", f"arn:aws:firehose:{REGION}:{ACCOUNT}:deliverystream/s", False),
            ("application", None, False),
        ]
        made = {}
        for protocol, endpoint, pending in cases:
            with self.subTest(protocol=protocol):
                kwargs = {"TopicArn": arn, "Protocol": protocol}
                if endpoint is not None:
                    kwargs["Endpoint"] = endpoint
                sub = self.sns.subscribe(**kwargs)["SubscriptionArn"]
                if pending:
                    self.assertEqual(sub, "pending confirmation")
                    sub = self.sns.subscribe(ReturnSubscriptionArn=True, **kwargs)["SubscriptionArn"]
                self.assertTrue(sub.startswith(arn + ":"))
                made[protocol] = sub
                attrs = self.sns.get_subscription_attributes(SubscriptionArn=sub)["Attributes"]
                self.assertEqual(attrs["PendingConfirmation"], "true" if pending else "false")
                self.assertEqual(attrs["Endpoint"], endpoint or "")
        attrs = self.sns.get_topic_attributes(TopicArn=arn)["Attributes"]
        self.assertEqual((attrs["SubscriptionsConfirmed"], attrs["SubscriptionsPending"]), ("5", "4"))
        listed = self.sns.list_subscriptions_by_topic(TopicArn=arn)["Subscriptions"]
        self.assertEqual([s["Protocol"] for s in listed], [c[0] for c in cases])
        self.assertTrue(all(s["Owner"] == ACCOUNT for s in listed))
        self.sns.unsubscribe(SubscriptionArn=made["sms"])
        self.assertEqual(len(self.sns.list_subscriptions_by_topic(TopicArn=arn)["Subscriptions"]), 8)
        self.assertIn(made["sqs"], [s["SubscriptionArn"] for s in self.sns.list_subscriptions()["Subscriptions"]])
        self.sns.delete_topic(TopicArn=arn)
        self.assertError(self.error(self.sns.get_subscription_attributes, SubscriptionArn=made["sqs"]), 404,
                         "NotFound", "Subscription does not exist")

    def test_subscribe_errors(self):
        arn = self.sns.create_topic(Name="sub-errors")["TopicArn"]
        cases = [
            ({"Protocol": "SQS", "Endpoint": "arn:x"},
             "Invalid parameter: Amazon SNS does not support this protocol string: SQS"),
            ({"Protocol": "sqs"}, "Invalid parameter: Endpoint"),
            ({"Protocol": "sqs", "Endpoint": "queue"}, "Invalid parameter: SQS endpoint ARN"),
            ({"Protocol": "https", "Endpoint": "http://x"},
             "Invalid parameter: Endpoint must match the specified protocol"),
            ({"Protocol": "sqs", "Endpoint": "arn:x", "Attributes": {"FilterPolicy": "[]"}},
             "Invalid parameter: FilterPolicy: Filter policy must be a JSON object"),
        ]
        for kwargs, message in cases:
            with self.subTest(message=message):
                self.assertError(self.error(self.sns.subscribe, TopicArn=arn, **kwargs), 400, "InvalidParameter",
                                 message)
        sub = self.sns.subscribe(TopicArn=arn, Protocol="sqs", Endpoint="arn:aws:sqs:us-east-1:1:q")["SubscriptionArn"]
        for name, value, message in [
            ("RawMessageDelivery", "True", "Invalid parameter: RawMessageDelivery: Invalid value"),
            ("FilterPolicyScope", "Body", "Invalid parameter: FilterPolicyScope: Invalid value [x]. "
                                          "Please use either MessageBody or MessageAttributes"),
            ("Owner", "x", "Invalid parameter: AttributeName"),
        ]:
            with self.subTest(name=name):
                self.assertError(self.error(self.sns.set_subscription_attributes, SubscriptionArn=sub,
                                            AttributeName=name, AttributeValue=value), 400, "InvalidParameter", message)
        self.assertError(self.error(self.sns.confirm_subscription, TopicArn=arn, Token="nope"), 400,
                         "InvalidParameter", "Invalid parameter: Token")

    def test_paging(self):
        arn = self.sns.create_topic(Name="many-subs")["TopicArn"]
        subs = [self.sns.subscribe(TopicArn=arn, Protocol="sqs", Endpoint=f"arn:aws:sqs:{REGION}:{ACCOUNT}:q{i}")
                ["SubscriptionArn"] for i in range(105)]
        first = self.sns.list_subscriptions_by_topic(TopicArn=arn)
        self.assertEqual((len(first["Subscriptions"]), first["NextToken"]), (100, "100"))
        paged = [s["SubscriptionArn"] for page in
                 self.sns.get_paginator("list_subscriptions_by_topic").paginate(TopicArn=arn)
                 for s in page["Subscriptions"]]
        self.assertEqual(paged, subs)


class PublishTest(SnsTestCase):
    def test_enveloped_and_raw_delivery(self):
        arn = self.sns.create_topic(Name="deliveries")["TopicArn"]
        env_url, env_arn = self.queue("enveloped")
        raw_url, raw_arn = self.queue("raw")
        env_sub = self.sns.subscribe(TopicArn=arn, Protocol="sqs", Endpoint=env_arn)["SubscriptionArn"]
        self.sns.subscribe(TopicArn=arn, Protocol="sqs", Endpoint=raw_arn,
                           Attributes={"RawMessageDelivery": "true"})
        attributes = {"color": {"DataType": "String", "StringValue": "red"},
                      "n": {"DataType": "Number", "StringValue": "5"},
                      "blob": {"DataType": "Binary", "BinaryValue": b"\x00\x01"},
                      "list": {"DataType": "String.Array", "StringValue": '["a","b"]'}}
        published = self.sns.publish(TopicArn=arn, Message="hello <&>", MessageAttributes=attributes)
        envelope_msg = self.drain(env_url)
        self.assertEqual(len(envelope_msg), 1)
        self.assertNotIn("MessageAttributes", envelope_msg[0])
        body = json.loads(envelope_msg[0]["Body"])
        self.assertEqual(body["Type"], "Notification")
        self.assertEqual(body["Message"], "hello <&>")
        self.assertEqual(body["MessageId"], published["MessageId"])
        self.assertEqual(body["TopicArn"], arn)
        self.assertEqual(body["SignatureVersion"], "1")
        self.assertTrue(body["Timestamp"].endswith(".000Z"))
        self.assertIn("Action=Unsubscribe&SubscriptionArn=" + env_sub, body["UnsubscribeURL"])
        self.assertNotIn("Subject", body)
        self.assertEqual(body["MessageAttributes"]["blob"], {"Type": "Binary", "Value": "AAE="})
        self.assertEqual(list(body), sorted(body))

        raw_msg = self.drain(raw_url)
        self.assertEqual(len(raw_msg), 1)
        self.assertEqual(raw_msg[0]["Body"], "hello <&>")
        got = raw_msg[0]["MessageAttributes"]
        self.assertEqual(got["color"], {"StringValue": "red", "DataType": "String"})
        self.assertEqual(got["blob"], {"BinaryValue": b"\x00\x01", "DataType": "Binary"})
        self.assertEqual(got["list"]["DataType"], "String.Array")

        self.sns.publish(TopicArn=arn, Message="s", Subject="")
        self.assertEqual(json.loads(self.drain(env_url)[0]["Body"])["Subject"], "")

    def test_filter_policies(self):
        arn = self.sns.create_topic(Name="filtered")["TopicArn"]
        attr_url, attr_arn = self.queue("by-attributes")
        body_url, body_arn = self.queue("by-body")
        self.sns.subscribe(TopicArn=arn, Protocol="sqs", Endpoint=attr_arn, Attributes={
            "RawMessageDelivery": "true",
            "FilterPolicy": json.dumps({"color": ["red", {"prefix": "bl"}], "age": [{"numeric": [">=", 10, "<", 20]}]})})
        body_sub = self.sns.subscribe(TopicArn=arn, Protocol="sqs", Endpoint=body_arn,
                                      Attributes={"RawMessageDelivery": "true"})["SubscriptionArn"]
        self.sns.set_subscription_attributes(SubscriptionArn=body_sub, AttributeName="FilterPolicyScope",
                                             AttributeValue="MessageBody")
        self.sns.set_subscription_attributes(SubscriptionArn=body_sub, AttributeName="FilterPolicy",
                                             AttributeValue=json.dumps({"order": {"state": ["paid"]}}))
        cases = [
            ({"color": "red", "age": ("Number", "19.5")}, True),
            ({"color": "blue", "age": ("Number", "10")}, True),
            ({"color": "green", "age": ("Number", "15")}, False),
            ({"color": "red", "age": ("Number", "20")}, False),
            ({"color": "red"}, False),
        ]
        for i, (attrs, delivered) in enumerate(cases):
            message_attributes = {}
            for k, v in attrs.items():
                data_type, value = v if isinstance(v, tuple) else ("String", v)
                message_attributes[k] = {"DataType": data_type, "StringValue": value}
            self.sns.publish(TopicArn=arn, Message=f"m{i}", MessageAttributes=message_attributes)
        got = sorted(m["Body"] for m in self.drain(attr_url))
        self.assertEqual(got, [f"m{i}" for i, (_, d) in enumerate(cases) if d])

        self.sns.publish(TopicArn=arn, Message=json.dumps({"order": {"state": "paid"}}))
        self.sns.publish(TopicArn=arn, Message=json.dumps({"order": {"state": "open"}}))
        self.sns.publish(TopicArn=arn, Message="not json")
        self.assertEqual([json.loads(m["Body"]) for m in self.drain(body_url)], [{"order": {"state": "paid"}}])

    def test_message_structure(self):
        arn = self.sns.create_topic(Name="structured")["TopicArn"]
        url, qarn = self.queue("structured-q")
        self.sns.subscribe(TopicArn=arn, Protocol="sqs", Endpoint=qarn, Attributes={"RawMessageDelivery": "true"})
        self.sns.publish(TopicArn=arn, MessageStructure="json", Message=json.dumps({"default": "d", "sqs": "s"}))
        self.sns.publish(TopicArn=arn, MessageStructure="json", Message=json.dumps({"default": "d"}))
        self.assertEqual(sorted(m["Body"] for m in self.drain(url)), ["d", "s"])
        self.assertError(self.error(self.sns.publish, TopicArn=arn, MessageStructure="json",
                                    Message=json.dumps({"sqs": 1, "default": "d"})), 400, "InvalidParameter",
                         "Invalid parameter: Message Structure - No default entry in JSON message body")

    def test_fifo_topic_into_fifo_queue(self):
        arn = self.sns.create_topic(Name="events.fifo", Attributes={"FifoTopic": "true"})["TopicArn"]
        url, qarn = self.queue("events.fifo", FifoQueue="true")
        self.sns.subscribe(TopicArn=arn, Protocol="sqs", Endpoint=qarn, Attributes={"RawMessageDelivery": "true"})
        self.assertError(self.error(self.sns.publish, TopicArn=arn, Message="x"), 400, "InvalidParameter",
                         "Invalid parameter: The MessageGroupId parameter is required for FIFO topics")
        first = self.sns.publish(TopicArn=arn, Message="one", MessageGroupId="g", MessageDeduplicationId="d1")
        self.assertEqual(len(first["SequenceNumber"]), 20)
        self.sns.publish(TopicArn=arn, Message="one again", MessageGroupId="g", MessageDeduplicationId="d1")
        self.sns.set_topic_attributes(TopicArn=arn, AttributeName="ContentBasedDeduplication", AttributeValue="true")
        self.sns.publish(TopicArn=arn, Message="abc", MessageGroupId="g")
        got = self.drain(url, AttributeNames=["All"])
        self.assertEqual([m["Body"] for m in got], ["one", "abc"])
        self.assertEqual(got[1]["Attributes"]["MessageDeduplicationId"], "YWJj")
        self.assertEqual(got[1]["Attributes"]["MessageGroupId"], "g")

    def test_a_failing_subscription_does_not_fail_the_publish(self):
        arn = self.sns.create_topic(Name="partly-broken")["TopicArn"]
        first_url, first_arn = self.queue("pb-first")
        _, fifo_arn = self.queue("pb-strict.fifo", FifoQueue="true")
        last_url, last_arn = self.queue("pb-last")
        for q in (first_arn, fifo_arn, f"arn:aws:sqs:{REGION}:{ACCOUNT}:pb-gone", last_arn):
            self.sns.subscribe(TopicArn=arn, Protocol="sqs", Endpoint=q)
        self.assertIn("MessageId", self.sns.publish(TopicArn=arn, Message="m"))
        self.assertEqual(len(self.drain(first_url)), 1)
        self.assertEqual(len(self.drain(last_url)), 1)
        self.server.wait_for_lines(re.escape("subscription=" + arn))

    def test_publish_batch(self):
        arn = self.sns.create_topic(Name="batched")["TopicArn"]
        url, qarn = self.queue("batched-q")
        self.sns.subscribe(TopicArn=arn, Protocol="sqs", Endpoint=qarn, Attributes={"RawMessageDelivery": "true"})
        out = self.sns.publish_batch(TopicArn=arn, PublishBatchRequestEntries=[
            {"Id": "1", "Message": "one", "MessageAttributes": {"k": {"DataType": "String", "StringValue": "v"}}},
            {"Id": "2", "Message": ""},
            {"Id": "3", "Message": "three", "Subject": "s" * 100},
            {"Id": "4", "Message": "four"},
        ])
        self.assertEqual([s["Id"] for s in out["Successful"]], ["1", "4"])
        self.assertEqual([(f["Id"], f["Code"], f["Message"], f["SenderFault"]) for f in out["Failed"]], [
            ("2", "InvalidParameter", "Invalid parameter: Empty message", True),
            ("3", "InvalidParameter", "Subject must be less than 100 characters", True)])
        self.assertEqual(sorted(m["Body"] for m in self.drain(url)), ["four", "one"])
        self.assertError(self.error(self.sns.publish_batch, TopicArn=arn, PublishBatchRequestEntries=[
            {"Id": str(i), "Message": "m"} for i in range(11)]), 400, "TooManyEntriesInBatchRequest",
            "The batch request contains more entries than permissible.")
        self.assertError(self.error(self.sns.publish_batch, TopicArn=arn, PublishBatchRequestEntries=[
            {"Id": "a", "Message": "m"}, {"Id": "a", "Message": "m"}]), 400, "BatchEntryIdsNotDistinct",
            "Two or more batch entries in the request have the same Id.")

    def test_publish_errors_and_sms(self):
        arn = self.sns.create_topic(Name="errors")["TopicArn"]
        cases = [
            ({"TopicArn": arn + "-missing", "Message": ""}, 404, "NotFound", "Topic does not exist"),
            ({"TopicArn": arn, "Message": ""}, 400, "InvalidParameter", "Invalid parameter: Empty message"),
            ({"TopicArn": arn, "Message": "x" * 262145}, 400, "InvalidParameter", "Invalid parameter: Message too long"),
            ({"TopicArn": arn, "Message": "m", "MessageStructure": "JSON"}, 400, "InvalidParameter",
             "Invalid parameter: MessageStructure - No default entry in JSON message body: JSON"),
            ({"Message": "m"}, 400, "InvalidParameter",
             "Invalid parameter: TopicArn or TargetArn Reason: no value for required parameter"),
        ]
        for kwargs, status, code, message in cases:
            with self.subTest(message=message):
                err = self.error(self.sns.publish, **kwargs)
                self.assertError(err, status, code, message)
                self.assertEqual(err["Error"]["Type"], "Sender")
        self.assertIn("MessageId", self.sns.publish(PhoneNumber="+15550100", Message="text me"))
        self.assertIn("MessageId", self.sns.publish(TargetArn=arn, Message="by target"))


class NotImplementedTest(SnsTestCase):
    def test_unimplemented_actions_read_their_input_first(self):
        status, _, body = self.server.request(
            "POST", "/", {"Content-Type": "application/x-www-form-urlencoded",
                          "Authorization": "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/sns/aws4_request, "
                                           "SignedHeaders=host, Signature=x"},
            "Action=DeleteEndpoint&Version=2010-03-31")
        self.assertEqual(status, 400)
        self.assertIn(b"The request must contain the parameter EndpointArn.", body)
        cases = [
            (lambda: self.sns.delete_endpoint(EndpointArn="arn:x"), "DeleteEndpoint"),
            (lambda: self.sns.get_sms_attributes(attributes=["a"]), "GetSMSAttributes"),
            (lambda: self.sns.list_platform_applications(), "ListPlatformApplications"),
            (lambda: self.sns.get_sms_sandbox_account_status(), "GetSMSSandboxAccountStatus"),
            (lambda: self.sns.check_if_phone_number_is_opted_out(phoneNumber="+1555"), "CheckIfPhoneNumberIsOptedOut"),
        ]
        for call, action in cases:
            with self.subTest(action=action):
                with self.assertRaises(botocore.exceptions.ClientError) as cm:
                    call()
                self.assertError(cm.exception.response, 501, "NotImplemented",
                                 f"velk does not implement sns:{action} yet")


if __name__ == "__main__":
    unittest.main()
