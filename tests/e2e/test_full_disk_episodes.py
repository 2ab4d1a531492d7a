"""A full disk velk comes back from, whatever fills it: the space reserve
given back during a fill is made again whole each time; a write
whose log could not be copied into its file is refused before it is logged;
a reader holding an old snapshot neither lets a log fill the disk nor keeps
a delete waiting; and a server killed on a full disk starts again.

The cases need root to mount a small tmpfs; without it they are skipped.
VELK_FILL_ROUNDS sets how many rounds the eight-thread fill runs (2), and
VELK_FILL_SERVICE which service fills them ("ssm" or "cloudformation"), and
VELK_FILL_STACK_ROUNDS how many rounds the stacks of ten queues fill (1)."""
import json
import os
import random
import re
import signal
import sqlite3
import subprocess
import threading
import unittest

import botocore.exceptions

from harness import Server, in_threads, mount_small_disk, write_each_service

DISK_FULL = "storage error: database or disk is full"
ENV = {"VELK_CFN_SPEC": "offline"}
GIVEN_BACK = "its space reserve is given back"
KEPT_AGAIN = "has room again"


def full(error):
    return (error.response["ResponseMetadata"]["HTTPStatusCode"] == 500
            and error.response["Error"]["Message"] == DISK_FULL)


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "needs root to mount a small tmpfs")
class Disk(unittest.TestCase):
    """A tmpfs of DISK_SIZE for each test, `self.data`, and servers on it."""
    DISK_SIZE = "64m"

    def setUp(self):
        self.servers = []
        self.mount_point = mount_small_disk(self, self.DISK_SIZE, "velk-episode-")
        self.data = os.path.join(self.mount_point, "data")

    def tearDown(self):
        for s in self.servers:
            s.close()
        if subprocess.run(["umount", self.mount_point], capture_output=True).returncode != 0:
            # Busy with no process holding it: what the kernel lets go of
            # late after a server killed just before. Detached now, freed
            # once let go.
            subprocess.run(["umount", "-l", self.mount_point], check=False)
        os.rmdir(self.mount_point)

    def server(self, *args, core=None):
        s = Server(*args, ephemeral=False, data_dir=self.data, env=ENV)
        if core is not None:
            s.preexec_fn = lambda: os.sched_setaffinity(0, {core})
        self.servers.append(s)
        return s.start()

    def reserve_size(self):
        path = os.path.join(self.data, "velk.reserve")
        return os.path.getsize(path) if os.path.exists(path) else 0

    def state(self, server):
        files = {n: os.path.getsize(os.path.join(self.data, n)) for n in sorted(os.listdir(self.data))}
        return f"free {self.free()}, files {files}, log:\n{server.output()[-4000:]}"

    def free(self):
        st = os.statvfs(self.mount_point)
        return st.f_bavail * st.f_frsize


def make_probe_table(server):
    server.client("dynamodb").create_table(
        TableName="probe", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
        AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}], BillingMode="PAY_PER_REQUEST")


class SsmFiller:
    def __init__(self, server):
        self.server = server

    def write(self, client, worker, i):
        client.put_parameter(Name=f"/fill/{worker}/{i}", Value="v" * 8000, Type="String", Tier="Advanced")
        return True

    def client(self):
        return self.server.client("ssm")

    def delete_all(self):
        c = self.client()
        names = [p["Name"] for page in c.get_paginator("get_parameters_by_path").paginate(Path="/fill", Recursive=True)
                 for p in page["Parameters"]]
        for start in range(0, len(names), 10):
            c.delete_parameters(Names=names[start:start + 10])


class CloudFormationFiller:
    """The original report: ten queues and a 40 KB Metadata pad a stack."""
    TEMPLATE = json.dumps({"Metadata": {"Pad": "p" * 40000},
                           "Resources": {f"Q{i}": {"Type": "AWS::SQS::Queue"} for i in range(10)}})

    def __init__(self, server):
        self.server = server

    def client(self):
        return self.server.client("cloudformation")

    def write(self, client, worker, i):
        client.create_stack(StackName=f"fill{worker}-{i}", TemplateBody=self.TEMPLATE)
        return True

    def delete_all(self):
        c = self.client()
        for page in c.get_paginator("list_stacks").paginate():
            for s in page["StackSummaries"]:
                if s["StackStatus"] != "DELETE_COMPLETE":
                    c.delete_stack(StackName=s["StackId"])


