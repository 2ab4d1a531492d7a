"""Topics and subscriptions survive a restart on the same data directory."""
import json
import os
import sqlite3
import tempfile
import unittest

from harness import Server


class SnsRestartTest(unittest.TestCase):
    def test_state_survives_restart(self):
        with tempfile.TemporaryDirectory(prefix="velk-restart-") as tmp:
            data = os.path.join(tmp, "data")
            first = Server(ephemeral=False, data_dir=data).start()
            try:
                sns, sqs = first.client("sns"), first.client("sqs")
                topic = sns.create_topic(Name="durable", Tags=[{"Key": "team", "Value": "a"}])["TopicArn"]
                sns.set_topic_attributes(TopicArn=topic, AttributeName="DisplayName", AttributeValue="Durable")
                url = sqs.create_queue(QueueName="durable-target")["QueueUrl"]
                arn = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
                sub = sns.subscribe(TopicArn=topic, Protocol="sqs", Endpoint=arn,
                                    Attributes={"RawMessageDelivery": "true",
                                                "FilterPolicy": '{"kind":["keep"]}'})["SubscriptionArn"]
                pending = sns.subscribe(TopicArn=topic, Protocol="email", Endpoint="a@example.com",
                                        ReturnSubscriptionArn=True)["SubscriptionArn"]
            finally:
                self.assertEqual(first.stop(), 0)
                first.tmp.cleanup()

            with sqlite3.connect(os.path.join(data, "sns.db")) as db:
                self.assertEqual([r[0] for r in db.execute("SELECT version FROM _velk_migrations ORDER BY version")],
                                 [1, 2])

            second = Server(ephemeral=False, data_dir=data).start()
            try:
                sns, sqs = second.client("sns"), second.client("sqs")
                self.assertEqual([t["TopicArn"] for t in sns.list_topics()["Topics"]], [topic])
                attrs = sns.get_topic_attributes(TopicArn=topic)["Attributes"]
                self.assertEqual((attrs["DisplayName"], attrs["SubscriptionsConfirmed"], attrs["SubscriptionsPending"]),
                                 ("Durable", "1", "1"))
                self.assertEqual(sns.list_tags_for_resource(ResourceArn=topic)["Tags"], [{"Key": "team", "Value": "a"}])
                self.assertEqual([s["SubscriptionArn"] for s in sns.list_subscriptions()["Subscriptions"]],
                                 [sub, pending])
                for kind in ("drop", "keep"):
                    sns.publish(TopicArn=topic, Message=kind,
                                MessageAttributes={"kind": {"DataType": "String", "StringValue": kind}})
                got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10)["Messages"]
                self.assertEqual([m["Body"] for m in got], ["keep"])
                self.assertEqual(json.loads(sns.get_subscription_attributes(SubscriptionArn=sub)["Attributes"]
                                            ["FilterPolicy"]), {"kind": ["keep"]})
            finally:
                self.assertEqual(second.stop(), 0)
                second.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
