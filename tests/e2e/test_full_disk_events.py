"""An event PutEvents acknowledged is delivered once its target has room
again, however long the target refused it: a refusal for room is no attempt.

- The target queue's store refuses every write while a reader of another
  process holds its log (a Python sqlite3 reader on sqs.db, filled past its
  bound by 200 KB sends), while EventBridge's own store has room: the events
  put then are acknowledged, their deliveries refused for several seconds,
  and each arrives once the reader ends. The build before dropped them
  after three refusals, a second or two apart.
- A 64 MiB tmpfs (root needed to mount it; skipped without) filled by 200
  KB sends until refused, events put while it is full, then a file beside
  velk taking every byte left for a few seconds; once it is removed and the
  fill queue purged, every acknowledged event arrives, once.
- The same tmpfs, with every way a write is handed on (the table
  `DELIVERIES`: EventBridge to a standard and a FIFO queue and to a
  function, S3 to EventBridge and to a function, SNS Publish and
  PublishBatch to queues, an Event invocation, an SQS mapping): writes made
  while it is full are acknowledged or refused with the full-disk error,
  the functions' runs end while it has no room left at all, the server is
  stopped and started on it, and once room comes each acknowledged write
  is delivered once, with nothing left queued or running. The build before
  left those runs "running", and the start ran them again.
"""
import json
import os
import sqlite3
import tempfile
import time
import unittest

import botocore.exceptions

from harness import Server, SmallDiskTestCase
from test_full_disk_comeback import refused_for_room
from test_full_disk_episodes import DISK_FULL
from test_full_disk_pinned_log import held_by_reader
from test_full_disk_reads import fill_outside
from test_lambda_runs import read_lines

BODY = "b" * 200_000
DEADLINE_S = 60


