"""Functions bound by the setup script, run by the real binary: command
results that are not one JSON value or end by a signal, queued invocations
retried and logged, an S3 notification and SQS batches feeding a command,
and a queued invocation that outlives a crash of the server."""
import json
import os
import signal
import tempfile
import time
import unittest
import uuid

from harness import Server

# One small program plays every command function; its first argument picks
# the part it plays.
PROGRAM = r'''
import json, os, sys, time
mode = sys.argv[1]
event = json.load(sys.stdin)
if mode == "flaky":
    # Counts its runs in the file the event names and fails until the run
    # the event asks for. With a gate, every run after the first waits for
    # the gate file before it counts.
    if "gate" in event and os.path.exists(event["counter"]):
        while not os.path.exists(event["gate"]):
            time.sleep(0.01)
    with open(event["counter"], "a") as f:
        f.write("%f\n" % time.time())
    with open(event["counter"]) as f:
        runs = len(f.read().split())
    sys.stderr.write("attempt %d %s\n" % (runs, event["marker"]))
    if runs < event["succeed_on"]:
        sys.exit(1)
    print(json.dumps({"runs": runs}))
elif mode == "keep":
    path = sys.argv[2]
    with open(path + ".tmp", "w") as f:
        json.dump(event, f)
    os.replace(path + ".tmp", path)
    print("{}")
elif mode == "meet":
    # Leaves its mark, then waits for the other function's: the two meet
    # only if they run at the same time.
    open(event["mine"], "w").close()
    deadline = time.monotonic() + 100
    while not os.path.exists(event["other"]) and time.monotonic() < deadline:
        time.sleep(0.01)
    print(json.dumps({"met": os.path.exists(event["other"])}))
elif mode == "batch":
    with open(sys.argv[2], "a") as f:
        f.write(json.dumps(event) + "\n")
    failed = [{"itemIdentifier": r["messageId"]} for r in event["Records"] if r["body"].startswith("bad")]
    print(json.dumps({"batchItemFailures": failed}))
'''

SCRIPT = r'''
local dir = velk.vars.dir
local function program(...) return {command = {"python3", dir .. "/fn.py", ...}} end
local function sh(text) return {command = {"/bin/sh", "-c", text}} end
velk.lambda.function_("flaky", {executor = program("flaky")})
velk.lambda.function_("keep-s3", {executor = program("keep", dir .. "/s3-event.json")})
velk.lambda.function_("batches", {executor = program("batch", dir .. "/batches")})
velk.lambda.function_("partial", {executor = program("batch", dir .. "/partial")})
velk.lambda.function_("meet-a", {executor = program("meet"), timeout = 120})
velk.lambda.function_("meet-b", {executor = program("meet"), timeout = 120})
velk.lambda.function_("no-output", {executor = sh("cat >/dev/null")})
velk.lambda.function_("two-values", {executor = sh("cat >/dev/null; printf '1\\n2\\n'")})
velk.lambda.function_("one-value", {executor = sh("cat >/dev/null; printf ' {\"a\": 1}\\n'")})
velk.lambda.function_("killed", {executor = sh("cat >/dev/null; kill -TERM $$")})
velk.lambda.function_("fails", {executor = sh("cat >/dev/null; exit 3")})
'''


def write_scripts(directory):
    with open(os.path.join(directory, "fn.py"), "w") as f:
        f.write(PROGRAM)
    path = os.path.join(directory, "setup.lua")
    with open(path, "w") as f:
        f.write(SCRIPT)
    return path


def wait_for(check, timeout=20, step=0.1):
    """Polls `check` until it answers something true or time runs out, and
    returns its last answer."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(step)


def invocations(server, name):
    status, _, data = server.request("GET", "/velk-api/lambda/invocations")
    assert status == 200, status
    return [r for r in json.loads(data)["invocations"] if r["functionArn"].endswith(":function:" + name)]


def read_lines(path):
    """The lines the functions have finished writing: a function writes a
    long line in several pieces, so text after the last newline may be half
    of one."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line for line in f.read().split("\n")[:-1] if line.strip()]


class LambdaRunsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velk-runs-")
        cls.dir = os.path.realpath(cls.tmp.name)
        cls.server = Server("--setup", write_scripts(cls.dir), "--set", f"dir={cls.dir}").start()
        cls.lam = cls.server.client("lambda")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.tmp.cleanup()

    def invoke(self, name, payload=None, **kwargs):
        out = self.lam.invoke(FunctionName=name, Payload=json.dumps(payload or {}).encode(), **kwargs)
        return out, json.loads(out["Payload"].read() or b"null")

    def test_command_output_that_is_not_one_value_and_death_by_signal(self):
        cases = [
            ("no-output", "stdout must contain one JSON value: "),
            ("two-values", "stdout must contain one JSON value: "),
            ("killed", f"Command exited with signal: {int(signal.SIGTERM)}"),
        ]
        for name, message in cases:
            with self.subTest(name=name):
                out, payload = self.invoke(name)
                self.assertEqual((out["StatusCode"], out["FunctionError"]), (200, "Unhandled"))
                self.assertEqual(payload["errorType"], "ExecutorError")
                self.assertTrue(payload["errorMessage"].startswith(message), payload["errorMessage"])
                if name == "killed":
                    self.assertEqual(payload["errorMessage"], message)
        out, payload = self.invoke("one-value")
        self.assertNotIn("FunctionError", out)
        self.assertEqual(payload, {"a": 1})

    def queue_flaky(self, succeed_on):
        marker = str(uuid.uuid4())
        counter = os.path.join(self.dir, marker)
        out = self.lam.invoke(FunctionName="flaky", InvocationType="Event",
                              Payload=json.dumps({"counter": counter, "succeed_on": succeed_on,
                                                  "marker": marker}).encode())
        self.assertEqual(out["StatusCode"], 202)
        return marker, counter

    def settled(self, marker):
        rows = [r for r in invocations(self.server, "flaky") if marker in json.dumps(r)]
        return rows if rows and rows[0]["state"] in ("succeeded", "failed") else None

    def test_event_invocations_are_retried_one_then_two_seconds_apart(self):
        ok_marker, ok_counter = self.queue_flaky(3)
        bad_marker, bad_counter = self.queue_flaky(99)
        ok_rows = wait_for(lambda: self.settled(ok_marker))
        bad_rows = wait_for(lambda: self.settled(bad_marker))
        self.assertEqual([(r["state"], r["attempts"]) for r in ok_rows], [("succeeded", 3)])
        self.assertEqual(ok_rows[0]["result"], {"runs": 3})
        self.assertEqual([(r["state"], r["attempts"]) for r in bad_rows], [("failed", 3)])
        for counter in (ok_counter, bad_counter):
            times = [float(t) for t in read_lines(counter)]
            self.assertEqual(len(times), 3, counter)
            gaps = [b - a for a, b in zip(times, times[1:])]
            self.assertGreaterEqual(gaps[0], 0.95, gaps)
            self.assertGreaterEqual(gaps[1], 1.95, gaps)
            self.assertLess(gaps[1], 10, gaps)
        # No fourth run once the invocation has failed for good: a run needs
        # a queued row, and the invocation's one row is settled, as is every
        # other row of the function.
        rows = [r for r in invocations(self.server, "flaky") if bad_marker in json.dumps(r)]
        self.assertEqual([(r["state"], r["attempts"]) for r in rows], [("failed", 3)])
        self.assertEqual([r for r in invocations(self.server, "flaky") if r["state"] in ("queued", "running")], [])
        self.assertEqual(len(read_lines(bad_counter)), 3)

        logs = self.server.client("logs")

        def found():
            try:
                events = logs.filter_log_events(logGroupName="/aws/lambda/flaky",
                                                filterPattern=f'"{ok_marker}"').get("events", [])
            except logs.exceptions.ResourceNotFoundException:
                return []
            return events if len(events) >= 3 else []
        lines = sorted(e["message"].strip() for e in wait_for(found))
        self.assertEqual(lines, [f"attempt {n} {ok_marker}" for n in (1, 2, 3)])

    def test_a_dead_letter_config_is_stored_and_never_used(self):
        # As the README says among what velk does not do: an event
        # invocation that fails for good reaches no dead-letter queue.
        sqs = self.server.client("sqs")
        url = sqs.create_queue(QueueName="fails-dlq")["QueueUrl"]
        arn = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
        self.lam.update_function_configuration(FunctionName="fails", DeadLetterConfig={"TargetArn": arn})
        self.assertEqual(self.lam.get_function_configuration(FunctionName="fails")["DeadLetterConfig"],
                         {"TargetArn": arn})
        out = self.lam.invoke(FunctionName="fails", InvocationType="Event", Payload=b"{}")
        self.assertEqual(out["StatusCode"], 202)
        # The function's only invocation, once it has failed for good.
        rows = wait_for(lambda: [r for r in invocations(self.server, "fails") if r["state"] == "failed"])
        self.assertEqual([r["attempts"] for r in rows], [3])
        self.assertNotIn("Messages", sqs.receive_message(QueueUrl=url, WaitTimeSeconds=0))
        self.assertEqual(sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["ApproximateNumberOfMessages"])
                         ["Attributes"]["ApproximateNumberOfMessages"], "0")
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")) as f:
            readme = " ".join(f.read().split())
        self.assertIn("A function's `DeadLetterConfig` is stored and reported (GetFunctionConfiguration echoes it), "
                      "never used", readme)

    def test_queued_runs_of_two_functions_go_side_by_side(self):
        # The first of the two waits for the second: run one after the other
        # they could not both finish at their first attempt.
        marks = {name: os.path.join(self.dir, f"{name}-{uuid.uuid4()}") for name in ("meet-a", "meet-b")}
        for name, other in (("meet-a", "meet-b"), ("meet-b", "meet-a")):
            out = self.lam.invoke(FunctionName=name, InvocationType="Event",
                                  Payload=json.dumps({"mine": marks[name], "other": marks[other]}).encode())
            self.assertEqual(out["StatusCode"], 202)

        def settled():
            rows = [r for name in marks for r in invocations(self.server, name)]
            done = [r for r in rows if r["state"] in ("succeeded", "failed")]
            return done if len(done) == 2 else None
        rows = wait_for(settled, timeout=110)
        self.assertIsNotNone(rows, "the two runs never both ended")
        self.assertEqual([(r["state"], r["attempts"], r["result"]) for r in rows],
                         [("succeeded", 1, {"met": True})] * 2)

    def test_an_s3_put_notifies_a_command_function(self):
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="runs-notify")
        arn = self.lam.get_function_configuration(FunctionName="keep-s3")["FunctionArn"]
        s3.put_bucket_notification_configuration(Bucket="runs-notify", NotificationConfiguration={
            "LambdaFunctionConfigurations": [{"LambdaFunctionArn": arn, "Events": ["s3:ObjectCreated:Put"]}]})
        s3.put_object(Bucket="runs-notify", Key="in/report.csv", Body=b"a,b\n")
        path = os.path.join(self.dir, "s3-event.json")
        self.assertTrue(wait_for(lambda: os.path.exists(path)), "the function never ran")
        with open(path) as f:
            records = json.load(f)["Records"]
        self.assertEqual(len(records), 1)
        record = records[0]
        self.assertEqual(record["eventSource"], "aws:s3")
        self.assertTrue(record["eventName"].startswith("ObjectCreated:"), record["eventName"])
        self.assertEqual((record["s3"]["bucket"]["name"], record["s3"]["object"]["key"]),
                         ("runs-notify", "in/report.csv"))
        self.assertEqual(record["s3"]["object"]["size"], 4)

    def test_a_mapping_drains_fifteen_messages_in_batches_of_ten_and_five(self):
        sqs = self.server.client("sqs")
        url = sqs.create_queue(QueueName="runs-fifteen")["QueueUrl"]
        arn = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
        for first in (0, 10):
            sqs.send_message_batch(QueueUrl=url, Entries=[{"Id": str(i), "MessageBody": f"m{i}"}
                                                          for i in range(first, min(first + 10, 15))])
        self.lam.create_event_source_mapping(FunctionName="batches", EventSourceArn=arn, BatchSize=10)
        path = os.path.join(self.dir, "batches")
        batches = wait_for(lambda: (lambda got: got if sum(len(b["Records"]) for b in got) >= 15 else None)(
            [json.loads(line) for line in read_lines(path)]))
        self.assertEqual([len(b["Records"]) for b in batches], [10, 5])
        self.assertEqual(sorted(r["body"] for b in batches for r in b["Records"]), sorted(f"m{i}" for i in range(15)))
        self.assertEqual({r["eventSourceARN"] for b in batches for r in b["Records"]}, {arn})
        left = wait_for(lambda: (lambda a: a if a == ("0", "0") else None)(self.queue_counts(sqs, url)))
        self.assertEqual(left, ("0", "0"))

    def queue_counts(self, sqs, url):
        attrs = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["All"])["Attributes"]
        return attrs["ApproximateNumberOfMessages"], attrs["ApproximateNumberOfMessagesNotVisible"]

    def test_a_partial_batch_response_keeps_only_the_failed_message(self):
        sqs = self.server.client("sqs")
        url = sqs.create_queue(QueueName="runs-partial", Attributes={"VisibilityTimeout": "60"})["QueueUrl"]
        arn = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
        sqs.send_message_batch(QueueUrl=url, Entries=[{"Id": b, "MessageBody": b} for b in ("good1", "bad", "good2")])
        mapping = self.lam.create_event_source_mapping(FunctionName="partial", EventSourceArn=arn, BatchSize=10,
                                                       FunctionResponseTypes=["ReportBatchItemFailures"])
        self.assertEqual(mapping["FunctionResponseTypes"], ["ReportBatchItemFailures"])
        path = os.path.join(self.dir, "partial")
        self.assertTrue(wait_for(lambda: read_lines(path)), "the function never ran")
        # The successful messages are deleted; the failed one stays, in flight
        # until its visibility timeout ends.
        left = wait_for(lambda: (lambda a: a if a == ("0", "1") else None)(self.queue_counts(sqs, url)))
        self.assertEqual(left, ("0", "1"))
        self.lam.update_event_source_mapping(UUID=mapping["UUID"], Enabled=False)
        batch = json.loads(read_lines(path)[0])
        self.assertEqual(sorted(r["body"] for r in batch["Records"]), ["bad", "good1", "good2"])
        self.assertEqual(len(read_lines(path)), 1)


