"""Writes come back once a full disk has been emptied through the API, in
the running server and after a restart, whichever service filled it; the
space reserve is never what stops a new data directory on a small disk from
starting or taking writes; and expired SQS messages leave the disk without
anyone receiving them.

The full-disk cases need root to mount a small tmpfs; without it they are
skipped."""
import json
import os
import re
import sqlite3
import subprocess
import tempfile
import time
import unittest

import botocore.exceptions

import harness
from harness import Server, SmallDiskTestCase

DISK_FULL = "storage error: database or disk is full"
ENV = {"VELK_CFN_SPEC": "offline"}
GIVEN_BACK = r"its space reserve is given back"
KEPT_AGAIN = r"has room again"


def full(error):
    return (error.response["ResponseMetadata"]["HTTPStatusCode"] == 500
            and error.response["Error"]["Message"] == DISK_FULL)


def stack_template(pad):
    # A stack keeps its template after its deletion (DescribeStacks by id
    # still answers), so deleting stacks gives little room back.
    return json.dumps({"Parameters": {"Pad": {"Type": "String", "Default": pad}},
                       "Resources": {"Q": {"Type": "AWS::SQS::Queue"}}})


# ---- what fills the disk, a row per service ---------------------------------------------

class CloudFormationRow:
    service = "cloudformation"

    def __init__(self, server):
        self.c = server.client("cloudformation")
        self.sqs = server.client("sqs")
        self.top = self.sqs.create_queue(QueueName="top")["QueueUrl"]

    def write(self, i):
        self.c.create_stack(StackName=f"fill{i}", TemplateBody=stack_template("p" * 40000))
        status = self.c.describe_stacks(StackName=f"fill{i}")["Stacks"][0]["StackStatus"]
        if status != "CREATE_COMPLETE":
            return False  # rolled back for want of room: the disk is full
        return True

    def top_off(self):
        """The last bytes taken by smaller and smaller messages, so that the
        first DeleteStack needs the reserve, and the deletes, which keep each
        stack (and add its events), end with less room than the reserve."""
        for size in (10000, 1000, 100):
            for _ in range(2000):
                try:
                    self.sqs.send_message(QueueUrl=self.top, MessageBody="t" * size)
                except botocore.exceptions.ClientError as e:
                    assert full(e), e.response
                    break

    def delete_all(self):
        stacks = [s for p in self.c.get_paginator("list_stacks").paginate() for s in p["StackSummaries"]]
        for s in stacks:
            if s["StackStatus"] != "DELETE_COMPLETE":
                self.c.delete_stack(StackName=s["StackId"])
        left = [s["StackStatus"] for p in self.c.get_paginator("list_stacks").paginate() for s in p["StackSummaries"]]
        assert set(left) <= {"DELETE_COMPLETE"}, left


class SsmRow:
    service = "ssm"

    def __init__(self, server):
        self.c = server.client("ssm")

    def write(self, i):
        self.c.put_parameter(Name=f"/fill/{i}", Value="v" * 8000, Type="String", Tier="Advanced")
        return True

    def delete_all(self):
        names = [p["Name"] for page in self.c.get_paginator("get_parameters_by_path").paginate(Path="/fill")
                 for p in page["Parameters"]]
        for start in range(0, len(names), 10):
            self.c.delete_parameters(Names=names[start:start + 10])


class IamRow:
    service = "iam"
    TAGS = [{"Key": f"k{n:03}" + "k" * 120, "Value": "v" * 256} for n in range(50)]

    def __init__(self, server):
        self.c = server.client("iam")

    def write(self, i):
        self.c.create_user(UserName=f"fill{i}", Tags=self.TAGS)
        return True

    def delete_all(self):
        users = [u["UserName"] for p in self.c.get_paginator("list_users").paginate() for u in p["Users"]]
        for name in users:
            if name.startswith("fill"):
                self.c.delete_user(UserName=name)


class SqsRow:
    service = "sqs"

    def __init__(self, server):
        self.c = server.client("sqs")
        self.url = self.c.create_queue(QueueName="fill")["QueueUrl"]

    def write(self, i):
        self.c.send_message(QueueUrl=self.url, MessageBody="m" * 250000)
        return True

    def delete_all(self):
        self.c.purge_queue(QueueUrl=self.url)


class S3Row:
    service = "s3"

    def __init__(self, server):
        self.c = server.client("s3")
        try:
            self.c.create_bucket(Bucket="fill")
        except botocore.exceptions.ClientError as e:
            if e.response["Error"]["Code"] != "BucketAlreadyOwnedByYou":
                raise

    def write(self, i):
        self.c.put_object(Bucket="fill", Key=f"o{i}", Body=b"o" * 500000)
        return True

    def delete_all(self):
        keys = [o["Key"] for p in self.c.get_paginator("list_objects_v2").paginate(Bucket="fill")
                for o in p.get("Contents", [])]
        for start in range(0, len(keys), 1000):
            self.c.delete_objects(Bucket="fill", Delete={"Objects": [{"Key": k} for k in keys[start:start + 1000]]})