FILLERS = {"ssm": SsmFiller, "cloudformation": CloudFormationFiller}


class EightThreadsFillTheDisk(Disk):
    """Eight threads write until twenty calls in a row fail each, server and
    clients on one core, with the default reserve: each time the reserve is
    given back it comes back whole, it is whole after the deletes, and every service
    takes a write at once and after a restart."""

    def test_rounds(self):
        self.rounds(int(os.environ.get("VELK_FILL_ROUNDS", "2")), FILLERS[os.environ.get("VELK_FILL_SERVICE", "ssm")])

    def test_rounds_of_stacks(self):
        """The stacks of the original report, whose rows stay after their
        deletion while the disk has room."""
        self.rounds(int(os.environ.get("VELK_FILL_STACK_ROUNDS", "1")), CloudFormationFiller)

    def rounds(self, rounds, filler_class):
        core = sorted(os.sched_getaffinity(0))[0]
        own = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {core})
        self.addCleanup(os.sched_setaffinity, 0, own)
        for round_ in range(rounds):
            with self.subTest(round=round_):
                try:
                    self.round(round_, core, filler_class)
                finally:
                    for s in self.servers:
                        s.close()
                    self.servers = []

    def round(self, round_, core, filler_class):
        server = self.server(core=core)
        if round_ == 0:
            make_probe_table(server)
        made = self.reserve_size()
        self.assertGreater(made, 0)
        filler = filler_class(server)
        acked = self.fill(filler)
        self.assertGreater(acked, 10)
        filler.delete_all()
        # The reserve is made again by whichever comes last of the freeing
        # work the deletes started (some of it on the reserve's own thread)
        # or the next write's look for room: so it is looked at after a write.
        self.assertEqual(write_each_service(server, f"after{round_}", at_once=True), {}, self.state(server))
        self.assertEqual(self.reserve_size(), made)
        server.stop()
        # Each time it was given back, it came back whole.
        out = server.output()
        given_back = len(re.findall(GIVEN_BACK, out))
        again = re.findall(KEPT_AGAIN + r": a space reserve of (\d+) MiB", out)
        self.assertEqual(len(again), given_back, out[-3000:])
        self.assertEqual(set(again) - {str(made >> 20)}, set(), out[-3000:])
        print(f"\nfill of {filler_class.__name__}: the reserve given back {given_back} times", flush=True)
        server = self.server(core=core)
        self.assertEqual(write_each_service(server, f"restarted{round_}", at_once=True), {})
        server.stop()

    def fill(self, filler):
        acked = [0]
        lock = threading.Lock()

        def worker(w):
            client = filler.client()
            in_a_row = 0
            for i in range(100000):
                try:
                    filler.write(client, w, i)
                    in_a_row = 0
                    with lock:
                        acked[0] += 1
                except botocore.exceptions.ClientError as e:
                    self.assertTrue(full(e), e.response)
                    in_a_row += 1
                    if in_a_row >= 20:
                        return

        in_threads(worker, [(w,) for w in range(8)])
        return acked[0]


class ALargeWriteOnATightDisk(Disk):
    """S3 objects until about 14 MiB are free, then one BatchWriteItem of
    25 items of 380 KB (9.5 MB): refused as a full disk, or acknowledged and
    then the server starts after SIGINT and after kill -9, with the items."""
    DISK_SIZE = "96m"

    def test_refused_or_kept(self):
        for reserve in ("4", "8"):
            for stop in (signal.SIGINT, signal.SIGKILL):
                with self.subTest(reserve=reserve, stop=stop.name):
                    try:
                        self.check(reserve, stop)
                    finally:
                        for s in self.servers:
                            s.close()
                        self.servers = []
                        subprocess.run(["rm", "-rf", self.data], check=True)

    def check(self, reserve, stop):
        server = self.server("--disk-reserve", reserve)
        s3 = server.client("s3")
        s3.create_bucket(Bucket="fill")
        for i in range(200):
            if self.free() < 14 << 20:
                break
            s3.put_object(Bucket="fill", Key=f"o{i}", Body=b"o" * (1 << 20))
        ddb = server.client("dynamodb")
        ddb.create_table(TableName="big", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                         BillingMode="PAY_PER_REQUEST")
        items = [{"PutRequest": {"Item": {"pk": {"S": f"i{n}"}, "v": {"S": "x" * 380000}}}} for n in range(25)]
        try:
            answer = ddb.batch_write_item(RequestItems={"big": items})
            acked = 25 - len(answer.get("UnprocessedItems", {}).get("big", []))
        except botocore.exceptions.ClientError as e:
            self.assertTrue(full(e), e.response)
            acked = 0
        server.stop(stop)
        server = self.server("--disk-reserve", reserve)
        ddb = server.client("dynamodb")
        count = sum(page["Count"] for page in ddb.get_paginator("scan").paginate(TableName="big", Select="COUNT"))
        self.assertEqual(count, acked)
        # Deletes work, and once they are done, so do writes.
        s3 = server.client("s3")
        for i in range(0, 40):
            s3.delete_object(Bucket="fill", Key=f"o{i}")
        server.client("ssm").put_parameter(Name="/after", Value="v", Type="String")
        server.stop()


