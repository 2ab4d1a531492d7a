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
"""
import json
import os
import sqlite3
import tempfile
import time
import unittest

import botocore.exceptions

from harness import Server, SmallDiskTestCase
from test_full_disk_pinned_log import held_by_reader
from test_full_disk_reads import fill_outside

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


if __name__ == "__main__":
    unittest.main()
