"""A full data disk: deletes still free space, also after a restart, and a
publish that cannot be delivered fails rather than being answered as sent."""
import os
import unittest

import botocore.exceptions

from harness import Server, SmallDiskTestCase

DISK_FULL = "storage error: database or disk is full"


class FullDiskCase(SmallDiskTestCase):
    """A data directory on a 24 MiB file system with an 8 MiB space reserve."""

    def setUp(self):
        super().setUp()
        self.running = None

    def tearDown(self):
        if self.running:
            self.running.close()
        super().tearDown()

    def start(self):
        if self.running:
            self.running.close()
        self.running = Server("--disk-reserve", "8", ephemeral=False, data_dir=self.data_dir).start()
        return self.running

    def assertDiskFull(self, error):
        self.assertEqual(error.response["ResponseMetadata"]["HTTPStatusCode"], 500)
        self.assertEqual(error.response["Error"]["Message"], DISK_FULL)

    def fill(self, write, limit=500):
        """Calls write(i) until the disk is full; the number of writes that succeeded."""
        for i in range(limit):
            try:
                write(i)
            except botocore.exceptions.ClientError as e:
                self.assertDiskFull(e)
                return i
        self.fail("the disk never filled")


class S3FullDisk(FullDiskCase):
    BODY = b"o" * (1 << 20)  # stored as a file beside the database

    def fill_bucket(self, s3, prefix):
        return [f"{prefix}{i}" for i in range(
            self.fill(lambda i: s3.put_object(Bucket="full", Key=f"{prefix}{i}", Body=self.BODY)))]

    def test_deletes_free_a_disk_filled_with_objects(self):
        s3 = self.start().client("s3")
        s3.create_bucket(Bucket="full")
        upload = s3.create_multipart_upload(Bucket="full", Key="parts")["UploadId"]
        keys = self.fill_bucket(s3, "a")
        self.assertGreater(len(keys), 5)
        # A part is an object file too.
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            s3.upload_part(Bucket="full", Key="parts", UploadId=upload, PartNumber=1, Body=self.BODY)
        self.assertDiskFull(cm.exception)
        s3.abort_multipart_upload(Bucket="full", Key="parts", UploadId=upload)

        s3.delete_object(Bucket="full", Key=keys[0])
        out = s3.delete_objects(Bucket="full", Delete={"Objects": [{"Key": k} for k in keys[1:]]})
        self.assertEqual(len(out.get("Deleted", [])), len(keys) - 1)
        self.assertNotIn("Errors", out)
        # The space has come back: objects can be written again.
        s3.put_object(Bucket="full", Key="after", Body=self.BODY)
        self.assertEqual(s3.get_object(Bucket="full", Key="after")["Body"].read(), self.BODY)
        refilled = self.fill_bucket(s3, "b")
        self.assertGreater(len(refilled), 5)

        # Full when it stopped: after a restart deletes still work.
        s3 = self.start().client("s3")
        listed = [o["Key"] for o in s3.list_objects_v2(Bucket="full")["Contents"]]
        self.assertEqual(sorted(listed), sorted(refilled + ["after"]))
        for key in listed:
            s3.delete_object(Bucket="full", Key=key)
        s3.delete_bucket(Bucket="full")
        s3.create_bucket(Bucket="fresh")
        s3.put_object(Bucket="fresh", Key="k", Body=self.BODY)


    def test_a_server_starts_on_a_disk_filled_by_something_else(self):
        s3 = self.start().client("s3")
        s3.create_bucket(Bucket="kept")
        for i in range(3):
            s3.put_object(Bucket="kept", Key=f"k{i}", Body=self.BODY)
        self.running.stop()
        filler = os.path.join(self.mount_point, "filler")
        # Unbuffered: a buffered file would try the bytes the last write could
        # not place once more when it closes, and fail there.
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * (1 << 16))
                    f.flush()
            except OSError:
                pass
        # Opening the databases needs a little room; the reserve gives it.
        s3 = self.start().client("s3")
        s3.delete_object(Bucket="kept", Key="k0")
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            s3.put_object(Bucket="kept", Key="new", Body=self.BODY)
        self.assertDiskFull(cm.exception)
        os.remove(filler)
        s3.put_object(Bucket="kept", Key="new", Body=self.BODY)