class LambdaQueuedRestartTest(unittest.TestCase):
    def test_a_queued_invocation_runs_after_the_server_is_killed(self):
        tmp = tempfile.TemporaryDirectory(prefix="velk-runs-")
        self.addCleanup(tmp.cleanup)
        directory = os.path.realpath(tmp.name)
        data = tempfile.TemporaryDirectory(prefix="velk-data-")
        self.addCleanup(data.cleanup)
        script = write_scripts(directory)
        counter = os.path.join(directory, "counter")
        gate = os.path.join(directory, "gate")
        marker = str(uuid.uuid4())

        server = Server("--setup", script, "--set", f"dir={directory}", data_dir=data.name, ephemeral=False)
        self.addCleanup(server.close)
        server.start()
        out = server.client("lambda").invoke(FunctionName="flaky", InvocationType="Event", Payload=json.dumps(
            {"counter": counter, "succeed_on": 2, "marker": marker, "gate": gate}).encode())
        self.assertEqual(out["StatusCode"], 202)
        # The first run fails, so the invocation waits a second for its next
        # one; the server dies in that second, or while the next run waits
        # at its gate (which ends that run uncounted).
        waiting = wait_for(lambda: [(r["state"], r["attempts"]) for r in invocations(server, "flaky")
                                    if r["attempts"] >= 1], step=0.01)
        self.assertIn(waiting, ([("queued", 1)], [("running", 1)]))
        server.stop(signal.SIGKILL)
        self.assertEqual(len(read_lines(counter)), 1)
        with open(gate, "w"):
            pass

        server.start()
        rows = wait_for(lambda: (lambda rows: rows if rows and rows[0]["state"] == "succeeded" else None)(
            invocations(server, "flaky")))
        self.assertEqual([(r["state"], r["attempts"], r["result"]) for r in rows], [("succeeded", 2, {"runs": 2})])
        self.assertEqual(len(read_lines(counter)), 2)


if __name__ == "__main__":
    unittest.main()
