"""EventBridge through boto3 against a real velk-server: buses, rules,
targets and their errors, paging, TestEventPattern, PutEvents into standard
and FIFO queues, the delivery log with a failing target, S3 notifications on
the default bus, and reset."""
import json
import time
import unittest

from botocore.config import Config
from botocore.exceptions import ClientError

from harness import ACCOUNT, REGION, Server, ServerTestCase

QUEUE_ARN = f"arn:aws:sqs:{REGION}:{ACCOUNT}:"


def wait_for(predicate, timeout=15.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


class EventsTestCase(ServerTestCase):
    def setUp(self):
        self.events = self.server.client("events")
        self.sqs = self.server.client("sqs")

    def error(self, call, **kwargs):
        with self.assertRaises(ClientError) as caught:
            call(**kwargs)
        e = caught.exception.response
        return e["ResponseMetadata"]["HTTPStatusCode"], e["Error"]["Code"], e["Error"]["Message"]

    def deliveries(self):
        status, _, body = self.server.request("GET", "/velk-api/events/deliveries")
        self.assertEqual(status, 200)
        return json.loads(body)["deliveries"]

    def queue(self, name, **attributes):
        url = self.sqs.create_queue(QueueName=name, Attributes=attributes)["QueueUrl"]
        return url, QUEUE_ARN + name

    def receive(self, url, count=1, timeout=15.0):
        got = []
        deadline = time.time() + timeout
        while len(got) < count and time.time() < deadline:
            r = self.sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, WaitTimeSeconds=1,
                                         AttributeNames=["All"])
            got += r.get("Messages", [])
        return got