class DeliveredOnceRoomComes:
    def targets(self, server):
        sqs, events = server.client("sqs"), server.client("events")
        fill = sqs.create_queue(QueueName="fill")["QueueUrl"]
        target = sqs.create_queue(QueueName="target")["QueueUrl"]
        arn = sqs.get_queue_attributes(QueueUrl=target, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
        events.put_rule(Name="to-queue", EventPattern=json.dumps({"source": ["app"]}))
        events.put_targets(Rule="to-queue", Targets=[{"Id": "q", "Arn": arn}])
        return sqs, events, fill, target

    def put(self, events, n, tag):
        """PutEvents of `n` entries one at a time; the ids acknowledged."""
        acknowledged = []
        for i in range(n):
            try:
                answer = events.put_events(Entries=[{"Source": "app", "DetailType": "d",
                                                     "Detail": json.dumps({"tag": tag, "n": i})}])
            except botocore.exceptions.ClientError:
                continue
            acknowledged += [e["EventId"] for e in answer["Entries"] if "EventId" in e]
        return acknowledged

    def deliveries(self, server):
        status, _, body = server.request("GET", "/velk-api/events/deliveries")
        self.assertEqual(status, 200)
        return json.loads(body)["deliveries"]

    def all_arrive(self, sqs, target, ids):
        """Receives from `target` until every id in `ids` came, each once."""
        seen = []
        began = time.monotonic()
        while len(seen) < len(ids):
            self.assertLess(time.monotonic() - began, DEADLINE_S, f"{len(seen)} of {len(ids)} events arrived")
            for m in sqs.receive_message(QueueUrl=target, MaxNumberOfMessages=10, WaitTimeSeconds=1).get(
                    "Messages", []):
                seen.append(json.loads(m["Body"])["id"])
                sqs.delete_message(QueueUrl=target, ReceiptHandle=m["ReceiptHandle"])
        self.assertEqual(sorted(seen), sorted(ids))


class WhileAReaderHoldsTheTargetsLog(DeliveredOnceRoomComes, unittest.TestCase):
    def test_events_acknowledged_meanwhile_are_delivered_after_it(self):
        with tempfile.TemporaryDirectory(prefix="velk-held-events-") as tmp:
            data = os.path.join(tmp, "data")
            with Server("--disk-reserve", "2", ephemeral=False, data_dir=data) as server:
                sqs, events, fill, target = self.targets(server)
                first = self.put(events, 1, "before")
                self.all_arrive(sqs, target, first)

                reader = sqlite3.connect(f"file:{os.path.join(data, 'sqs.db')}?mode=ro", uri=True,
                                         isolation_level=None, timeout=30)
                reader.execute("BEGIN")
                reader.execute("SELECT count(*) FROM sqlite_master").fetchone()
                for _ in range(1000):
                    try:
                        sqs.send_message(QueueUrl=fill, MessageBody=BODY)
                    except botocore.exceptions.ClientError as e:
                        self.assertTrue(held_by_reader("sqs", e), e.response)
                        break
                else:
                    self.fail("the held log never refused a send")
                ids = self.put(events, 8, "held")
                self.assertEqual(len(ids), 8)
                # Each delivery is refused, then kept refused for longer
                # than the three attempts the build before gave it.
                began = time.monotonic()
                while True:
                    waiting = [d for d in self.deliveries(server) if d["target"].endswith(":target")
                               and d["state"] == "queued"]
                    if len(waiting) == 8 and all(d["error"] for d in waiting):
                        break
                    self.assertLess(time.monotonic() - began, DEADLINE_S, waiting)
                    time.sleep(0.1)
                time.sleep(4)
                self.assertEqual([d for d in self.deliveries(server) if d["state"] == "failed"], [])
                reader.close()
                self.all_arrive(sqs, target, ids)


class OnAFullTmpfs(DeliveredOnceRoomComes, SmallDiskTestCase):
    DISK_SIZE = "64m"
    RESERVE_MIB = None

    def test_events_acknowledged_on_a_full_disk_are_delivered_after_the_deletes(self):
        server = self.start()
        sqs, events, fill, target = self.targets(server)
        for _ in range(1000):
            try:
                sqs.send_message(QueueUrl=fill, MessageBody=BODY)
            except botocore.exceptions.ClientError:
                break
        else:
            self.fail("the disk never filled")
        ids = self.put(events, 40, "full")
        # A file beside velk then takes every free byte for a few seconds,
        # longer than the three attempts the build before gave a delivery.
        outside = os.path.join(self.mount_point, "outside")
        fill_outside(outside)
        ids += self.put(events, 20, "fuller")
        time.sleep(4)
        self.assertEqual([d for d in self.deliveries(server) if d["state"] == "failed"], [])
        os.remove(outside)
        sqs.purge_queue(QueueUrl=fill)
        self.all_arrive(sqs, target, ids)
        print(f"\n{len(ids)} of 60 events acknowledged on the full disk, each delivered after the purge")


# Every function appends the event it gets, one line, to the file named for
# it in the directory outside the small disk, so that what it got is seen
# whatever the disk holds; it waits for the gate file there first, so that
# runs can be made to end while the disk is full.
SETUP = r'''
local dir = velk.vars.dir
for _, name in ipairs({"from-events", "from-s3", "invoked", "mapped"}) do
  velk.lambda.function_(name, {timeout = 120, executor = {command = {"/bin/sh", "-c",
    'while [ ! -e "$1" ]; do sleep 0.02; done; { cat; echo; } >> "$0"; echo "{}"',
    dir .. "/" .. name, dir .. "/gate"}}})
end
'''
ACCOUNT_REGION = "us-east-1:123456789012"


def refused_entry(entry):
    """A PutEvents entry refused for room: in AWS's retryable code for an
    entry."""
    return entry.get("ErrorCode") == "InternalFailure" and entry.get("ErrorMessage") == DISK_FULL


class Delivery:
    """One way velk hands a write on to a target: `prepare` makes both ends,
    `write` makes one write with `tag` and answers whether it was
    acknowledged (a refusal must carry the full-disk error), and `arrived`
    answers the tags delivered since it was last asked."""

    def __init__(self, name, prepare, write, arrived):
        self.name, self.prepare, self.write, self.arrived = name, prepare, write, arrived


class Ends:
    """The clients, and the queues and files deliveries are read from."""

    def __init__(self, server, outside):
        self.outside = outside
        self.lines_read = {}
        self.connect(server)

    def connect(self, server):
        """Clients of `server` (again after a restart)."""
        self.server = server
        self.sqs, self.events = server.client("sqs"), server.client("events")
        self.s3, self.sns, self.lam = server.client("s3"), server.client("sns"), server.client("lambda")

    def queue(self, name, **attributes):
        url = self.sqs.create_queue(QueueName=name, Attributes=attributes)["QueueUrl"]
        return url, self.sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]

    def rule(self, name, pattern, target):
        self.events.put_rule(Name=name, EventPattern=json.dumps(pattern))
        self.events.put_targets(Rule=name, Targets=[target])

    def put_event(self, kind, tag):
        try:
            answer = self.events.put_events(Entries=[{"Source": "app", "DetailType": kind,
                                                      "Detail": json.dumps({"tag": tag})}])
        except botocore.exceptions.ClientError as e:
            assert refused_for_room("events", e), e.response
            return False
        (entry,) = answer["Entries"]
        if "EventId" in entry:
            return True
        assert answer["FailedEntryCount"] == 1 and refused_entry(entry), answer
        return False

    def refused(self, service, call, **kwargs):
        """Makes the call; False when it was refused for room."""
        try:
            call(**kwargs)
            return True
        except botocore.exceptions.ClientError as e:
            assert refused_for_room(service, e), e.response
            return False

    def received(self, name, key_of):
        url = self.sqs.get_queue_url(QueueName=name)["QueueUrl"]
        got = []
        for m in self.sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10).get("Messages", []):
            got.append(key_of(m["Body"]))
            self.sqs.delete_message(QueueUrl=url, ReceiptHandle=m["ReceiptHandle"])
        return got

    def ran(self, function, keys_of):
        """What `function` was run with since the last look, from its file."""
        lines = read_lines(os.path.join(self.outside, function))
        new, self.lines_read[function] = lines[self.lines_read.get(function, 0):], len(lines)
        return [key for line in new for key in keys_of(json.loads(line))]


