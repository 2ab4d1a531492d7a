"""Lambda SQS event-source mappings through boto3: creation with its
defaults, reads, paging, updates, deletion, the errors a client meets, and
the poller's record of a mapping whose function has no executor bound.
Draining queues through a bound function is covered by the unit tests,
which bind executors in process."""
import time
import unittest

from harness import ACCOUNT, REGION
from test_lambda import ARN_PREFIX as FN_PREFIX, BAD_NAME, LambdaTestCase

QUEUE_PREFIX = f"arn:aws:sqs:{REGION}:{ACCOUNT}:"
UUID_RE = r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$"


class EventSourceMappingTest(LambdaTestCase):
    def setUp(self):
        super().setUp()
        self.sqs = self.server.client("sqs")

    def function(self, name, **kwargs):
        self.create(name, **kwargs)
        return FN_PREFIX + name

    def queue(self, name, **attributes):
        url = self.sqs.create_queue(QueueName=name, Attributes={k: str(v) for k, v in attributes.items()})["QueueUrl"]
        return QUEUE_PREFIX + name, url

    def test_create_get_delete(self):
        fn = self.function("esm-a")
        q, _ = self.queue("esm-q")
        created = self.lam.create_event_source_mapping(EventSourceArn=q, FunctionName="esm-a")
        self.assertEqual(created["ResponseMetadata"]["HTTPStatusCode"], 202)
        uuid = created["UUID"]
        self.assertRegex(uuid, UUID_RE)
        for key, value in {"EventSourceArn": q, "FunctionArn": fn, "BatchSize": 10,
                           "MaximumBatchingWindowInSeconds": 0, "State": "Enabled",
                           "StateTransitionReason": "USER_INITIATED", "LastProcessingResult": "No records processed",
                           "EventSourceMappingArn": f"arn:aws:lambda:{REGION}:{ACCOUNT}:event-source-mapping:{uuid}"
                           }.items():
            self.assertEqual(created[key], value, key)
        self.assertNotIn("FunctionResponseTypes", created)
        self.assertLessEqual(abs(created["LastModified"].timestamp() - time.time()), 60)

        got = self.lam.get_event_source_mapping(UUID=uuid)
        self.assertEqual(got["ResponseMetadata"]["HTTPStatusCode"], 200)
        self.assertEqual(got["EventSourceMappingArn"], created["EventSourceMappingArn"])

        deleted = self.lam.delete_event_source_mapping(UUID=uuid)
        self.assertEqual(deleted["ResponseMetadata"]["HTTPStatusCode"], 202)
        self.assertEqual(deleted["State"], "Deleting")
        self.assertEqual(deleted["UUID"], uuid)
        for call in (self.lam.get_event_source_mapping, self.lam.delete_event_source_mapping):
            self.assert_error(self.error(call, UUID=uuid), 404, "ResourceNotFoundException",
                              f"Function not found: {uuid}")
        self.assert_error(self.error(self.lam.update_event_source_mapping, UUID="nope", BatchSize=2), 404,
                          "ResourceNotFoundException", "Function not found: nope")
        self.assertNotIn("EventSourceMappings", self.lam.list_event_source_mappings())

    def test_paths_ending_in_a_slash(self):
        # botocore 1.29 (Debian 12's python3-botocore, under its boto3) ends
        # these collection paths in "/"; they name the collection, not a
        # member named "".
        fn = self.function("esm-slash")
        q, _ = self.queue("esm-slash-q")
        status, _, body = self.raw("GET", "/2015-03-31/functions/")
        self.assertEqual(status, 200)
        self.assertEqual([f["FunctionName"] for f in body["Functions"]], ["esm-slash"])
        status, _, body = self.raw("GET", "/2015-03-31/functions/?MaxItems=1")
        self.assertEqual((status, len(body["Functions"])), (200, 1))
        status, _, created = self.raw("POST", "/2015-03-31/event-source-mappings/",
                                      {"EventSourceArn": q, "FunctionName": "esm-slash"})
        self.assertEqual(status, 202)
        self.assertEqual((created["FunctionArn"], created["EventSourceArn"]), (fn, q))
        status, _, listed = self.raw("GET", "/2015-03-31/event-source-mappings/?FunctionName=esm-slash")
        self.assertEqual(status, 200)
        self.assertEqual([m["UUID"] for m in listed["EventSourceMappings"]], [created["UUID"]])
        status, _, got = self.raw("GET", f"/2015-03-31/event-source-mappings/{created['UUID']}/")
        self.assertEqual((status, got["UUID"]), (200, created["UUID"]))
        status, _, got = self.raw("GET", "/2015-03-31/functions/esm-slash/")
        self.assertEqual((status, got["Configuration"]["FunctionArn"]), (200, fn))

    def test_create_errors(self):
        self.function("esm-f")
        self.function("esm-slow", Timeout=31)
        self.function("esm-other")
        q, _ = self.queue("esm-q", VisibilityTimeout=30)
        fifo, _ = self.queue("esm-q.fifo", FifoQueue="true")
        unimplemented = "velk does not implement lambda:{} yet"
        cases = [
            ({"BatchSize": 0}, 400, "InvalidParameterValueException", "BatchSize must be between 1 and 10"),
            ({"BatchSize": 11}, 400, "InvalidParameterValueException", "BatchSize must be between 1 and 10"),
            ({"FunctionResponseTypes": ["ReportBatchItemFailures", "ReportBatchItemFailures"]}, 400,
             "InvalidParameterValueException", "Only ReportBatchItemFailures is supported"),
            ({"StartingPosition": "LATEST", "Topics": ["t"]}, 501, "NotImplemented",
             unimplemented.format("event source setting StartingPosition")),
            ({"BisectBatchOnFunctionError": False}, 501, "NotImplemented",
             unimplemented.format("event source setting BisectBatchOnFunctionError")),
            ({"MaximumBatchingWindowInSeconds": 5}, 501, "NotImplemented",
             unimplemented.format("event source batching windows")),
            ({"EventSourceArn": f"arn:aws:sqs:eu-west-1:{ACCOUNT}:esm-q"}, 400, "InvalidParameterValueException",
             "Event source and function must be in the same account and region"),
            ({"EventSourceArn": QUEUE_PREFIX + "missing"}, 400, "AWS.SimpleQueueService.NonExistentQueue",
             "The specified queue does not exist for this wsdl version."),
            ({"EventSourceArn": fifo}, 501, "NotImplemented", unimplemented.format("FIFO event sources")),
            ({"FunctionName": "esm-slow"}, 400, "InvalidParameterValueException",
             "Queue visibility timeout must be at least the function timeout"),
            ({"FunctionName": "esm-none"}, 404, "ResourceNotFoundException", f"Function not found: {FN_PREFIX}esm-none"),
        ]
        for overrides, status, code, message in cases:
            with self.subTest(overrides=overrides):
                kwargs = dict({"EventSourceArn": q, "FunctionName": "esm-f"}, **overrides)
                self.assert_error(self.error(self.lam.create_event_source_mapping, **kwargs), status, code, message)
        self.assert_error(self.error(self.lam.create_event_source_mapping, FunctionName="esm-f"), 400,
                          "InvalidParameterValueException", "EventSourceArn is required")

        ok = self.lam.create_event_source_mapping(EventSourceArn=q, FunctionName="esm-f", BatchSize=1, Tags={},
                                                  Queues=[], MaximumBatchingWindowInSeconds=0,
                                                  FunctionResponseTypes=["ReportBatchItemFailures"])
        self.assertEqual(ok["FunctionResponseTypes"], ["ReportBatchItemFailures"])
        self.assertEqual(ok["BatchSize"], 1)
        self.assert_error(self.error(self.lam.create_event_source_mapping, EventSourceArn=q, FunctionName="esm-f"),
                          409, "ResourceConflictException",
                          "An event source mapping already exists for this queue and function")
        other = self.lam.create_event_source_mapping(EventSourceArn=q, FunctionName=FN_PREFIX + "esm-other",
                                                     Enabled=False)
        self.assertEqual(other["State"], "Disabled")

    def test_list_pages_and_filters(self):
        q, _ = self.queue("esm-q")
        q2, _ = self.queue("esm-q2")
        uuids = []
        for name in ("esm-1", "esm-2", "esm-3"):
            self.function(name)
            uuids.append(self.lam.create_event_source_mapping(EventSourceArn=q, FunctionName=name)["UUID"])
        self.lam.create_event_source_mapping(EventSourceArn=q2, FunctionName="esm-1")
        page = self.lam.list_event_source_mappings(EventSourceArn=q, MaxItems=2)
        got = [m["UUID"] for m in page["EventSourceMappings"]]
        self.assertEqual(got, sorted(uuids)[:2])
        self.assertEqual(page["NextMarker"], got[1])
        rest = self.lam.list_event_source_mappings(EventSourceArn=q, MaxItems=2, Marker=page["NextMarker"])
        self.assertEqual([m["UUID"] for m in rest["EventSourceMappings"]], sorted(uuids)[2:])
        self.assertNotIn("NextMarker", rest)
        self.assertEqual(len(self.lam.list_event_source_mappings()["EventSourceMappings"]), 4)
        by_function = self.lam.list_event_source_mappings(FunctionName="esm-1")["EventSourceMappings"]
        self.assertEqual(sorted(m["EventSourceArn"] for m in by_function), [q, q2])
        both = self.lam.list_event_source_mappings(FunctionName="esm-1", EventSourceArn=q2)["EventSourceMappings"]
        self.assertEqual(len(both), 1)
        for bad in (0, 10001):
            self.assert_error(self.error(self.lam.list_event_source_mappings, MaxItems=bad), 400,
                              "InvalidParameterValueException", "MaxItems must be between 1 and 10000")
        self.assert_error(self.error(self.lam.list_event_source_mappings, FunctionName="bad name!"), 400,
                          "InvalidParameterValueException", BAD_NAME)

    def test_update(self):
        self.function("esm-u")
        self.function("esm-v")
        q, _ = self.queue("esm-q")
        uuid = self.lam.create_event_source_mapping(EventSourceArn=q, FunctionName="esm-u",
                                                    FunctionResponseTypes=["ReportBatchItemFailures"])["UUID"]
        self.lam.create_event_source_mapping(EventSourceArn=q, FunctionName="esm-v")

        kept = self.lam.update_event_source_mapping(UUID=uuid, BatchSize=4)
        self.assertEqual(kept["ResponseMetadata"]["HTTPStatusCode"], 202)
        self.assertEqual(kept["BatchSize"], 4)
        self.assertEqual(kept["FunctionResponseTypes"], ["ReportBatchItemFailures"])
        cleared = self.lam.update_event_source_mapping(UUID=uuid, FunctionResponseTypes=[])
        self.assertNotIn("FunctionResponseTypes", cleared)
        self.assertNotIn("FunctionResponseTypes", self.lam.get_event_source_mapping(UUID=uuid))

        disabled = self.lam.update_event_source_mapping(UUID=uuid, Enabled=False)
        self.assertEqual(disabled["State"], "Disabled")
        self.assertEqual(disabled["StateTransitionReason"], "USER_INITIATED")
        self.assertEqual(disabled["EventSourceArn"], q)
        self.assertGreaterEqual(disabled["LastModified"], kept["LastModified"])
        # The poller leaves a disabled mapping alone; an update keeps the
        # result it last wrote.
        before = self.lam.get_event_source_mapping(UUID=uuid)
        self.assertEqual(before["State"], "Disabled")
        again = self.lam.update_event_source_mapping(UUID=uuid, BatchSize=5)
        self.assertEqual(again["LastProcessingResult"], before["LastProcessingResult"])
        self.assertEqual(again["State"], "Disabled")
        self.lam.update_event_source_mapping(UUID=uuid, BatchSize=4)

        self.assert_error(self.error(self.lam.update_event_source_mapping, UUID=uuid, FunctionName="esm-v"), 409,
                          "ResourceConflictException",
                          "An event source mapping already exists for this queue and function")
        self.assertEqual(self.lam.update_event_source_mapping(UUID=uuid, FunctionName="esm-u")["FunctionArn"],
                         FN_PREFIX + "esm-u")
        cases = [
            ({"BatchSize": 11}, 400, "InvalidParameterValueException", "BatchSize must be between 1 and 10"),
            ({"MaximumBatchingWindowInSeconds": 1}, 501, "NotImplemented",
             "velk does not implement lambda:event source batching windows yet"),
            ({"ParallelizationFactor": 2}, 501, "NotImplemented",
             "velk does not implement lambda:event source setting ParallelizationFactor yet"),
            ({"FunctionName": "esm-none"}, 404, "ResourceNotFoundException",
             f"Function not found: {FN_PREFIX}esm-none"),
        ]
        for overrides, status, code, message in cases:
            with self.subTest(overrides=overrides):
                self.assert_error(self.error(self.lam.update_event_source_mapping, UUID=uuid, **overrides),
                                  status, code, message)
        self.assertEqual(self.lam.get_event_source_mapping(UUID=uuid)["BatchSize"], 4)

    def test_poller_records_a_function_without_executor(self):
        fn = self.function("esm-unbound")
        q, url = self.queue("esm-q")
        self.sqs.send_message(QueueUrl=url, MessageBody="hello")
        uuid = self.lam.create_event_source_mapping(EventSourceArn=q, FunctionName="esm-unbound")["UUID"]
        expected = (f"Error: InvalidParameterValueException: No local executor bound to {fn}; "
                    "bind one with Lua setup")
        deadline = time.time() + 10
        result = None
        while time.time() < deadline:
            result = self.lam.get_event_source_mapping(UUID=uuid)["LastProcessingResult"]
            if result != "No records processed":
                break
            time.sleep(0.05)
        self.assertEqual(result, expected)
        attrs = self.sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["All"])["Attributes"]
        self.assertEqual((attrs["ApproximateNumberOfMessages"], attrs["ApproximateNumberOfMessagesNotVisible"]),
                         ("1", "0"))
        # The log says why the mapping waits, once, not at every pass: by the
        # time two mappings made after it have been said to wait, every pass
        # having visited every mapping, it was polled again at least once.
        said = self.server.wait_for_lines(f"SQS mapping waits.*mapping={uuid}")
        self.assertIn(expected.removeprefix("Error: InvalidParameterValueException: "), said[0])
        self.assertIn("function=esm-unbound", said[0])
        for later in ("esm-unbound-2", "esm-unbound-3"):
            self.function(later)
            other = self.lam.create_event_source_mapping(EventSourceArn=q, FunctionName=later)["UUID"]
            self.server.wait_for_lines(f"SQS mapping waits.*mapping={other}")
        lines = [l for l in self.server.output().splitlines() if f"mapping={uuid}" in l]
        self.assertEqual(len(lines), 1, "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
