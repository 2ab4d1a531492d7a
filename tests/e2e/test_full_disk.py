"""A full data disk: deletes still free space, also after a restart, and a
publish that cannot be delivered fails rather than being answered as sent."""
import json
import os
import re
import sqlite3
import time
import unittest

import botocore.exceptions

from harness import Server, SmallDiskTestCase

DISK_FULL = "storage error: database or disk is full"


class FullDiskCase(SmallDiskTestCase):
    """A data directory on a 24 MiB file system with an 8 MiB space reserve."""

    def assertDiskFull(self, error):
        self.assertEqual(error.response["ResponseMetadata"]["HTTPStatusCode"], 500, error.response["Error"])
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
        # Opening the databases needs a little room; the reserve gives it
        # when they need it, and deletes work.
        s3 = self.start().client("s3")
        s3.delete_object(Bucket="kept", Key="k0")
        # A start changes nothing: the room the reserve holds, whole or
        # given back, is not new data's.
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            s3.put_object(Bucket="kept", Key="new", Body=self.BODY)
        self.assertDiskFull(cm.exception)
        # Freed outside: writes come back at once, with the reserve whole.
        os.remove(filler)
        s3.put_object(Bucket="kept", Key="after", Body=self.BODY)
        self.assertEqual(os.path.getsize(os.path.join(self.data_dir, "velk.reserve")), int(self.RESERVE_MIB) << 20)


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
        # A write is refused once it would not leave the margin free when
        # copied, so smaller items still fit: on with them until none does.
        small = []
        for size in (30000, 3000):
            def put_small(i, size=size):
                ddb.put_item(TableName="full", Item={"pk": {"S": f"s{size}-{i}"}, "v": {"S": "x" * size}})
                small.append(f"s{size}-{i}")
            self.fill(put_small)
        # A batch that also puts adds data: refused while full.
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            ddb.batch_write_item(RequestItems={"full": [
                {"DeleteRequest": {"Key": {"pk": {"S": "i0"}}}},
                {"PutRequest": {"Item": {"pk": {"S": "new"}, "v": {"S": "x" * 300000}}}}]})
        self.assertDiskFull(cm.exception)

        ddb.delete_item(TableName="full", Key={"pk": {"S": "i0"}})
        keys = [f"i{i}" for i in range(1, stored)] + small
        for start in range(0, len(keys), 25):
            out = ddb.batch_write_item(RequestItems={"full": [
                {"DeleteRequest": {"Key": {"pk": {"S": k}}}} for k in keys[start:start + 25]]})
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


class SqsFifoFullDisk(FullDiskCase):
    """A FIFO send refused for room leaves no deduplication id behind, so its
    retry is taken once there is room; the ids of the sends taken stay
    through the purge that makes the room, and keep absorbing retries."""

    def dedup_ids(self):
        with sqlite3.connect(f"file:{os.path.join(self.data_dir, 'sqs.db')}?mode=ro", uri=True, timeout=30) as db:
            ids = {r[0] for r in db.execute("SELECT dedup_id FROM dedup_ids")}
        db.close()
        return ids

    def test_a_refused_send_leaves_no_id_and_the_taken_ones_stay(self):
        sqs = self.start().client("sqs")
        url = sqs.create_queue(QueueName="full.fifo", Attributes={"FifoQueue": "true"})["QueueUrl"]
        taken, refused = {}, []

        def send(dedup_id, size):
            return sqs.send_message(QueueUrl=url, MessageBody=dedup_id + "x" * size, MessageGroupId="g",
                                    MessageDeduplicationId=dedup_id)

        for size in (100000, 10000, 1000, 100):
            def write(i, size=size):
                taken[f"d{size}-{i}"] = send(f"d{size}-{i}", size)["MessageId"]
            refused.append((f"d{size}-{self.fill(write, limit=5000)}", size))
        self.assertGreater(len(taken), 10)
        self.assertEqual(self.dedup_ids(), set(taken))
        # On the full disk a retry of a send taken is answered as it was
        # (it writes nothing); one of a send refused is refused again.
        first = next(iter(taken))
        self.assertEqual(send(first, 100000)["MessageId"], taken[first])
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            send(*refused[0])
        self.assertDiskFull(cm.exception)
        self.assertEqual(self.dedup_ids(), set(taken))

        sqs.purge_queue(QueueUrl=url)
        self.assertEqual(self.dedup_ids(), set(taken))
        retried = [send(dedup_id, size)["MessageId"] for dedup_id, size in refused]
        self.assertTrue(set(retried).isdisjoint(taken.values()))
        self.assertEqual(send(first, 100000)["MessageId"], taken[first])
        bodies = []
        while got := sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10).get("Messages", []):
            for m in got:
                bodies.append(m["Body"])
                sqs.delete_message(QueueUrl=url, ReceiptHandle=m["ReceiptHandle"])
        self.assertEqual(bodies, [dedup_id + "x" * size for dedup_id, size in refused])


