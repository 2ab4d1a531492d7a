"""CloudWatch Logs through boto3: log groups, retention, tags, paging, the
awsJson 1.1 envelope and the operations velk answers as not implemented."""
import json
import os
import subprocess
import tempfile
import unittest

import botocore.exceptions

from harness import ACCOUNT, REGION, SERVER, Server, ServerTestCase

ARN_PREFIX = f"arn:aws:logs:{REGION}:{ACCOUNT}:log-group:"
DELIVER = os.path.join(os.path.dirname(os.path.abspath(SERVER)), "..", "..", "tests", "services", "logs",
                       "logs_deliver")


def deliver(data_dir, function, request_id, text):
    """Stores a Lambda run's output the way the Lambda service does."""
    arn = f"arn:aws:lambda:{REGION}:{ACCOUNT}:function:{function}"
    subprocess.run([DELIVER, data_dir, arn, request_id], input=text.encode(), check=True, timeout=120)


class LogsApiTest(ServerTestCase):
    def setUp(self):
        self.logs = self.server.client("logs")
        self.server.request("POST", "/velk-api/reset")

    def error(self, call, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            call(**kwargs)
        return cm.exception.response

    def raw(self, operation, body, target_prefix="Logs_20140328."):
        headers = {"Content-Type": "application/x-amz-json-1.1",
                   "Authorization": f"AWS4-HMAC-SHA256 Credential=test/20250101/{REGION}/logs/aws4_request, "
                                    "SignedHeaders=host, Signature=0"}
        if operation is not None:
            headers["X-Amz-Target"] = target_prefix + operation
        status, hdrs, data = self.server.request("POST", "/", headers=headers, body=body)
        return status, hdrs, json.loads(data) if data else None

    def test_group_life_cycle(self):
        self.assertEqual(self.logs.create_log_group(logGroupName="/app/a")["ResponseMetadata"]["HTTPStatusCode"], 200)
        groups = self.logs.describe_log_groups()["logGroups"]
        self.assertEqual(len(groups), 1)
        g = groups[0]
        self.assertEqual(g["arn"], ARN_PREFIX + "/app/a:*")
        self.assertEqual(g["logGroupArn"], ARN_PREFIX + "/app/a:*")
        self.assertEqual(g["logGroupName"], "/app/a")
        self.assertEqual(g["logGroupClass"], "STANDARD")
        self.assertEqual(g["storedBytes"], 0)
        self.assertNotIn("retentionInDays", g)
        self.assertEqual(len(str(g["creationTime"])), 13)

        err = self.error(self.logs.create_log_group, logGroupName="/app/a")
        self.assertEqual(err["Error"]["Code"], "ResourceAlreadyExistsException")
        self.assertEqual(err["Error"]["Message"], "Log group /app/a already exists")

        self.logs.delete_log_group(logGroupName="/app/a")
        err = self.error(self.logs.delete_log_group, logGroupName="/app/a")
        self.assertEqual(err["Error"]["Code"], "ResourceNotFoundException")
        self.assertEqual(err["Error"]["Message"], "Log group /app/a does not exist")
        self.assertEqual(self.logs.describe_log_groups().get("logGroups", []), [])

    def test_create_refusals(self):
        not_impl = "velk does not implement logs:KMS, deletion protection, or non-standard log group classes yet"
        cases = [
            (dict(logGroupName="x" * 513), 400, "InvalidParameterException",
             "logGroupName must be between 1 and 512 characters"),
            (dict(logGroupName="\u20ac" * 200), 400, "InvalidParameterException",
             "logGroupName must be between 1 and 512 characters"),
            (dict(logGroupName="k", kmsKeyId="key"), 501, "NotImplemented", not_impl),
            (dict(logGroupName="c", logGroupClass="INFREQUENT_ACCESS"), 501, "NotImplemented", not_impl),
            (dict(logGroupName="d", deletionProtectionEnabled=True), 501, "NotImplemented", not_impl),
        ]
        for kwargs, status, code, message in cases:
            with self.subTest(kwargs=list(kwargs)):
                err = self.error(self.logs.create_log_group, **kwargs)
                self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], status)
                self.assertEqual(err["Error"]["Code"], code)
                self.assertEqual(err["Error"]["Message"], message)
        self.logs.create_log_group(logGroupName="x" * 512, logGroupClass="STANDARD")
        self.assertEqual(len(self.logs.describe_log_groups()["logGroups"]), 1)
        status, _, body = self.server.request("GET", "/velk-api/unsupported")
        self.assertIn("KMS, deletion protection, or non-standard log group classes", body.decode())

    def test_retention(self):
        err = self.error(self.logs.put_retention_policy, logGroupName="missing", retentionInDays=3650)
        self.assertEqual(err["Error"]["Message"], "Unsupported retentionInDays value")
        err = self.error(self.logs.put_retention_policy, logGroupName="missing", retentionInDays=30)
        self.assertEqual(err["Error"]["Code"], "ResourceNotFoundException")
        self.logs.create_log_group(logGroupName="r")
        self.logs.put_retention_policy(logGroupName="r", retentionInDays=3653)
        self.assertEqual(self.logs.describe_log_groups()["logGroups"][0]["retentionInDays"], 3653)
        self.logs.delete_retention_policy(logGroupName="r")
        self.assertNotIn("retentionInDays", self.logs.describe_log_groups()["logGroups"][0])
        err = self.error(self.logs.delete_retention_policy, logGroupName="missing")
        self.assertEqual(err["Error"]["Message"], "Log group missing does not exist")

    def test_paging_prefix_and_order(self):
        for i in range(120):
            self.logs.create_log_group(logGroupName=f"g{i:03}")
        first = self.logs.describe_log_groups()
        self.assertEqual(len(first["logGroups"]), 50)
        self.assertEqual(first["nextToken"], "50")
        last = self.logs.describe_log_groups(nextToken="100")
        self.assertEqual([g["logGroupName"] for g in last["logGroups"]], [f"g{i:03}" for i in range(100, 120)])
        self.assertNotIn("nextToken", last)
        names = [g["logGroupName"] for page in self.logs.get_paginator("describe_log_groups").paginate(limit=7)
                 for g in page["logGroups"]]
        self.assertEqual(names, [f"g{i:03}" for i in range(120)])
        for kwargs, message in [(dict(limit=51), "limit must be between 1 and 50"),
                                (dict(nextToken="-1"), "Invalid nextToken")]:
            err = self.error(self.logs.describe_log_groups, **kwargs)
            self.assertEqual(err["Error"]["Code"], "InvalidParameterException")
            self.assertEqual(err["Error"]["Message"], message)
        status, _, body = self.raw("DescribeLogGroups", b'{"limit":0}')  # boto3 refuses 0 itself
        self.assertEqual((status, body["message"]), (400, "limit must be between 1 and 50"))

        self.server.request("POST", "/velk-api/reset")
        for name in ["a", "B", "/x", "/aws/lambda/f", "/AWS/lambda/g"]:
            self.logs.create_log_group(logGroupName=name)
        listed = [g["logGroupName"] for g in self.logs.describe_log_groups()["logGroups"]]
        self.assertEqual(listed, ["/AWS/lambda/g", "/aws/lambda/f", "/x", "B", "a"])
        lambda_only = self.logs.describe_log_groups(logGroupNamePrefix="/aws/lambda/")["logGroups"]
        self.assertEqual([g["logGroupName"] for g in lambda_only], ["/aws/lambda/f"])

    def test_tags_by_name_and_arn(self):
        self.logs.create_log_group(logGroupName="app", tags={"a": "0", "b": "2"})
        arn = ARN_PREFIX + "app:*"
        self.logs.tag_resource(resourceArn=arn, tags={"a": "1"})
        self.assertEqual(self.logs.list_tags_for_resource(resourceArn=arn)["tags"], {"a": "1", "b": "2"})
        self.logs.untag_resource(resourceArn=arn[:-2], tagKeys=["b", "c"])
        self.assertEqual(self.logs.list_tags_for_resource(resourceArn="app")["tags"], {"a": "1"})
        self.logs.untag_resource(resourceArn="app", tagKeys=["a"])
        self.assertNotIn("tags", self.logs.list_tags_for_resource(resourceArn=arn))
        for other in [f"arn:aws:logs:{REGION}:999999999999:log-group:app", "arn:aws:logs:eu-west-1:"
                      f"{ACCOUNT}:log-group:app"]:
            err = self.error(self.logs.tag_resource, resourceArn=other, tags={"x": "y"})
            self.assertEqual(err["Error"]["Code"], "ResourceNotFoundException")
            self.assertEqual(err["Error"]["Message"], "Log group does not exist")
        err = self.error(self.logs.list_tags_for_resource, resourceArn=ARN_PREFIX + "gone:*")
        self.assertEqual(err["Error"]["Message"], "Log group gone does not exist")

    def test_filter_errors_on_the_wire(self):
        err = self.error(self.logs.filter_log_events, logGroupName="x", limit=10001)
        self.assertEqual(err["Error"]["Message"], "Log group x does not exist")
        self.logs.create_log_group(logGroupName="x")
        err = self.error(self.logs.filter_log_events, logGroupName="x", limit=10001)
        self.assertEqual(err["Error"]["Message"], "limit must be between 1 and 10000")
        out = self.logs.filter_log_events(logGroupIdentifier=ARN_PREFIX + "x:*", filterPattern='"ERROR"')
        self.assertNotIn("events", out)
        self.assertNotIn("searchedLogStreams", out)

    def test_envelope(self):
        status, hdrs, body = self.raw(None, b"{}")
        self.assertEqual(status, 400)
        self.assertEqual(hdrs["content-type"], "application/x-amz-json-1.1")
        self.assertTrue(hdrs["x-amzn-requestid"])
        self.assertEqual(body, {"__type": "MissingAuthenticationToken", "message": "Missing X-Amz-Target header"})
        status, _, body = self.raw("DescribeLogGroups", b"")
        self.assertEqual((status, body), (200, {}))
        status, _, body = self.raw("DescribeLogGroups", b"", target_prefix="")
        self.assertEqual((status, body), (200, {}))
        status, _, body = self.raw("DescribeLogGroups", b"{} x")
        self.assertEqual(status, 400)
        self.assertEqual(body["__type"], "SerializationException")
        self.assertTrue(body["message"].startswith("invalid JSON: "), body)
        status, _, body = self.raw("createLogGroup", b"{}")
        self.assertEqual((status, body["__type"], body["message"]),
                         (400, "InvalidAction", "Could not find operation createLogGroup for this service"))
        status, _, body = self.raw("", b"{}")
        self.assertEqual(body["message"], "Could not find operation  for this service")
        status, _, body = self.raw("CreateLogGroup", b'{"logGroupName":"g"}')
        self.assertEqual((status, body), (200, {}))

    def test_readers(self):
        t = "Start of structure or map found where not expected: "
        cases = [
            ("DescribeLogGroups", "[]", "SerializationException", t + "request body must be an object"),
            ("DescribeLogGroups", '{"limit":"5"}', "SerializationException", t + "limit must be an integer"),
            ("DescribeLogGroups", '{"limit":5.0}', "SerializationException", t + "limit must be an integer"),
            ("DescribeLogGroups", '{"limit":2147483648}', "SerializationException", t + "limit must be an integer"),
            ("FilterLogEvents", '{"logGroupName":"g","logStreamNames":["a",5]}', "SerializationException",
             t + "logStreamNames.2 must be a string"),
            ("CreateLogGroup", '{"logGroupName":"g","tags":{"team":5}}', "SerializationException",
             t + "tags.team must be a string"),
            ("CreateLogGroup", '{"logGroupName":null}', "MissingParameter",
             "The request must contain the parameter logGroupName."),
            ("CreateLogGroup", '{"deletionProtectionEnabled":"true"}', "SerializationException",
             t + "deletionProtectionEnabled must be a boolean"),
            ("PutRetentionPolicy", '{"logGroupName":"g","retentionInDays":30.0}', "SerializationException",
             t + "retentionInDays must be an integer"),
            ("TagResource", '{"resourceArn":"g"}', "MissingParameter", "The request must contain the parameter tags."),
            ("DescribeLogGroups", '{"limit":"x","logGroupNamePrefix":5}', "SerializationException",
             t + "limit must be an integer"),
        ]
        for op, body, code, message in cases:
            with self.subTest(op=op, body=body):
                status, _, out = self.raw(op, body.encode())
                self.assertEqual(status, 400)
                self.assertEqual(out["__type"], code)
                self.assertEqual(out["message"], message)

    def test_unimplemented_operations(self):
        t = "Start of structure or map found where not expected: "
        ni = "velk does not implement logs:{} yet"
        cases = [
            ("StopQuery", '{"queryId":"q"}', 501, "NotImplemented", ni.format("StopQuery")),
            ("StopQuery", "{}", 400, "MissingParameter", "The request must contain the parameter queryId."),
            ("StopQuery", "", 400, "MissingParameter", "The request must contain the parameter queryId."),
            ("StopQuery", "[]", 400, "SerializationException", t + "request body must be an object"),
            ("DescribeDeliveries", "", 501, "NotImplemented", ni.format("DescribeDeliveries")),
            ("GetLogObject", "[]", 501, "NotImplemented", ni.format("GetLogObject")),
            ("StartLiveTail", '"x"', 501, "NotImplemented", ni.format("StartLiveTail")),
            ("PutLogEvents", '{"logGroupName":"g","logStreamName":"s","logEvents":[]}', 501, "NotImplemented",
             ni.format("PutLogEvents")),
            ("PutLogEvents", '{"logGroupName":"g","logStreamName":"s"}', 400, "MissingParameter",
             "The request must contain the parameter logEvents."),
            ("PutLogEvents", '{"logEvents":[{"message":"m"}],"logGroupName":"g","logStreamName":"s"}', 400,
             "MissingParameter", "The request must contain the parameter timestamp."),
            ("PutTransformer",
             '{"logGroupIdentifier":"g","transformerConfig":[{"addKeys":{"entries":[{"key":"a","value":"b"},'
             '{"key":5,"value":"c"}]}}]}', 400, "SerializationException",
             t + "transformerConfig.1.addKeys.entries.2.key must be a string"),
            ("PutTransformer", '{"logGroupIdentifier":"g","transformerConfig":[{"listToMap":{"source":"s"}}]}', 400,
             "MissingParameter", "The request must contain the parameter key."),
            ("PutTransformer", '{"logGroupIdentifier":"g","transformerConfig":[{},{"parseJSON":{},"parseWAF":{}}]}',
             501, "NotImplemented", ni.format("PutTransformer")),
            ("PutSubscriptionFilter", "{}", 400, "MissingParameter",
             "The request must contain the parameter destinationArn."),
            ("PutSubscriptionFilter", '{"applyOnTransformedLogs":"x"}', 400, "SerializationException",
             t + "applyOnTransformedLogs must be a boolean"),
            ("UntagLogGroup", '{"logGroupName":"g","tags":{}}', 400, "SerializationException",
             t + "tags must be a list"),
            ("TagLogGroup", '{"logGroupName":"g","tags":[]}', 400, "SerializationException", t + "tags must be a map"),
            ("ListTagsLogGroup", '{"logGroupName":"g"}', 501, "NotImplemented", ni.format("ListTagsLogGroup")),
            ("ListLogGroups", "{}", 501, "NotImplemented", ni.format("ListLogGroups")),
            ("GetScheduledQueryHistory", '{"identifier":"i","startTime":1}', 400, "MissingParameter",
             "The request must contain the parameter endTime."),
            ("GetScheduledQueryHistory", '{"identifier":"i","startTime":1,"endTime":1.5}', 400,
             "SerializationException", t + "endTime must be an integer"),
            ("StartQuery", '{"endTime":2,"startTime":1,"queryString":"q","limit":20}', 501, "NotImplemented",
             ni.format("StartQuery")),
            ("PutIntegration", '{"integrationName":"i","integrationType":"t","resourceConfig":"x"}', 400,
             "SerializationException", t + "resourceConfig must be an object"),
            ("PutIntegration", '{"integrationName":"i","integrationType":"t","resourceConfig":{}}', 501,
             "NotImplemented", ni.format("PutIntegration")),
            ("CreateImportTask", '{"importFilter":{"startEventTime":"x"},"importRoleArn":"r","importSourceArn":"s"}',
             400, "SerializationException", t + "importFilter.startEventTime must be an integer"),
            ("PutMetricFilter", '{"filterName":"f","filterPattern":"p","logGroupName":"g","metricTransformations":'
             '[{"defaultValue":0,"metricName":"n","metricNamespace":"s"}]}', 400, "MissingParameter",
             "The request must contain the parameter metricValue."),
            ("PutDeliveryDestination", '{"name":"n","tags":{"k":1}}', 400, "SerializationException",
             t + "tags.k must be a string"),
        ]
        for op, body, status, code, message in cases:
            with self.subTest(op=op, body=body):
                got_status, hdrs, out = self.raw(op, body.encode())
                self.assertEqual(got_status, status)
                self.assertEqual(hdrs["content-type"], "application/x-amz-json-1.1")
                self.assertEqual(out, {"__type": code, "message": message})
        # Nothing a refused call named was stored.
        self.assertEqual(self.logs.describe_log_groups().get("logGroups", []), [])
        status, _, body = self.server.request("GET", "/velk-api/unsupported")
        self.assertIn("PutLogEvents", body.decode())

    def test_reset(self):
        self.logs.create_log_group(logGroupName="gone")
        self.server.request("POST", "/velk-api/reset")
        status, _, body = self.raw("DescribeLogGroups", b"{}")
        self.assertEqual((status, body), (200, {}))


