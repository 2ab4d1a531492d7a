"""FIFO deduplication with boto3: an id absorbs a producer's retry for five
minutes from its first send, whatever became of the message (received,
deleted, moved to a dead-letter queue, purged), across a restart and a
kill -9, in the scope the queue is set to; then it goes.

The five minutes pass by the server's clock: each server here is started
with VELK_CLOCK_OFFSET_MS, which sets its clock ahead of the machine's, on
the same data directory. Nothing waits for the window."""
import hashlib
import json
import os
import signal
import sqlite3
import tempfile
import threading
import time
import unittest

from harness import Server

WINDOW_MS = 300_000


def received(sqs, url, wait=0):
    """Every message the queue hands out now (received and deleted)."""
    out = []
    while True:
        got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, WaitTimeSeconds=wait,
                                  AttributeNames=["All"]).get("Messages", [])
        if not got:
            return out
        for m in got:
            sqs.delete_message(QueueUrl=url, ReceiptHandle=m["ReceiptHandle"])
        out += got
        wait = 0


class DeduplicationWindow(unittest.TestCase):
    def start(self, offset_ms=0):
        self.server = Server(ephemeral=False, data_dir=self.data,
                             env={"VELK_CLOCK_OFFSET_MS": str(offset_ms), "VELK_SQS_EXPIRY_SWEEP_MS": "200"}).start()
        self.sqs = self.server.client("sqs")
        return self.sqs

    def restart(self, offset_ms=0, sig=signal.SIGINT):
        status = self.server.stop(sig)
        self.server.tmp.cleanup()
        self.assertEqual(status, 0 if sig == signal.SIGINT else -sig)
        return self.start(offset_ms)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velk-dedup-")
        self.data = os.path.join(self.tmp.name, "data")
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.close()
        self.tmp.cleanup()

    def dedup_rows(self):
        with sqlite3.connect(f"file:{os.path.join(self.data, 'sqs.db')}?mode=ro", uri=True, timeout=30) as db:
            return db.execute("SELECT COUNT(*) FROM dedup_ids").fetchone()[0]

    def test_an_id_outlives_its_message_for_five_minutes(self):
        sqs = self.start()
        plain = sqs.create_queue(QueueName="plain.fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]
        content = sqs.create_queue(QueueName="content.fifo", Attributes={
            "FifoQueue": "true", "ContentBasedDeduplication": "true"})["QueueUrl"]
        dlq = sqs.create_queue(QueueName="dead.fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]
        dlq_arn = sqs.get_queue_attributes(QueueUrl=dlq, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
        redriven = sqs.create_queue(QueueName="redriven.fifo", Attributes={
            "FifoQueue": "true", "ContentBasedDeduplication": "true", "VisibilityTimeout": "0",
            "RedrivePolicy": json.dumps({"deadLetterTargetArn": dlq_arn, "maxReceiveCount": "1"})})["QueueUrl"]
        purged = sqs.create_queue(QueueName="purged.fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]

        def deleted(url):
            self.assertEqual(len(received(sqs, url)), 1)

        def in_flight(url):
            # Still invisible four minutes on; visible again, and so handed
            # out once more, past the window.
            got = sqs.receive_message(QueueUrl=url, VisibilityTimeout=280).get("Messages", [])
            self.assertEqual(len(got), 1)

        def moved(url):
            # The first receive hands it out, the second moves it away.
            self.assertEqual(len(sqs.receive_message(QueueUrl=url).get("Messages", [])), 1)
            self.assertEqual(sqs.receive_message(QueueUrl=url).get("Messages", []), [])
            self.assertEqual(len(received(sqs, dlq)), 1)

        def purge(url):
            sqs.purge_queue(QueueUrl=url)

        # name, queue, the send's own members, what becomes of the message.
        cases = [
            ("deleted", plain, {"MessageDeduplicationId": "d-deleted"}, deleted),
            ("deleted, content-based", content, {}, deleted),
            ("still in flight", plain, {"MessageDeduplicationId": "d-in-flight"}, in_flight),
            ("untouched", plain, {"MessageDeduplicationId": "d-untouched"}, None),
            ("moved to a dead-letter queue", redriven, {}, moved),
            ("purged", purged, {"MessageDeduplicationId": "d-purged"}, purge),
        ]
        def send(name, url, extra):
            # A group of its own: no case's message holds another's back.
            return sqs.send_message(QueueUrl=url, MessageBody=f"body of {name}", MessageGroupId=name, **extra)

        first = {}
        for name, url, extra, fate in cases:
            first[name] = send(name, url, extra)
            if fate:
                fate(url)

        def send_all():
            return {name: send(name, url, extra) for name, url, extra, _ in cases}

        def assert_duplicates(answers, of, when):
            for name, *_ in cases:
                with self.subTest(case=name, when=when):
                    self.assertEqual(answers[name]["MessageId"], of[name]["MessageId"])
                    self.assertEqual(answers[name]["SequenceNumber"], of[name]["SequenceNumber"])
                    self.assertEqual(answers[name]["MD5OfMessageBody"],
                                     hashlib.md5(f"body of {name}".encode()).hexdigest())

        def assert_nothing_delivered(when):
            for url in (plain, content, redriven, purged, dlq):
                with self.subTest(queue=url, when=when):
                    self.assertEqual(received(sqs, url), [])

        def leave_in_flight():
            # What the "untouched" case left waiting goes now, as a consumer
            # would take it; its id stays.
            got = received(sqs, plain)
            self.assertEqual([m["Body"] for m in got], ["body of untouched"])

        assert_duplicates(send_all(), first, "at once")
        leave_in_flight()
        assert_nothing_delivered("at once")

        sqs = self.restart()
        assert_duplicates(send_all(), first, "after a restart")
        sqs = self.restart(sig=signal.SIGKILL)
        assert_duplicates(send_all(), first, "after a kill -9")
        sqs = self.restart(offset_ms=WINDOW_MS - 60_000)
        assert_duplicates(send_all(), first, "four minutes on")
        assert_nothing_delivered("four minutes on")
        self.assertEqual(self.dedup_rows(), len(cases))

        # Past the window every id has gone, also from the disk, and the same
        # sends are new messages, delivered once each.
        sqs = self.restart(offset_ms=WINDOW_MS + 1_000)
        deadline = time.monotonic() + 60
        while self.dedup_rows() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.dedup_rows(), 0)
        again = send_all()
        for name, *_ in cases:
            with self.subTest(case=name, when="after the window"):
                self.assertNotEqual(again[name]["MessageId"], first[name]["MessageId"])
                self.assertGreater(int(again[name]["SequenceNumber"]), int(first[name]["SequenceNumber"]))
        # The new sends start windows of their own.
        assert_duplicates(send_all(), again, "after the window, sent twice")
        bodies = sorted(m["Body"] for url in (plain, content, purged) for m in received(sqs, url))
        # The message left in flight was never deleted: it comes back beside
        # the new one.
        expected = [f"body of {name}" for name, url, *_ in cases if url != redriven] + ["body of still in flight"]
        self.assertEqual(bodies, sorted(expected))
        got = sqs.receive_message(QueueUrl=redriven).get("Messages", [])
        self.assertEqual([m["Body"] for m in got], ["body of moved to a dead-letter queue"])
        self.assertEqual(self.dedup_rows(), len(cases))

    def test_a_batch_keeps_the_ids_of_its_entries(self):
        sqs = self.start()
        url = sqs.create_queue(QueueName="batch.fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]
        entries = [{"Id": f"e{i}", "MessageBody": f"b{i}", "MessageGroupId": "g",
                    "MessageDeduplicationId": f"d{i % 3}"} for i in range(5)]
        out = sqs.send_message_batch(QueueUrl=url, Entries=entries)
        ids = {e["Id"]: e["MessageId"] for e in out["Successful"]}
        self.assertEqual((ids["e3"], ids["e4"]), (ids["e0"], ids["e1"]))
        self.assertEqual(sorted(m["Body"] for m in received(sqs, url)), ["b0", "b1", "b2"])
        # Deleted, the three ids still absorb a retried batch.
        again = sqs.send_message_batch(QueueUrl=url, Entries=entries[:3])
        self.assertEqual({e["Id"]: e["MessageId"] for e in again["Successful"]}, {k: ids[k] for k in ("e0", "e1", "e2")})
        self.assertEqual(received(sqs, url), [])
        # A batch refused whole leaves no id behind.
        bad = [{"Id": "n0", "MessageBody": "n0", "MessageGroupId": "g", "MessageDeduplicationId": "fresh"},
               {"Id": "n1", "MessageBody": "n1", "MessageGroupId": "g", "MessageDeduplicationId": "other",
                "MessageAttributes": {"": {"DataType": "String", "StringValue": "v"}}}]
        with self.assertRaises(sqs.exceptions.ClientError):
            sqs.send_message_batch(QueueUrl=url, Entries=bad)
        sqs.send_message(QueueUrl=url, MessageBody="fresh", MessageGroupId="g", MessageDeduplicationId="fresh")
        self.assertEqual([m["Body"] for m in received(sqs, url)], ["fresh"])

    def test_the_scope_decides_where_an_id_counts(self):
        sqs = self.start()
        per_group = sqs.create_queue(QueueName="groups.fifo", Attributes={
            "FifoQueue": "true", "DeduplicationScope": "messageGroup",
            "FifoThroughputLimit": "perMessageGroupId"})["QueueUrl"]
        per_queue = sqs.create_queue(QueueName="whole.fifo", Attributes={
            "FifoQueue": "true", "DeduplicationScope": "queue"})["QueueUrl"]

        def send(url, group, body):
            return sqs.send_message(QueueUrl=url, MessageBody=body, MessageGroupId=group,
                                    MessageDeduplicationId="same")["MessageId"]

        # Per group: the same id in groups a and b is two messages, each
        # delivered; a retry in a is absorbed, after its delete too.
        a, b = send(per_group, "a", "in a"), send(per_group, "b", "in b")
        self.assertNotEqual(a, b)
        self.assertEqual(sorted(m["Body"] for m in received(sqs, per_group)), ["in a", "in b"])
        self.assertEqual((send(per_group, "a", "in a"), send(per_group, "b", "in b")), (a, b))
        self.assertEqual(received(sqs, per_group), [])
        # Per queue: the second group's send is a duplicate of the first.
        first = send(per_queue, "a", "in a")
        self.assertEqual(send(per_queue, "b", "in b"), first)
        self.assertEqual([m["Body"] for m in received(sqs, per_queue)], ["in a"])
        self.assertEqual(send(per_queue, "c", "in c"), first)
        self.assertEqual(received(sqs, per_queue), [])
        # The scope is read at each send: set to the whole queue, the groups'
        # ids count across it; a restart keeps all of it.
        sqs.set_queue_attributes(QueueUrl=per_group, Attributes={"DeduplicationScope": "queue"})
        self.assertIn(send(per_group, "c", "in c"), (a, b))
        sqs = self.restart()
        self.assertIn(send(per_group, "d", "in d"), (a, b))
        sqs.set_queue_attributes(QueueUrl=per_group, Attributes={"DeduplicationScope": "messageGroup"})
        c = send(per_group, "c", "in c")
        self.assertNotIn(c, (a, b))
        self.assertEqual([m["Body"] for m in received(sqs, per_group)], ["in c"])

    def test_a_deleted_queue_takes_its_ids_along(self):
        sqs = self.start()
        url = sqs.create_queue(QueueName="gone.fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]
        old = sqs.send_message(QueueUrl=url, MessageBody="x", MessageGroupId="g", MessageDeduplicationId="d")
        sqs.delete_queue(QueueUrl=url)
        self.assertEqual(self.dedup_rows(), 0)
        url = sqs.create_queue(QueueName="gone.fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]
        new = sqs.send_message(QueueUrl=url, MessageBody="x", MessageGroupId="g", MessageDeduplicationId="d")
        self.assertNotEqual(new["MessageId"], old["MessageId"])
        self.assertEqual([m["Body"] for m in received(sqs, url)], ["x"])
        status, _, _ = self.server.request("POST", "/velk-api/reset")
        self.assertEqual(status, 200)
        self.assertEqual(self.dedup_rows(), 0)

    def test_a_data_directory_of_the_build_before_keeps_its_ids(self):
        sqs = self.start()
        url = sqs.create_queue(QueueName="old.fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]
        first = sqs.send_message(QueueUrl=url, MessageBody="x", MessageGroupId="g", MessageDeduplicationId="d")
        self.server.close()
        # What the build before left: the schema without the ids' table
        # (nor the later rows of large bodies).
        with sqlite3.connect(os.path.join(self.data, "sqs.db")) as db:
            db.execute("DROP TABLE dedup_ids")
            db.execute("DROP TRIGGER messages_drop_body")
            db.execute("DROP TABLE message_bodies")
            db.execute("ALTER TABLE messages DROP COLUMN body_id")
            db.execute("DELETE FROM _velk_migrations WHERE version >= 4")
        db.close()
        sqs = self.start()
        with sqlite3.connect(os.path.join(self.data, "sqs.db")) as db:
            versions = [r[0] for r in db.execute("SELECT version FROM _velk_migrations ORDER BY version")]
        db.close()
        self.assertEqual(versions, [1, 2, 3, 4, 5, 6])
        self.assertEqual(received(sqs, url)[0]["MessageId"], first["MessageId"])
        again = sqs.send_message(QueueUrl=url, MessageBody="x", MessageGroupId="g", MessageDeduplicationId="d")
        self.assertEqual(again["MessageId"], first["MessageId"])
        self.assertEqual(received(sqs, url), [])


class ProducerRetries(unittest.TestCase):
    """8 groups of 20 messages, each sent by 3 producers with the same id,
    while 8 consumers receive and delete: every message is processed once,
    in its group's order. Of the three, one producer sends each message as it
    comes, one once a send of it was answered, one once a consumer deleted
    it: the retries meet the message stored, in flight and gone."""
    GROUPS, MESSAGES, CONSUMERS = 8, 20, 8

    def test_retried_sends_are_processed_exactly_once_in_group_order(self):
        with Server(ephemeral=False) as server:
            # Made here: boto3 makes clients one thread at a time.
            clients = [server.client("sqs") for _ in range(3 * self.GROUPS + self.CONSUMERS + 1)]
            url = clients.pop().create_queue(QueueName="retries.fifo", Attributes={
                "FifoQueue": "true", "VisibilityTimeout": "120"})["QueueUrl"]
            total = self.GROUPS * self.MESSAGES
            lock = threading.Condition()
            acknowledged = {}   # (group, i) -> every MessageId the sends got
            processed = []      # (group, i, MessageId), as received
            deleted = set()
            failures = []
            deadline = time.monotonic() + 300

            def key(group, i):
                return f"g{group}-m{i}"

            def producer(sqs, group, role):
                waits_for = {"after delete": lambda i: (group, i) in deleted,
                             "after the answer": lambda i: (group, i) in acknowledged}.get(role)
                try:
                    for i in range(self.MESSAGES):
                        if waits_for:
                            with lock:
                                while not waits_for(i) and not failures:
                                    if not lock.wait(max(0, deadline - time.monotonic())):
                                        raise AssertionError(f"{key(group, i)}: no {role} in time")
                        r = sqs.send_message(QueueUrl=url, MessageBody=key(group, i), MessageGroupId=f"g{group}",
                                             MessageDeduplicationId=key(group, i))
                        with lock:
                            acknowledged.setdefault((group, i), []).append(r["MessageId"])
                            lock.notify_all()
                except Exception as e:  # noqa: BLE001 - reported by the test
                    with lock:
                        failures.append(f"producer {group} {role}: {e!r}")
                        lock.notify_all()

            def consumer(sqs):
                try:
                    while True:
                        with lock:
                            if len(deleted) >= total or failures:
                                return
                        if time.monotonic() > deadline:
                            raise AssertionError("the messages were not all processed in time")
                        got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10,
                                                  WaitTimeSeconds=1).get("Messages", [])
                        for m in got:
                            group, i = (int(p[1:]) for p in m["Body"].split("-"))
                            with lock:
                                processed.append((group, i, m["MessageId"]))
                            sqs.delete_message(QueueUrl=url, ReceiptHandle=m["ReceiptHandle"])
                            with lock:
                                deleted.add((group, i))
                                lock.notify_all()
                except Exception as e:  # noqa: BLE001 - reported by the test
                    with lock:
                        failures.append(f"consumer: {e!r}")
                        lock.notify_all()

            threads = [threading.Thread(target=producer, args=(clients.pop(), g, role))
                       for role in ("as it comes", "after the answer", "after delete") for g in range(self.GROUPS)]
            threads += [threading.Thread(target=consumer, args=(clients.pop(),)) for _ in range(self.CONSUMERS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(failures, [])

            self.assertEqual(len(processed), total, "each message processed once")
            self.assertEqual(sorted((g, i) for g, i, _ in processed),
                             [(g, i) for g in range(self.GROUPS) for i in range(self.MESSAGES)])
            for g in range(self.GROUPS):
                self.assertEqual([i for pg, i, _ in processed if pg == g], list(range(self.MESSAGES)),
                                 f"group {g} in order")
            for (g, i), ids in acknowledged.items():
                self.assertEqual(len(ids), 3)
                self.assertEqual(len(set(ids)), 1, f"{key(g, i)} acknowledged with one MessageId")
            self.assertEqual({(g, i): m for g, i, m in processed}, {k: ids[0] for k, ids in acknowledged.items()})
            # Nothing is left to deliver.
            attrs = server.client("sqs").get_queue_attributes(QueueUrl=url, AttributeNames=["All"])["Attributes"]
            self.assertEqual((attrs["ApproximateNumberOfMessages"], attrs["ApproximateNumberOfMessagesNotVisible"],
                              attrs["ApproximateNumberOfMessagesDelayed"]), ("0", "0", "0"))


if __name__ == "__main__":
    unittest.main()