class DynamoDbRow:
    service = "dynamodb"

    def __init__(self, server):
        self.c = server.client("dynamodb")
        if "fill" not in self.c.list_tables()["TableNames"]:
            self.c.create_table(TableName="fill", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                                AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                                BillingMode="PAY_PER_REQUEST")

    def write(self, i):
        self.c.put_item(TableName="fill", Item={"pk": {"S": f"i{i}"}, "v": {"S": "x" * 300000}})
        return True

    def delete_all(self):
        keys = [item["pk"] for p in self.c.get_paginator("scan").paginate(TableName="fill", ProjectionExpression="pk")
                for item in p["Items"]]
        for key in keys:
            self.c.delete_item(TableName="fill", Key={"pk": key})


ROWS = [CloudFormationRow, SsmRow, IamRow, SqsRow, S3Row, DynamoDbRow]


def prepare_probes(server):
    server.client("sqs").create_queue(QueueName="probe")
    ddb = server.client("dynamodb")
    ddb.create_table(TableName="probe", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                     BillingMode="PAY_PER_REQUEST")


def write_each_service(server, tag):
    return harness.write_each_service(server, tag, template=stack_template("p"))


class WritesComeBackAfterAFullDisk(SmallDiskTestCase):
    """A 24 MiB disk with an 8 MiB reserve, filled through one service and
    emptied again through its deletes: at once, and after a restart, every
    service takes a write."""
    SERVER_ENV = ENV

    def start_pinned(self, pinned):
        if self.running:
            self.running.close()
        self.running = Server("--disk-reserve", self.RESERVE_MIB, ephemeral=False, data_dir=self.data_dir, env=ENV)
        if pinned:
            # Server and client on one core: the order in which the server's
            # threads meet the full disk is then the one that used to leave
            # the reserve unmade for good.
            self.running.preexec_fn = lambda: os.sched_setaffinity(0, {self.core})
        return self.running.start()

    def fill(self, row):
        for i in range(5000):
            try:
                if not row.write(i):
                    return i
            except botocore.exceptions.ClientError as e:
                self.assertTrue(full(e), e.response)
                return i
        self.fail("the disk never filled")

    def check_row(self, row_class, pinned=False):
        self.core = sorted(os.sched_getaffinity(0))[0]
        if pinned:
            own = os.sched_getaffinity(0)
            os.sched_setaffinity(0, {self.core})
            self.addCleanup(os.sched_setaffinity, 0, own)
        server = self.start_pinned(pinned)
        prepare_probes(server)
        self.assertEqual(write_each_service(server, "before"), {})
        row = row_class(server)
        self.assertGreater(self.fill(row), 3)
        if hasattr(row, "top_off"):
            row.top_off()
        row.delete_all()
        self.assertEqual(write_each_service(server, "after"), {})
        if row_class is not CloudFormationRow:
            # Emptied for good: the database file gave the space of its
            # deleted rows back, and the reserve has grown back to its whole
            # size.
            self.assertLess(os.path.getsize(os.path.join(self.data_dir, f"{row.service}.db")), 1 << 20)
            self.assertEqual(os.path.getsize(os.path.join(self.data_dir, "velk.reserve")),
                             int(self.RESERVE_MIB) << 20)
        server.stop()
        # One line when the reserve is given back and one when it is kept
        # again, per time the disk was full: no flapping between the two.
        out = server.output()
        given, kept = len(re.findall(GIVEN_BACK, out)), len(re.findall(KEPT_AGAIN, out))
        self.assertLessEqual(kept, given, out)
        self.assertLessEqual(given, 8, out)

        server = self.start_pinned(pinned)
        self.assertEqual(write_each_service(server, "restarted"), {})


    def test_a_delete_that_frees_less_than_the_reserve_keeps_writes_refused(self):
        """Something else takes the last free bytes while the server runs; a
        delete that frees next to nothing then gives the reserve back. That
        room is the deletes': writes that add data stay refused, in the
        running server and after a restart, until the other files go; then
        the reserve is made again whole and every write works."""
        self.core = 0
        server = self.start_pinned(False)
        prepare_probes(server)
        self.assertEqual(write_each_service(server, "before"), {})
        self.fill_from_outside()
        server.client("ssm").delete_parameter(Name="/probe/before")
        refused = write_each_service(server, "during")
        self.assertEqual(set(refused), {"ssm", "iam", "sqs", "s3", "dynamodb", "cloudformation"}, refused)
        server = self.start_pinned(False)
        self.assertIn("ssm", write_each_service(server, "during-restarted"))
        os.remove(os.path.join(self.mount_point, "filler"))
        self.assertEqual(write_each_service(server, "after"), {})
        self.assertEqual(os.path.getsize(os.path.join(self.data_dir, "velk.reserve")), int(self.RESERVE_MIB) << 20)
        server = self.start_pinned(False)
        self.assertEqual(write_each_service(server, "restarted"), {})

    def fill_from_outside(self):
        # Unbuffered: a buffered file would try the bytes the last write could
        # not place once more when it closes, and fail there.
        with open(os.path.join(self.mount_point, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * (1 << 16))
            except OSError:
                pass

    def test_a_disk_filled_by_something_else_takes_writes_once_it_is_freed(self):
        """A start on a disk that something else filled changes nothing: the
        reserve's room (held, or given back for the databases to open) is
        not new data's, and deletes work; once the other files go, every
        write works with the reserve whole, also after a restart."""
        self.core = 0
        server = self.start_pinned(False)
        prepare_probes(server)
        self.assertEqual(write_each_service(server, "before"), {})
        server.stop()
        self.fill_from_outside()
        server = self.start_pinned(False)
        server.client("ssm").delete_parameter(Name="/probe/before")
        refused = write_each_service(server, "during")
        self.assertEqual(set(refused), {"ssm", "iam", "sqs", "s3", "dynamodb", "cloudformation"}, refused)
        os.remove(os.path.join(self.mount_point, "filler"))
        self.assertEqual(write_each_service(server, "after"), {})
        self.assertEqual(os.path.getsize(os.path.join(self.data_dir, "velk.reserve")), int(self.RESERVE_MIB) << 20)
        server = self.start_pinned(False)
        self.assertEqual(write_each_service(server, "restarted"), {})


for _row in ROWS:
    setattr(WritesComeBackAfterAFullDisk, f"test_{_row.service}_filled_and_emptied",
            lambda self, _r=_row: self.check_row(_r))
WritesComeBackAfterAFullDisk.test_cloudformation_on_one_core = \
    lambda self: self.check_row(CloudFormationRow, pinned=True)


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "needs root to mount a small tmpfs")
class NewDirectoryOnASmallDisk(unittest.TestCase):
    """With the default reserve of 32 MiB, larger than any of these disks."""

    def test_starts_and_takes_a_write(self):
        for size in ("2m", "3m", "4m", "8m"):
            with self.subTest(disk=size):
                mount_point = tempfile.mkdtemp(prefix="velk-small-")
                done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", mount_point],
                                      capture_output=True, text=True)
                if done.returncode != 0:
                    os.rmdir(mount_point)
                    self.skipTest(f"cannot mount a tmpfs: {done.stderr.strip()}")
                try:
                    with Server(ephemeral=False, data_dir=os.path.join(mount_point, "data")) as server:
                        server.client("ssm").put_parameter(Name="/p", Value="v", Type="String")
                        sqs = server.client("sqs")
                        sqs.send_message(QueueUrl=sqs.create_queue(QueueName="q")["QueueUrl"], MessageBody="m")
                        self.assertEqual(server.client("ssm").get_parameter(Name="/p")["Parameter"]["Value"], "v")
                finally:
                    subprocess.run(["umount", mount_point], check=False)
                    os.rmdir(mount_point)