# ---- one table over the services ------------------------------------------------------
#
# Each row fills the disk through its service, sees the next write refused
# with the disk error while its reads keep answering, frees the space with
# the service's deletes and writes again; then, full once more, the server
# restarts with the setup script (whose resources all exist, so it writes
# nothing) and without it, and deletes still make room.

SETUP_SCRIPT = """
velk.sqs.queue("setup-queue", {visibility_timeout = 30, tags = {team = "a"}})
velk.lambda.function_("slow", {
    timeout = 2,
    environment = {A = "1"},
    executor = {command = {"/bin/sh", "-c", "cat >/dev/null; sleep 5"}},
})
"""


class EventsRow:
    """Rules with large targets on a bus of their own."""
    service = "events"

    def __init__(self, client):
        self.c = client

    def prepare(self):
        self.c.create_event_bus(Name="full")

    def write(self, i):
        self.c.put_rule(Name=f"r{i}", EventBusName="full", EventPattern='{"source":["x"]}')
        self.c.put_targets(Rule=f"r{i}", EventBusName="full", Targets=[
            {"Id": f"t{n}", "Arn": "arn:aws:sqs:us-east-1:123456789012:q", "Input": '"' + "i" * 8000 + '"'}
            for n in range(5)])

    def read(self):
        self.c.list_rules(EventBusName="full", Limit=5)
        self.c.describe_event_bus(Name="full")

    def free(self):
        rules = [r for page in self.c.get_paginator("list_rules").paginate(EventBusName="full") for r in page["Rules"]]
        for rule in rules:
            listed = self.c.list_targets_by_rule(Rule=rule["Name"], EventBusName="full")
            ids = [t["Id"] for t in listed.get("Targets", [])]
            if ids:
                out = self.c.remove_targets(Rule=rule["Name"], EventBusName="full", Ids=ids)
                assert out["FailedEntryCount"] == 0, out
            self.c.delete_rule(Name=rule["Name"], EventBusName="full")
        self.c.delete_event_bus(Name="full")

    def write_again(self):
        self.prepare()
        self.write("again")


class LambdaRow:
    """Event invocations queued for a function whose runs take their time;
    deleting the function discards them."""
    service = "lambda"
    CONFIG = dict(FunctionName="slow", Runtime="provided.al2023", Handler="external",
                  Role="arn:aws:iam::123456789012:role/velk-local", Timeout=2, MemorySize=128,
                  Environment={"Variables": {"A": "1"}}, Code={"ZipFile": b"PK"})

    def __init__(self, client):
        self.c = client

    def prepare(self):
        pass

    def write(self, i):
        self.c.invoke(FunctionName="slow", InvocationType="Event",
                      Payload=json.dumps({"i": str(i), "pad": "p" * 200000}).encode())

    def read(self):
        self.c.get_function(FunctionName="slow")
        self.c.list_functions()

    def free(self):
        self.c.delete_function(FunctionName="slow")

    def write_again(self):
        # As the setup script declares it, so that a later start finds
        # nothing to change; its executor is bound by the script.
        self.c.create_function(**self.CONFIG)


class KinesisRow:
    """Records of 1 MB; reads hand out iterators and listing tokens."""
    service = "kinesis"

    def __init__(self, client):
        self.c = client

    def prepare(self):
        self.c.create_stream(StreamName="full", ShardCount=1)
        self.c.create_stream(StreamName="spare", ShardCount=1)

    def write(self, i):
        self.c.put_record(StreamName="full", PartitionKey="k", Data=b"r" * 1000000)

    def read(self):
        it = self.c.get_shard_iterator(StreamName="full", ShardId="shardId-000000000000",
                                       ShardIteratorType="TRIM_HORIZON")["ShardIterator"]
        page = self.c.get_records(ShardIterator=it, Limit=1)
        assert len(page["Records"]) == 1, page["ResponseMetadata"]
        self.c.get_records(ShardIterator=page["NextShardIterator"], Limit=1)
        listed = self.c.list_streams(Limit=1)
        assert listed["HasMoreStreams"], listed
        self.c.list_streams(NextToken=listed["NextToken"])

    def free(self):
        self.c.delete_stream(StreamName="full")

    def write_again(self):
        self.c.create_stream(StreamName="full", ShardCount=1)
        self.write("again")