class AReaderHoldingASnapshot(Disk):
    """A reader of another process holds a snapshot of dynamodb.db while
    eight clients put 90 KB items: the log stays within its bound, the
    writes that add data are refused, saying so, and a DeleteItem is
    answered at once; once the reader ends, writes work again."""
    DISK_SIZE = "128m"

    def test_log_bound_and_delete(self):
        server = self.server("--disk-reserve", "8")
        ddb = server.client("dynamodb")
        ddb.create_table(TableName="held", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                         BillingMode="PAY_PER_REQUEST")
        ddb.put_item(TableName="held", Item={"pk": {"S": "first"}})
        reader = sqlite3.connect(os.path.join(self.data, "dynamodb.db"), isolation_level=None)
        try:
            self.with_reader(server, reader)
        finally:
            reader.close()

    def with_reader(self, server, reader):
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM sqlite_master").fetchone()
        refused = [0]
        lock = threading.Lock()

        def worker(w):
            client = server.client("dynamodb")
            for i in range(400):
                try:
                    client.put_item(TableName="held", Item={"pk": {"S": f"w{w}-{i}"}, "v": {"S": "x" * 90000}})
                except botocore.exceptions.ClientError as e:
                    # Not a full disk: which database, and why.
                    message = e.response["Error"]["Message"]
                    self.assertEqual(e.response["ResponseMetadata"]["HTTPStatusCode"], 500, e.response)
                    self.assertNotIn("disk is full", message)
                    self.assertIn("dynamodb.db", message)
                    self.assertIn("a reader of another process holds an old snapshot", message)
                    with lock:
                        refused[0] += 1
                    return

        in_threads(worker, [(w,) for w in range(8)])
        self.assertEqual(refused[0], 8)
        wal = os.path.getsize(os.path.join(self.data, "dynamodb.db-wal"))
        # Twice the bound (a quarter of the reserve) times four on a roomy
        # disk, and the writes in flight: far from the disk's 128 MiB.
        self.assertLess(wal, 24 << 20)
        # Well within the answer's bound: the call waited 120 s here before.
        quick = server.client("dynamodb", read_timeout=20)
        quick.delete_item(TableName="held", Key={"pk": {"S": "first"}})
        reader.execute("COMMIT")
        reader.close()
        server.client("dynamodb").put_item(TableName="held", Item={"pk": {"S": "after"}, "v": {"S": "x" * 90000}})
        server.stop()


class KilledOnAFullSmallDisk(Disk):
    """A 2 MiB disk filled by SSM writes, the server killed at moments chosen
    by a seeded count of answers: every start works, and every write it
    acknowledged is there."""
    DISK_SIZE = "2m"

    def test_starts_every_time(self):
        rng = random.Random(82)
        acked = set()
        for round_ in range(6):
            server = self.server()
            ssm = server.client("ssm")
            answers = rng.randrange(1, 60)
            for i in range(3000):
                if answers == 0:
                    break
                name = f"/p/{round_}/{i}"
                try:
                    ssm.put_parameter(Name=name, Value="v" * 3000, Type="String")
                    acked.add(name)
                except botocore.exceptions.ClientError as e:
                    self.assertTrue(full(e), e.response)
                answers -= 1
            server.stop(signal.SIGKILL)
        server = self.server()
        ssm = server.client("ssm")
        found = set()
        for name in acked:
            found.add(ssm.get_parameter(Name=name)["Parameter"]["Name"])
        self.assertEqual(found, acked)
        server.stop()


if __name__ == "__main__":
    unittest.main()