def tag_of_event(body):
    return json.loads(body)["detail"]["tag"]


def event_rule_to_queue(name, **attributes):
    def prepare(ends):
        _, arn = ends.queue(name, **attributes)
        target = {"Id": "q", "Arn": arn}
        if name.endswith(".fifo"):
            target["SqsParameters"] = {"MessageGroupId": "g"}
        ends.rule(f"to-{name.replace('.', '-')}", {"source": ["app"], "detail-type": [name]}, target)
    return Delivery(f"EventBridge to the queue {name}", prepare, lambda ends, tag: ends.put_event(name, tag),
                    lambda ends: ends.received(name, tag_of_event))


def prepare_event_rule_to_function(ends):
    ends.rule("to-function", {"source": ["app"], "detail-type": ["from-events"]},
              {"Id": "f", "Arn": f"arn:aws:lambda:{ACCOUNT_REGION}:function:from-events"})


def prepare_s3_to_events(ends):
    ends.queue("s3-events")
    ends.rule("s3-to-queue", {"source": ["aws.s3"]},
              {"Id": "q", "Arn": f"arn:aws:sqs:{ACCOUNT_REGION}:s3-events"})
    ends.s3.create_bucket(Bucket="to-events")
    ends.s3.put_bucket_notification_configuration(Bucket="to-events", NotificationConfiguration={
        "EventBridgeConfiguration": {}})


def prepare_s3_to_function(ends):
    ends.s3.create_bucket(Bucket="to-function")
    ends.s3.put_bucket_notification_configuration(Bucket="to-function", NotificationConfiguration={
        "LambdaFunctionConfigurations": [{"LambdaFunctionArn": f"arn:aws:lambda:{ACCOUNT_REGION}:function:from-s3",
                                          "Events": ["s3:ObjectCreated:*"]}]})


def topic_to_queue(topic, queue):
    def prepare(ends):
        _, arn = ends.queue(queue)
        topic_arn = ends.sns.create_topic(Name=topic)["TopicArn"]
        ends.sns.subscribe(TopicArn=topic_arn, Protocol="sqs", Endpoint=arn, Attributes={"RawMessageDelivery": "true"})
    return prepare


def publish_batch(ends, tag):
    """A PublishBatch of one entry: acknowledged when it is among the
    successful ones; a failed entry carries the full-disk error."""
    try:
        answer = ends.sns.publish_batch(TopicArn=f"arn:aws:sns:{ACCOUNT_REGION}:batched",
                                        PublishBatchRequestEntries=[{"Id": "e", "Message": tag}])
    except botocore.exceptions.ClientError as e:
        assert refused_for_room("sns", e), e.response
        return False
    if answer["Successful"]:
        return True
    (failed,) = answer["Failed"]
    assert failed["Code"] == "InternalFailure" and failed["Message"] == DISK_FULL, answer
    return False