class ExpiredMessagesLeaveTheDisk(unittest.TestCase):
    """A queue of the shortest retention AWS allows, only ever sent to: its
    messages leave sqs.db once the period is over, with nobody receiving or
    looking, also when they were sent before a restart."""

    def rows(self, db_path, queue):
        with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30) as db:
            return db.execute("SELECT COUNT(*) FROM messages WHERE queue_id = "
                              "(SELECT id FROM queues WHERE name = ?)", (queue,)).fetchone()[0]

    def test_a_queue_only_sent_to_keeps_nothing_past_its_retention(self):
        with tempfile.TemporaryDirectory(prefix="velk-expiry-") as tmp:
            data = os.path.join(tmp, "data")
            env = {"VELK_SQS_EXPIRY_SWEEP_MS": "500"}
            server = Server(ephemeral=False, data_dir=data, env=env).start()
            try:
                sqs = server.client("sqs")
                short = sqs.create_queue(QueueName="short", Attributes={"MessageRetentionPeriod": "60"})["QueueUrl"]
                kept = sqs.create_queue(QueueName="kept")["QueueUrl"]
                for i in range(20):
                    sqs.send_message(QueueUrl=short, MessageBody="s" * 10000)
                sqs.send_message(QueueUrl=kept, MessageBody="k")
                sent = time.monotonic()
                server.stop()
                server = Server(ephemeral=False, data_dir=data, env=env).start()
                db_path = os.path.join(data, "sqs.db")
                self.assertEqual(self.rows(db_path, "short"), 20)
                deadline = sent + 60 + 120
                while self.rows(db_path, "short") and time.monotonic() < deadline:
                    time.sleep(0.5)
                self.assertEqual(self.rows(db_path, "short"), 0)
                self.assertEqual(self.rows(db_path, "kept"), 1)
                # The counts say what the disk holds.
                sqs = server.client("sqs")
                attrs = sqs.get_queue_attributes(QueueUrl=short, AttributeNames=["All"])["Attributes"]
                self.assertEqual(attrs["ApproximateNumberOfMessages"], "0")
                server.stop()
                server = Server(ephemeral=False, data_dir=data, env=env).start()
                self.assertEqual((self.rows(db_path, "short"), self.rows(db_path, "kept")), (0, 1))
            finally:
                server.close()


if __name__ == "__main__":
    unittest.main()