class DynamoDbFullDisk(FullDiskCase):
    def put(self, ddb, table, i):
        ddb.put_item(TableName=table, Item={"pk": {"S": f"i{i}"}, "v": {"S": "x" * 300000}})

    def create_table(self, ddb, name):
        ddb.create_table(TableName=name, KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                         BillingMode="PAY_PER_REQUEST")

    def test_deletes_free_a_disk_filled_with_items(self):
        ddb = self.start().client("dynamodb")
        self.create_table(ddb, "full")
        stored = self.fill(lambda i: self.put(ddb, "full", i))
        self.assertGreater(stored, 10)
        # A batch that also puts adds data: refused while full.
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            ddb.batch_write_item(RequestItems={"full": [
                {"DeleteRequest": {"Key": {"pk": {"S": "i0"}}}},
                {"PutRequest": {"Item": {"pk": {"S": "new"}, "v": {"S": "x" * 300000}}}}]})
        self.assertDiskFull(cm.exception)

        ddb.delete_item(TableName="full", Key={"pk": {"S": "i0"}})
        for start in range(1, stored, 25):
            out = ddb.batch_write_item(RequestItems={"full": [
                {"DeleteRequest": {"Key": {"pk": {"S": f"i{i}"}}}} for i in range(start, min(start + 25, stored))]})
            self.assertEqual(out["UnprocessedItems"], {})
        self.assertEqual(ddb.scan(TableName="full", Select="COUNT")["Count"], 0)
        # The space has come back: items can be written again.
        self.put(ddb, "full", "after")
        self.assertGreater(self.fill(lambda i: self.put(ddb, "full", i)), 10)

        # Full when it stopped: after a restart deletes still work.
        ddb = self.start().client("dynamodb")
        ddb.delete_item(TableName="full", Key={"pk": {"S": "i0"}})
        ddb.delete_table(TableName="full")
        self.create_table(ddb, "fresh")
        self.put(ddb, "fresh", 1)
        self.assertEqual(ddb.scan(TableName="fresh", Select="COUNT")["Count"], 1)


class SnsFullDisk(FullDiskCase):
    def setup_topic(self, server):
        sns, sqs = server.client("sns"), server.client("sqs")
        topic = sns.create_topic(Name="events")["TopicArn"]
        url = sqs.create_queue(QueueName="inbox")["QueueUrl"]
        arn = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
        sns.subscribe(TopicArn=topic, Protocol="sqs", Endpoint=arn, Attributes={"RawMessageDelivery": "true"})
        return sns, sqs, topic, url

    def fill_queue(self, sqs, url):
        """Fills the disk with messages, smaller and smaller, so that no message fits."""
        sent = 0
        for size in (100000, 10000, 1000, 100):
            sent += self.fill(lambda i: sqs.send_message(QueueUrl=url, MessageBody="x" * size), limit=5000)
        return sent

    def queued(self, sqs, url):
        attrs = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["ApproximateNumberOfMessages"])
        return int(attrs["Attributes"]["ApproximateNumberOfMessages"])

    def assertPublishFails(self, sns, sqs, topic, url, queued):
        # Straight after filling: a delete or an attribute read (which
        # deletes expired messages) may give room back.
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            sns.publish(TopicArn=topic, Message="m" * 2000)
        self.assertDiskFull(cm.exception)
        out = sns.publish_batch(TopicArn=topic, PublishBatchRequestEntries=[
            {"Id": "one", "Message": "m" * 2000}, {"Id": "two", "Message": "n" * 2000}])
        self.assertEqual(out.get("Successful", []), [])
        self.assertEqual([(f["Id"], f["Code"], f["Message"], f["SenderFault"]) for f in out["Failed"]],
                         [("one", "InternalFailure", DISK_FULL, False), ("two", "InternalFailure", DISK_FULL, False)])
        self.assertEqual(self.queued(sqs, url), queued)

    def assertPublishArrives(self, sns, sqs, topic, url):
        sns.publish(TopicArn=topic, Message="arrives")
        got = sqs.receive_message(QueueUrl=url, WaitTimeSeconds=2)
        self.assertEqual([m["Body"] for m in got["Messages"]], ["arrives"])
        sqs.delete_message(QueueUrl=url, ReceiptHandle=got["Messages"][0]["ReceiptHandle"])

    def test_a_publish_on_a_full_disk_fails_and_deletes_still_work(self):
        server = self.start()
        sns, sqs, topic, url = self.setup_topic(server)
        spare = sns.create_topic(Name="spare")["TopicArn"]
        spare_sub = sns.subscribe(TopicArn=spare, Protocol="sqs",
                                  Endpoint="arn:aws:sqs:us-east-1:123456789012:inbox")["SubscriptionArn"]
        sent = self.fill_queue(sqs, url)
        self.assertGreater(sent, 10)
        self.assertPublishFails(sns, sqs, topic, url, sent)
        sns.unsubscribe(SubscriptionArn=spare_sub)
        sns.delete_topic(TopicArn=spare)
        self.assertEqual([t["TopicArn"] for t in sns.list_topics()["Topics"]], [topic])
        sqs.purge_queue(QueueUrl=url)
        self.assertPublishArrives(sns, sqs, topic, url)

        # Full when it stopped: after a restart (which gives back what the
        # logs held, so it is filled up again) publishing still fails, and
        # deleting still makes room for it.
        sent = self.fill_queue(sqs, url)
        server = self.start()
        sns, sqs = server.client("sns"), server.client("sqs")
        sent += self.fill_queue(sqs, url)
        self.assertPublishFails(sns, sqs, topic, url, sent)
        subs = sns.list_subscriptions_by_topic(TopicArn=topic)["Subscriptions"]
        sqs.purge_queue(QueueUrl=url)
        self.assertPublishArrives(sns, sqs, topic, url)
        sns.unsubscribe(SubscriptionArn=subs[0]["SubscriptionArn"])
        sns.delete_topic(TopicArn=topic)
        self.assertEqual(sns.list_topics()["Topics"], [])


if __name__ == "__main__":
    unittest.main()