def prepare_mapping(ends):
    _, arn = ends.queue("mapped", VisibilityTimeout="600")
    ends.lam.create_event_source_mapping(FunctionName="mapped", EventSourceArn=arn, BatchSize=10)


DELIVERIES = [
    event_rule_to_queue("to-queue"),
    event_rule_to_queue("to-queue.fifo", FifoQueue="true"),
    Delivery("EventBridge to a function", prepare_event_rule_to_function,
             lambda ends, tag: ends.put_event("from-events", tag),
             lambda ends: ends.ran("from-events", lambda event: [event["detail"]["tag"]])),
    Delivery("S3 to EventBridge to a queue", prepare_s3_to_events,
             lambda ends, tag: ends.refused("s3", ends.s3.put_object, Bucket="to-events", Key=tag, Body=b"x"),
             lambda ends: ends.received("s3-events", lambda body: json.loads(body)["detail"]["object"]["key"])),
    Delivery("S3 to a function", prepare_s3_to_function,
             lambda ends, tag: ends.refused("s3", ends.s3.put_object, Bucket="to-function", Key=tag, Body=b"x"),
             lambda ends: ends.ran("from-s3", lambda event: [r["s3"]["object"]["key"] for r in event["Records"]])),
    Delivery("SNS to a queue", topic_to_queue("t", "from-topic"),
             lambda ends, tag: ends.refused("sns", ends.sns.publish, TopicArn=f"arn:aws:sns:{ACCOUNT_REGION}:t",
                                            Message=tag),
             lambda ends: ends.received("from-topic", lambda body: body)),
    Delivery("SNS PublishBatch to a queue", topic_to_queue("batched", "from-batch"), publish_batch,
             lambda ends: ends.received("from-batch", lambda body: body)),
    Delivery("an Event invocation", lambda ends: None,
             lambda ends, tag: ends.refused("lambda", ends.lam.invoke, FunctionName="invoked", InvocationType="Event",
                                            Payload=json.dumps({"tag": tag}).encode()),
             lambda ends: ends.ran("invoked", lambda event: [event["tag"]])),
    Delivery("an SQS mapping to a function", prepare_mapping,
             lambda ends, tag: ends.refused("sqs", ends.sqs.send_message,
                                            QueueUrl=ends.sqs.get_queue_url(QueueName="mapped")["QueueUrl"],
                                            MessageBody=tag),
             lambda ends: ends.ran("mapped", lambda batch: [r["body"] for r in batch["Records"]])),
]