class EventsTest(EventsTestCase):
    def test_buses_are_created_listed_paged_and_deleted(self):
        buses = self.events.list_event_buses()
        self.assertEqual(buses["EventBuses"][0],
                         {"Name": "default", "Arn": f"arn:aws:events:{REGION}:{ACCOUNT}:event-bus/default"})
        self.assertEqual(self.events.describe_event_bus()["Name"], "default")
        self.assertEqual(self.error(self.events.create_event_bus, Name="default")[2],
                         "The default event bus already exists")
        arn = self.events.create_event_bus(Name="bus-orders", Description="o")["EventBusArn"]
        self.assertEqual(arn, f"arn:aws:events:{REGION}:{ACCOUNT}:event-bus/bus-orders")
        self.assertEqual(self.error(self.events.create_event_bus, Name="bus-orders")[1:],
                         ("ResourceAlreadyExistsException", "Event bus already exists"))
        self.assertEqual(self.error(self.events.create_event_bus, Name="a/b")[2], "Invalid resource name")
        self.assertEqual(self.error(self.events.create_event_bus, Name="bus-k", KmsKeyIdentifier="k"),
                         (501, "NotImplemented", "velk does not implement events:setting KmsKeyIdentifier yet"))
        self.events.create_event_bus(Name="bus-tags", Tags=[])
        self.assertEqual(self.events.describe_event_bus(Name=arn)["Description"], "o")

        first = self.events.list_event_buses(NamePrefix="bus-", Limit=1)
        self.assertEqual([b["Name"] for b in first["EventBuses"]], ["bus-orders"])
        self.assertEqual(first["NextToken"], "bus-orders")
        second = self.events.list_event_buses(NamePrefix="bus-", Limit=1, NextToken=first["NextToken"])
        self.assertEqual([b["Name"] for b in second["EventBuses"]], ["bus-tags"])
        self.assertNotIn("NextToken", second)
        loose = self.server.client("events", parameter_validation=False)
        self.assertEqual(self.error(loose.list_event_buses, Limit=0)[2], "Limit must be between 1 and 100")

        self.events.put_rule(Name="r", EventBusName="bus-orders", EventPattern="{}")
        self.assertEqual(self.error(self.events.delete_event_bus, Name="bus-orders")[2], "Event bus still has rules")
        self.assertEqual(self.error(self.events.delete_event_bus, Name="default")[2], "Cannot delete default event bus")
        self.assertEqual(self.error(self.events.delete_event_bus,
                                    Name=f"arn:aws:events:eu-west-1:{ACCOUNT}:event-bus/bus-tags")[2],
                         "Bus must be in the same account and region")
        self.events.delete_event_bus(Name=f"arn:aws:events:{REGION}:{ACCOUNT}:event-bus/bus-tags")
        self.assertEqual(self.error(self.events.describe_event_bus, Name="bus-tags")[1:],
                         ("ResourceNotFoundException", "Resource does not exist: bus-tags"))

    def test_rules_and_targets_with_their_errors(self):
        arn = self.events.put_rule(Name="rt-rule", EventPattern='{"source":["app"]}')["RuleArn"]
        self.assertEqual(arn, f"arn:aws:events:{REGION}:{ACCOUNT}:rule/rt-rule")
        self.events.create_event_bus(Name="rt-bus")
        self.assertEqual(self.events.put_rule(Name="rt-rule", EventBusName="rt-bus", EventPattern="{}")["RuleArn"],
                         f"arn:aws:events:{REGION}:{ACCOUNT}:rule/rt-bus/rt-rule")
        self.assertEqual(self.error(self.events.put_rule, Name="s", ScheduleExpression="rate(1 minute)"),
                         (501, "NotImplemented", "velk does not implement events:setting ScheduleExpression yet"))
        self.assertEqual(self.error(self.events.put_rule, Name="r" * 65, EventPattern="{}")[2],
                         "Rule name exceeds 64 characters")
        for pattern, message in [('{"source":"app"}', "Event pattern must be an object"),
                                 ('{"a":[{"prefix":"x","suffix":"y"}]}', "A pattern operator must contain one key"),
                                 ("{", "EventPattern must be valid JSON")]:
            self.assertEqual(self.error(self.events.put_rule, Name="bad", EventPattern=pattern)[1:],
                             ("InvalidEventPatternException", message))

        _, queue = self.queue("rt-target")
        put = self.events.put_targets(Rule="rt-rule", Targets=[
            {"Id": "t1", "Arn": queue},
            {"Id": "t2", "Arn": queue, "InputTransformer": {"InputTemplate": "x"}},
            {"Id": "t3", "Arn": f"arn:aws:sns:{REGION}:{ACCOUNT}:t"},
            {"Id": "t4", "Arn": queue, "InputPath": "$.detail"}])
        self.assertEqual(put["FailedEntryCount"], 2)
        self.assertEqual(put["FailedEntries"], [
            {"TargetId": "t2", "ErrorCode": "NotImplemented",
             "ErrorMessage": "velk does not implement events:setting InputTransformer yet"},
            {"TargetId": "t3", "ErrorCode": "ValidationException",
             "ErrorMessage": "Only Lambda and SQS targets in the same account/region are supported"}])
        page = self.events.list_targets_by_rule(Rule="rt-rule", Limit=1)
        self.assertEqual(page["Targets"], [{"Id": "t1", "Arn": queue}])
        rest = self.events.list_targets_by_rule(Rule="rt-rule", NextToken=page["NextToken"])
        self.assertEqual(rest["Targets"], [{"Id": "t4", "Arn": queue, "InputPath": "$.detail"}])

        self.events.disable_rule(Name="rt-rule")
        self.assertEqual(self.events.describe_rule(Name="rt-rule")["State"], "DISABLED")
        self.events.enable_rule(Name="rt-rule")
        self.assertEqual(self.error(self.events.delete_rule, Name="rt-rule")[2],
                         "Remove targets before deleting the rule")
        self.assertEqual(self.events.remove_targets(Rule="rt-rule", Ids=["t1", "t4", "none"])["FailedEntryCount"], 0)
        self.events.delete_rule(Name="rt-rule")
        self.assertEqual(self.error(self.events.describe_rule, Name="rt-rule")[1:],
                         ("ResourceNotFoundException", "Resource does not exist: rt-rule"))

        for name in ("pg-a", "pg-b", "pg-c"):
            self.events.put_rule(Name=name, EventPattern="{}")
        first = self.events.list_rules(NamePrefix="pg-", Limit=1)
        self.assertEqual(([r["Name"] for r in first["Rules"]], first["NextToken"]), (["pg-a"], "pg-a"))
        second = self.events.list_rules(NamePrefix="pg-", Limit=1, NextToken="pg-a")
        self.assertEqual([r["Name"] for r in second["Rules"]], ["pg-b"])
        loose = self.server.client("events", parameter_validation=False)
        self.assertEqual(self.error(loose.list_rules, Limit=0)[2], "Limit must be between 1 and 100")

    def test_test_event_pattern(self):
        numeric = '{"detail":{"n":[{"numeric":[">",0,"<=",100]}]}}'
        self.assertTrue(self.events.test_event_pattern(EventPattern=numeric, Event='{"detail":{"n":100}}')["Result"])
        self.assertFalse(self.events.test_event_pattern(EventPattern=numeric, Event='{"detail":{"n":0}}')["Result"])
        self.assertFalse(self.events.test_event_pattern(EventPattern='{"x":[5]}', Event='{"x":5.0}')["Result"])
        self.assertTrue(self.events.test_event_pattern(EventPattern='{"resources":["arn:1"]}',
                                                       Event='{"resources":["arn:0","arn:1"]}')["Result"])
        self.assertEqual(self.error(self.events.test_event_pattern, EventPattern="{}", Event="{")[2],
                         "Event must be valid JSON")

    def test_put_events_into_a_standard_and_a_fifo_queue(self):
        url, queue = self.queue("pe-standard")
        fifo_url, fifo = self.queue("pe-fifo.fifo", FifoQueue="true")
        self.events.put_rule(Name="pe-path", EventPattern='{"source":["pe-app"]}')
        self.events.put_targets(Rule="pe-path", Targets=[{"Id": "path", "Arn": queue, "InputPath": "$.detail"}])
        self.events.put_rule(Name="pe-input", EventPattern='{"source":["pe-app"],"detail":{"a":[2]}}')
        self.events.put_targets(Rule="pe-input", Targets=[
            {"Id": "fifo", "Arn": fifo, "Input": '{"fixed":true}', "SqsParameters": {"MessageGroupId": "g1"}},
            {"Id": "whole", "Arn": queue}])
        out = self.events.put_events(Entries=[
            {"Source": "pe-app", "DetailType": "d", "Detail": '{"b":1,"a":2}'},
            {"Source": "pe-app", "DetailType": "d", "Detail": "[1]"}])
        self.assertEqual(out["FailedEntryCount"], 1)
        self.assertEqual(out["Entries"][1], {"ErrorCode": "ValidationException",
                                             "ErrorMessage": "Detail must be a JSON object"})
        event_id = out["Entries"][0]["EventId"]

        bodies = sorted(m["Body"] for m in self.receive(url, 2))
        self.assertEqual(bodies[0], '{"a":2,"b":1}')
        self.assertTrue(bodies[1].startswith(
            f'{{"account":"{ACCOUNT}","detail":{{"a":2,"b":1}},"detail-type":"d","id":"{event_id}",'
            f'"region":"{REGION}","resources":[],"source":"pe-app","time":"'), bodies[1])
        self.assertTrue(bodies[1].endswith('","version":"0"}'))
        fifo_messages = self.receive(fifo_url, 1)
        self.assertEqual([m["Body"] for m in fifo_messages], ['{"fixed":true}'])
        self.assertEqual(fifo_messages[0]["Attributes"]["MessageGroupId"], "g1")
        self.assertEqual(fifo_messages[0]["Attributes"]["MessageDeduplicationId"], event_id)

        self.assertEqual(self.error(self.events.put_events, Entries=[{"Source": "s", "DetailType": "d",
                                                                       "Detail": "{}"}] * 11)[2],
                         "Entries must contain 1\u201310 events")
        # The SDKs send a global endpoint's events elsewhere: raw HTTP here.
        status, _, body = self.server.request(
            "POST", "/", headers={"x-amz-target": "AWSEvents.PutEvents",
                                  "content-type": "application/x-amz-json-1.1"},
            body=json.dumps({"EndpointId": "x", "Entries": [{"Source": "s", "DetailType": "d", "Detail": "{}"}]}))
        self.assertEqual((status, json.loads(body)),
                         (501, {"__type": "NotImplemented",
                                "message": "velk does not implement events:global endpoints yet"}))

    def test_a_failing_target_reaches_three_attempts_in_the_delivery_log(self):
        missing = QUEUE_ARN + "ft-nope"
        # No function can be invoked until Lambda is built: a Lambda target
        # fails as a function that does not exist.
        function = f"arn:aws:lambda:{REGION}:{ACCOUNT}:function:ft-fn"
        self.events.put_rule(Name="ft-rule", EventPattern='{"source":["ft-app"]}')
        self.events.put_targets(Rule="ft-rule", Targets=[{"Id": "f", "Arn": function}, {"Id": "t", "Arn": missing}])
        self.events.put_events(Entries=[{"Source": "ft-app", "DetailType": "d", "Detail": "{}"}])

        def failed():
            mine = [d for d in self.deliveries() if d["target"] in (missing, function)]
            return mine if len(mine) == 2 and all(d["state"] == "failed" for d in mine) else None
        mine = wait_for(failed)
        self.assertTrue(mine, self.deliveries())
        self.assertEqual([{k: v for k, v in d.items() if k != "id"} for d in mine],
                         [{"attempts": 3, "state": "failed", "target": missing,
                           "error": f"ResourceNotFoundException: Resource does not exist: {missing}"},
                          {"attempts": 3, "state": "failed", "target": function,
                           "error": f"ResourceNotFoundException: Function not found: {function}"}])

    def test_s3_notifications_reach_the_default_bus(self):
        url, queue = self.queue("s3-events")
        self.events.put_rule(Name="s3-rule", EventPattern='{"source":["aws.s3"],"detail":{"bucket":{"name":["notify-bucket"]}}}')
        self.events.put_targets(Rule="s3-rule", Targets=[{"Id": "q", "Arn": queue}])
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="notify-bucket")
        s3.put_bucket_notification_configuration(Bucket="notify-bucket", NotificationConfiguration={
            "EventBridgeConfiguration": {}})
        s3.put_object(Bucket="notify-bucket", Key="k.txt", Body=b"hello")
        messages = self.receive(url, 1)
        self.assertEqual(len(messages), 1)
        event = json.loads(messages[0]["Body"])
        self.assertEqual((event["source"], event["detail-type"], event["account"], event["region"]),
                         ("aws.s3", "Object Created", ACCOUNT, REGION))
        self.assertEqual(event["detail"]["object"]["key"], "k.txt")
        self.assertEqual(event["resources"], ["arn:aws:s3:::notify-bucket"])

    def test_raw_requests_get_the_envelope_errors(self):
        def post(target, body):
            headers = {"content-type": "application/x-amz-json-1.1"}
            if target:
                headers["x-amz-target"] = target
            status, h, data = self.server.request("POST", "/", headers=headers, body=body)
            self.assertEqual(h["content-type"], "application/x-amz-json-1.1")
            self.assertIn("x-amzn-requestid", h)
            return status, json.loads(data)
        self.assertEqual(post("AWSEvents.putRule", "{}"),
                         (400, {"__type": "InvalidAction", "message": "Could not find operation putRule for this service"}))
        self.assertEqual(post("AWSEvents.ListRules", ""),
                         (400, {"__type": "SerializationException",
                                "message": "EOF while parsing a value at line 1 column 0"}))
        self.assertEqual(post("AWSEvents.DeleteRule", "{}"),
                         (400, {"__type": "MissingParameter", "message": "The request must contain the parameter Name."}))
        self.assertEqual(post("AWSEvents.ListRules", "[]")[1]["message"],
                         "Start of structure or map found where not expected: request body must be an object")
        self.assertEqual(post("AWSEvents.CreateConnection", "{}")[1]["message"],
                         "The request must contain the parameter AuthParameters.")
        self.assertEqual(self.error(self.events.list_replays),
                         (501, "NotImplemented", "velk does not implement events:ListReplays yet"))


class EventsResetTest(EventsTestCase):
    def test_reset_leaves_the_default_bus_and_no_deliveries(self):
        _, queue = self.queue("reset-q")
        self.events.create_event_bus(Name="reset-bus")
        self.events.put_rule(Name="reset-rule", EventPattern="{}")
        self.events.put_targets(Rule="reset-rule", Targets=[{"Id": "t", "Arn": queue}])
        self.events.put_events(Entries=[{"Source": "s", "DetailType": "d", "Detail": "{}"}])
        self.assertTrue(wait_for(lambda: self.deliveries()))
        status, _, _ = self.server.request("POST", "/velk-api/reset")
        self.assertEqual(status, 200)
        self.assertEqual([b["Name"] for b in self.events.list_event_buses()["EventBuses"]], ["default"])
        self.assertEqual(self.events.list_rules().get("Rules", []), [])
        status, _, body = self.server.request("GET", "/velk-api/events/deliveries")
        self.assertEqual((status, json.loads(body)), (200, {"deliveries": []}))


if __name__ == "__main__":
    unittest.main()