class LogsEventsTest(unittest.TestCase):
    """Events delivered in process, read back with FilterLogEvents, kept over a restart."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velk-logs-")
        cls.data = os.path.join(cls.tmp.name, "data")
        os.makedirs(cls.data, mode=0o700)
        deliver(cls.data, "fn", "r1", "start\nERROR disk full\nerror lower\nend\n")
        deliver(cls.data, "fn", "r2", "".join(f"line {i}\n" for i in range(25000)))
        cls.server = Server(ephemeral=False, data_dir=cls.data).start()
        cls.logs = cls.server.client("logs")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.tmp.cleanup()

    def test_events_streams_and_patterns(self):
        out = self.logs.filter_log_events(logGroupName="/aws/lambda/fn", filterPattern='"ERROR"')
        self.assertEqual([e["message"] for e in out["events"]], ["ERROR disk full"])
        e = out["events"][0]
        self.assertRegex(e["logStreamName"], r"^\d{4}/\d{2}/\d{2}/\[\$LATEST\]r1$")
        self.assertEqual(out["searchedLogStreams"], [{"logStreamName": e["logStreamName"], "searchedCompletely": True}])
        self.assertIsInstance(e["eventId"], str)
        first = self.logs.filter_log_events(logGroupName="/aws/lambda/fn", logStreamNamePrefix=e["logStreamName"])
        self.assertEqual([x["message"] for x in first["events"]], ["start", "ERROR disk full", "error lower", "end"])
        ts = [x["timestamp"] for x in first["events"]]
        self.assertEqual(ts, list(range(ts[0], ts[0] + 4)))
        window = self.logs.filter_log_events(logGroupName="/aws/lambda/fn", logStreamNames=[e["logStreamName"]],
                                             startTime=ts[1], endTime=ts[3])
        self.assertEqual([x["message"] for x in window["events"]], ["ERROR disk full", "error lower"])
        group = self.logs.describe_log_groups(logGroupNamePrefix="/aws/lambda/")["logGroups"][0]
        self.assertEqual(group["logGroupName"], "/aws/lambda/fn")
        expected_bytes = len("start" "ERROR disk full" "error lower" "end") + sum(
            len(f"line {i}") for i in range(25000))
        self.assertEqual(group["storedBytes"], expected_bytes)

    def test_paging(self):
        pages = []
        token = None
        while True:
            kwargs = dict(logGroupIdentifier=ARN_PREFIX + "/aws/lambda/fn", filterPattern="line ")
            if token:
                kwargs["nextToken"] = token
            out = self.logs.filter_log_events(**kwargs)
            pages.append(len(out["events"]))
            token = out.get("nextToken")
            if not token:
                break
        self.assertEqual(pages, [10000, 10000, 5000])
        out = self.logs.filter_log_events(logGroupName="/aws/lambda/fn", filterPattern="line ", nextToken="20000",
                                          limit=3)
        self.assertEqual([e["message"] for e in out["events"]], ["line 20000", "line 20001", "line 20002"])
        self.assertEqual(out["nextToken"], "20003")

    def test_restart_keeps_groups_tags_and_events(self):
        self.logs.create_log_group(logGroupName="kept", tags={"team": "a"})
        self.logs.put_retention_policy(logGroupName="kept", retentionInDays=14)
        before = self.logs.filter_log_events(logGroupName="/aws/lambda/fn", limit=5)["events"]
        self.assertEqual(self.server.stop(), 0)
        self.server.tmp.cleanup()
        deliver(self.data, "fn", "r3", "after restart\n")
        type(self).server = Server(ephemeral=False, data_dir=self.data).start()
        type(self).logs = self.server.client("logs")
        logs = self.logs
        names = {g["logGroupName"]: g for g in logs.describe_log_groups()["logGroups"]}
        self.assertEqual(names["kept"]["retentionInDays"], 14)
        self.assertEqual(logs.list_tags_for_resource(resourceArn="kept")["tags"], {"team": "a"})
        self.assertEqual(logs.filter_log_events(logGroupName="/aws/lambda/fn", limit=5)["events"], before)
        after = logs.filter_log_events(logGroupName="/aws/lambda/fn", filterPattern="after restart")["events"]
        self.assertEqual(len(after), 1)
        self.assertGreater(int(after[0]["eventId"]), max(int(e["eventId"]) for e in before))


if __name__ == "__main__":
    unittest.main()