class EveryDeliveryOnAFullTmpfs(SmallDiskTestCase):
    """Each way a write is handed on (the table above), on a 64 MiB tmpfs
    filled by 200 KB sends until refused: writes made while it is full are
    acknowledged or refused with the full-disk error; a file beside velk
    then takes every free byte for a few seconds, during which no delivery
    fails for good, and a stop and a start follow; once the file is gone
    and the fill purged, each acknowledged write is delivered once, and
    none that was refused."""
    DISK_SIZE = "64m"
    RESERVE_MIB = None
    ROUNDS, FULLER_ROUNDS = 8, 3
    WINDOW_S = 5

    def failed_for_good(self, server):
        status, _, body = server.request("GET", "/velk-api/events/deliveries")
        failed = [d for d in json.loads(body)["deliveries"] if d["state"] == "failed"]
        status, _, body = server.request("GET", "/velk-api/lambda/invocations")
        return failed + [r for r in json.loads(body)["invocations"] if r["state"] == "failed"]

    def left_between(self, server, ends):
        """What is still queued between the writes and their targets."""
        status, _, body = server.request("GET", "/velk-api/events/deliveries")
        left = [d for d in json.loads(body)["deliveries"] if d["state"] == "queued"]
        status, _, body = server.request("GET", "/velk-api/s3/notifications")
        left += json.loads(body)["pending"]
        status, _, body = server.request("GET", "/velk-api/lambda/invocations")
        left += [r for r in json.loads(body)["invocations"] if r["state"] in ("queued", "running")]
        url = ends.sqs.get_queue_url(QueueName="mapped")["QueueUrl"]
        counts = ends.sqs.get_queue_attributes(QueueUrl=url, AttributeNames=[
            "ApproximateNumberOfMessages", "ApproximateNumberOfMessagesNotVisible"])["Attributes"]
        if counts != {"ApproximateNumberOfMessages": "0", "ApproximateNumberOfMessagesNotVisible": "0"}:
            left.append(counts)
        return left

    def test_every_acknowledged_write_is_delivered_once_after_the_deletes(self):
        outside_dir = tempfile.TemporaryDirectory(prefix="velk-delivered-")
        self.addCleanup(outside_dir.cleanup)
        setup = os.path.join(outside_dir.name, "setup.lua")
        with open(setup, "w") as f:
            f.write(SETUP)
        self.running = Server("--setup", setup, "--set", f"dir={outside_dir.name}", ephemeral=False,
                              data_dir=self.data_dir).start()
        server = self.running
        ends = Ends(server, outside_dir.name)
        for d in DELIVERIES:
            d.prepare(ends)
        fill = ends.sqs.create_queue(QueueName="fill")["QueueUrl"]
        gate = os.path.join(outside_dir.name, "gate")
        open(gate, "w").close()
        # Each delivery works on a roomy disk, the first write of each.
        acknowledged = {d.name: [] for d in DELIVERIES}
        arrived = {d.name: [] for d in DELIVERIES}
        for k, d in enumerate(DELIVERIES):
            self.assertTrue(d.write(ends, f"roomy-{k}"), d.name)
            acknowledged[d.name].append(f"roomy-{k}")
        self.all_arrive(ends, acknowledged, arrived)

        for _ in range(1000):
            try:
                ends.sqs.send_message(QueueUrl=fill, MessageBody=BODY)
            except botocore.exceptions.ClientError as e:
                self.assertTrue(refused_for_room("sqs", e), e.response)
                break
        else:
            self.fail("the disk never filled")
        # The functions' runs begun from now on end once the disk has no
        # room left at all.
        os.remove(gate)
        outside = os.path.join(self.mount_point, "outside")
        for rounds, phase in ((self.ROUNDS, "full"), (self.FULLER_ROUNDS, "fuller")):
            if phase == "fuller":
                fill_outside(outside)
                open(gate, "w").close()
            for i in range(rounds):
                for k, d in enumerate(DELIVERIES):
                    tag = f"{phase}-{i}-{k}"
                    if d.write(ends, tag):
                        acknowledged[d.name].append(tag)
        # A window longer than three attempts a second or two apart: no
        # delivery fails for good while the disk is full.
        began = time.monotonic()
        while time.monotonic() - began < self.WINDOW_S:
            self.assertEqual(self.failed_for_good(server), [])
            time.sleep(0.1)
        for d in DELIVERIES:
            arrived[d.name] += d.arrived(ends)
        waiting = {name: len(set(tags) - set(arrived[name])) for name, tags in acknowledged.items()}
        # What is kept waiting is kept on disk: a stop and a start on the
        # full disk deliver nothing twice and lose nothing.
        server.stop()
        server.start()
        ends.connect(server)
        os.remove(outside)
        ends.sqs.purge_queue(QueueUrl=fill)
        self.all_arrive(ends, acknowledged, arrived)
        began = time.monotonic()
        while left := self.left_between(server, ends):
            self.assertLess(time.monotonic() - began, DEADLINE_S, left)
            time.sleep(0.1)
        for d in DELIVERIES:
            arrived[d.name] += d.arrived(ends)
            self.assertEqual(sorted(arrived[d.name]), sorted(acknowledged[d.name]), d.name)
        self.assertEqual(self.failed_for_good(server), [])
        print("\nacknowledged on the full disk of {}, undelivered when it had no room left: {}".format(
            self.ROUNDS + self.FULLER_ROUNDS,
            "; ".join(f"{d.name} {len(acknowledged[d.name]) - 1}, {waiting[d.name]}" for d in DELIVERIES)))

    def all_arrive(self, ends, acknowledged, arrived):
        began = time.monotonic()
        while True:
            for d in DELIVERIES:
                arrived[d.name] += d.arrived(ends)
            missing = {name: sorted(set(tags) - set(arrived[name])) for name, tags in acknowledged.items()}
            if not any(missing.values()):
                return
            self.assertLess(time.monotonic() - began, DEADLINE_S, {n: m for n, m in missing.items() if m})
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
