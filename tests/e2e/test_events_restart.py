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
            finally:
                self.assertEqual(first.stop(), 0)
                first.tmp.cleanup()

            # Deliveries a stop left pending, as PutEvents records them: the
            # worker delivers every due one at each pass, so a running server
            # leaves none pending for long.
            target = json.dumps({"Id": "t", "Arn": queue_arn}, separators=(",", ":"))
            with sqlite3.connect(os.path.join(data, "events.db")) as db:
                for n in range(EVENTS):
                    event = {"version": "0", "id": f"pending-{n}", "detail-type": "d", "source": "app",
                             "account": ACCOUNT, "time": "2024-01-01T00:00:00Z", "region": REGION,
                             "resources": [], "detail": {"n": n}}
                    db.execute("INSERT INTO deliveries (id, account, region, endpoint, target, config, event) "
                               "VALUES (?, ?, ?, '', ?, ?, ?)",
                               (f"pending-{n}", ACCOUNT, REGION, queue_arn, target,
                                json.dumps(event, separators=(",", ":"))))
                pending = db.execute("SELECT COUNT(*) FROM deliveries WHERE state = 'queued'").fetchone()[0]
            self.assertEqual(pending, EVENTS)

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