class KmsRow:
    """Keys with many large tags; untagging gives the room back."""
    service = "kms"

    def __init__(self, client):
        self.c = client

    def prepare(self):
        pass

    def write(self, i):
        key = self.c.create_key(Description=f"key {i}")["KeyMetadata"]["KeyId"]
        self.c.tag_resource(KeyId=key, Tags=[{"TagKey": f"k{n:03}" + "k" * 120, "TagValue": "v" * 256}
                                              for n in range(50)])
        self.c.create_alias(AliasName=f"alias/a{i}", TargetKeyId=key)

    def read(self):
        keys = self.c.list_keys(Limit=5)["Keys"]
        self.c.describe_key(KeyId=keys[0]["KeyId"])
        self.c.list_aliases(Limit=5)

    def free(self):
        for alias in self.c.list_aliases()["Aliases"]:
            if alias["AliasName"].startswith("alias/a"):
                self.c.delete_alias(AliasName=alias["AliasName"])
        paginator = self.c.get_paginator("list_keys")
        for page in paginator.paginate():
            for key in page["Keys"]:
                tags = self.c.list_resource_tags(KeyId=key["KeyId"]).get("Tags", [])
                if tags:
                    self.c.untag_resource(KeyId=key["KeyId"], TagKeys=[t["TagKey"] for t in tags])

    def write_again(self):
        self.write("again")


class SecretsRow:
    """Secrets of 64 KB; reading one records its access time when it can."""
    service = "secretsmanager"

    def __init__(self, client):
        self.c = client

    def prepare(self):
        self.c.create_secret(Name="kept", SecretString="kept value")

    def write(self, i):
        # A name deleted for good may be taken again only later.
        self.c.create_secret(Name=f"s{i}-{time.monotonic_ns()}", SecretString="s" * 65536)

    def read(self):
        self.assert_value()
        self.c.describe_secret(SecretId="kept")

    def assert_value(self):
        assert self.c.get_secret_value(SecretId="kept")["SecretString"] == "kept value"

    def free(self):
        for page in self.c.get_paginator("list_secrets").paginate():
            for secret in page["SecretList"]:
                if secret["Name"] != "kept":
                    self.c.delete_secret(SecretId=secret["Name"], ForceDeleteWithoutRecovery=True)

    def write_again(self):
        self.write("again")


ROWS = [EventsRow, LambdaRow, KinesisRow, KmsRow, SecretsRow]


class ServicesFullDisk(FullDiskCase):
    def start_with(self, setup):
        if self.running:
            self.running.close()
        args = ["--disk-reserve", "8"]
        if setup:
            args += ["--setup", self.script]
        self.running = Server(*args, ephemeral=False, data_dir=self.data_dir).start()
        return self.running

    def check_row(self, row_class):
        self.script = self.mount_point + "-setup.lua"
        with open(self.script, "w") as f:
            f.write(SETUP_SCRIPT)
        self.addCleanup(os.remove, self.script)

        server = self.start_with(setup=True)
        row = row_class(server.client(row_class.service))
        row.prepare()
        self.assertGreater(self.fill(row.write, limit=5000), 1)
        # Refused clearly, while reads answer. A checkpoint that lets the
        # next writes reuse the log's room may still admit more, so writing
        # goes on until the next refusal, whose answer fill checks.
        self.fill(row.write, limit=5000)
        row.read()
        row.free()
        row.write_again()

        # Full when it stops: it starts again, with the setup script (whose
        # resources all exist) and without it; reads answer and deletes make
        # room.
        self.fill(row.write, limit=5000)
        server = self.start_with(setup=True)
        row = row_class(server.client(row_class.service))
        row.read()
        server.client("sqs").get_queue_url(QueueName="setup-queue")
        server = self.start_with(setup=False)
        row = row_class(server.client(row_class.service))
        row.read()
        row.free()
        row.write_again()


for _row in ROWS:
    setattr(ServicesFullDisk, f"test_{_row.service}_fills_frees_and_restarts",
            lambda self, _r=_row: self.check_row(_r))


if __name__ == "__main__":
    unittest.main()
