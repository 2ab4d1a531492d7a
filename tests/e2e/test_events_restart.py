"""EventBridge buses, rules, targets and pending deliveries survive a
restart on the same data directory; the deliveries still pending are then
delivered."""
import json
import os
import sqlite3
import tempfile
import time
import unittest

from harness import ACCOUNT, REGION, Server

EVENTS = 40


class EventsRestartTest(unittest.TestCase):
    def test_state_and_pending_deliveries_survive_a_restart(self):
        queue_arn = f"arn:aws:sqs:{REGION}:{ACCOUNT}:restart-q"
        with tempfile.TemporaryDirectory(prefix="velk-restart-") as tmp:
            data = os.path.join(tmp, "data")
            first = Server(ephemeral=False, data_dir=data).start()
            try:
                events, sqs = first.client("events"), first.client("sqs")
                sqs.create_queue(QueueName="restart-q")
                events.create_event_bus(Name="kept", Description="durable")
                events.put_rule(Name="r", EventBusName="kept", EventPattern='{"source":["app"]}')
                events.put_targets(Rule="r", EventBusName="kept", Targets=[{"Id": "t", "Arn": queue_arn}])
                # The worker sends about twenty a second: most are still
                # pending when the server stops.
                for batch in range(EVENTS // 10):
                    out = events.put_events(Entries=[
                        {"Source": "app", "DetailType": "d", "Detail": json.dumps({"n": batch * 10 + i}),
                         "EventBusName": "kept"} for i in range(10)])
                    self.assertEqual(out["FailedEntryCount"], 0)
            finally:
                self.assertEqual(first.stop(), 0)
                first.tmp.cleanup()

            with sqlite3.connect(os.path.join(data, "events.db")) as db:
                pending = db.execute("SELECT COUNT(*) FROM deliveries WHERE state = 'queued'").fetchone()[0]
            self.assertGreater(pending, 0)

            second = Server(ephemeral=False, data_dir=data).start()
            try:
                events, sqs = second.client("events"), second.client("sqs")
                self.assertEqual(events.describe_event_bus(Name="kept")["Description"], "durable")
                self.assertEqual(events.describe_rule(Name="r", EventBusName="kept")["EventPattern"],
                                 '{"source":["app"]}')
                self.assertEqual(events.list_targets_by_rule(Rule="r", EventBusName="kept")["Targets"],
                                 [{"Id": "t", "Arn": queue_arn}])
                url = sqs.get_queue_url(QueueName="restart-q")["QueueUrl"]
                seen = set()
                deadline = time.time() + 30
                while len(seen) < EVENTS and time.time() < deadline:
                    r = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, WaitTimeSeconds=1)
                    for m in r.get("Messages", []):
                        seen.add(json.loads(m["Body"])["detail"]["n"])
                        sqs.delete_message(QueueUrl=url, ReceiptHandle=m["ReceiptHandle"])
                self.assertEqual(seen, set(range(EVENTS)))
                status, _, body = second.request("GET", "/velk-api/events/deliveries")
                states = {d["state"] for d in json.loads(body)["deliveries"]}
                self.assertEqual(states, {"succeeded"})
            finally:
                self.assertEqual(second.stop(), 0)
                second.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
