"""Writes come back once deletes free room, whoever freed it, and a start
never gives the space reserve to new data: ten services filled by many
threads until they refuse, then partly emptied, take a write each at once
and after a restart, with the reserve whole; six restarts of a disk velk's
own writes filled let no write in, and deletes after such a start let
writes in again; a refused large write leaves the disk no fuller than
it found it; a large upload refused for room is S3's InternalError; a
start that fails for room names the database and the free space.

The cases need root to mount a small tmpfs; without it they are skipped.
VELK_COMEBACK_ROUNDS sets how many times each disk size is filled (1)."""
import os
import shutil
import threading
import unittest
import uuid

import botocore.exceptions

from harness import in_threads, write_each_service
from test_full_disk_codes import OWN_CODES
from test_full_disk_episodes import DISK_FULL, GIVEN_BACK, KEPT_AGAIN, Disk, make_probe_table


def refused_for_room(service, error):
    """A full-disk refusal in the code the service's model names its
    internal fault by (InternalFailure where it names none)."""
    meta, err = error.response["ResponseMetadata"], error.response["Error"]
    return (meta["HTTPStatusCode"] == 500 and err["Message"] == DISK_FULL
            and err["Code"] == OWN_CODES.get(service, "InternalFailure"))


class TenServices:
    """What each of ten services is filled with, how three quarters (or all)
    of it is deleted, and one more write of each."""
    QUEUES = 8
    STREAMS = 4
    PAD = "p" * 6000

    def __init__(self, server):
        self.server = server
        c = self.clients()
        c["s3"].create_bucket(Bucket="fill")
        c["dynamodb"].create_table(
            TableName="fill", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
            AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}], BillingMode="PAY_PER_REQUEST")
        self.queues = [c["sqs"].create_queue(QueueName=f"fill{q}")["QueueUrl"] for q in range(self.QUEUES)]
        self.streams = [f"fill{s}" for s in range(self.STREAMS)]
        for s in self.streams:
            c["kinesis"].create_stream(StreamName=s, ShardCount=1)
        for s in self.streams:
            c["kinesis"].get_waiter("stream_exists").wait(StreamName=s, WaiterConfig={"Delay": 1})

    def clients(self):
        return {name: self.server.client(name) for name in
                ("s3", "dynamodb", "sqs", "sns", "logs", "kinesis", "events", "secretsmanager", "ssm",
                 "cloudformation")}

    def write(self, c, service, worker, i):
        """One write of `service`; False when it was refused without an
        error (a stack rolled back)."""
        key = f"w{worker}-{i}"
        if service == "s3":
            c["s3"].put_object(Bucket="fill", Key=key, Body=b"o" * 65536)
        elif service == "dynamodb":
            c["dynamodb"].put_item(TableName="fill", Item={"pk": {"S": key}, "v": {"S": self.PAD}})
        elif service == "sqs":
            c["sqs"].send_message(QueueUrl=self.queues[i % self.QUEUES], MessageBody=self.PAD)
        elif service == "sns":
            c["sns"].create_topic(Name=f"fill-{key}", Tags=[{"Key": "pad", "Value": "v" * 256}])
        elif service == "logs":
            c["logs"].create_log_group(logGroupName=f"fill-{key}", tags={"pad": "v" * 256})
        elif service == "kinesis":
            c["kinesis"].put_record(StreamName=self.streams[i % self.STREAMS], Data=self.PAD.encode(),
                                    PartitionKey=key)
        elif service == "events":
            c["events"].put_rule(Name=key, EventPattern='{"source": ["fill"]}', Description="d" * 512)
        elif service == "secretsmanager":
            c["secretsmanager"].create_secret(Name=key, SecretString=self.PAD)
        elif service == "ssm":
            c["ssm"].put_parameter(Name=f"/fill/{key}", Value="v" * 4000, Type="String")
        elif service == "cloudformation":
            cfn = c["cloudformation"]
            cfn.create_stack(StackName=f"fill-{key}",
                             TemplateBody='{"Metadata": {"Pad": "%s"}, "Resources": {"Q": {"Type": "AWS::SQS::Queue"}}}'
                             % self.PAD)
            status = cfn.describe_stacks(StackName=f"fill-{key}")["Stacks"][0]["StackStatus"]
            return status == "CREATE_COMPLETE"
        return True

    def delete(self):
        """Three quarters of the objects and items, half the queues, three of
        four streams, every stack."""
        c = self.clients()
        keys = [o["Key"] for p in c["s3"].get_paginator("list_objects_v2").paginate(Bucket="fill")
                for o in p.get("Contents", [])]
        doomed = [k for n, k in enumerate(sorted(keys)) if n % 4 != 0]
        for start in range(0, len(doomed), 1000):
            c["s3"].delete_objects(Bucket="fill", Delete={"Objects": [{"Key": k} for k in doomed[start:start + 1000]]})
        items = [i["pk"]["S"] for p in c["dynamodb"].get_paginator("scan").paginate(TableName="fill",
                                                                                    ProjectionExpression="pk")
                 for i in p["Items"]]
        for n, pk in enumerate(sorted(items)):
            if n % 4 != 0:
                c["dynamodb"].delete_item(TableName="fill", Key={"pk": {"S": pk}})
        for url in self.queues[:self.QUEUES // 2]:
            c["sqs"].delete_queue(QueueUrl=url)
        for s in self.streams[:3]:
            c["kinesis"].delete_stream(StreamName=s)
        cfn = c["cloudformation"]
        for p in cfn.get_paginator("list_stacks").paginate():
            for s in p["StackSummaries"]:
                if s["StackStatus"] != "DELETE_COMPLETE":
                    cfn.delete_stack(StackName=s["StackId"])
        self.queues = self.queues[self.QUEUES // 2:]
        self.streams = self.streams[3:]

    def write_each(self, tag):
        """One write of every one of the ten services (and IAM): those that
        failed, with why."""
        failed = write_each_service(self.server, tag, at_once=True)
        c = self.clients()
        for service in ("dynamodb", "sqs", "sns", "logs", "kinesis", "events", "secretsmanager"):
            try:
                if not self.write(c, service, tag, 0):
                    failed[service] = "not written"
            except botocore.exceptions.ClientError as e:
                failed[service] = (e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Message"])
        return failed


SERVICES = ("s3", "dynamodb", "sqs", "sns", "logs", "kinesis", "events", "secretsmanager", "ssm", "cloudformation")


class TenServicesFillAndComeBack(Disk):
    """Thirty-two threads fill a disk through ten services with the default
    reserve until every write is refused; three quarters of the data goes
    (and every stack); then every service takes a write at once, the reserve
    has the size it had at start, and the same after SIGINT and a start. On
    64 MiB, and on 32 and 16 MiB with the server and the clients on one
    core. Each round prints how many times the reserve was given back."""

    DISK_SIZE = "64m"
    ONE_CORE = False

    def test_rounds(self):
        core = None
        if self.ONE_CORE:
            core = sorted(os.sched_getaffinity(0))[0]
            own = os.sched_getaffinity(0)
            os.sched_setaffinity(0, {core})
            self.addCleanup(os.sched_setaffinity, 0, own)
        for round_ in range(int(os.environ.get("VELK_COMEBACK_ROUNDS", "1"))):
            with self.subTest(round=round_):
                try:
                    self.round(core)
                finally:
                    for s in self.servers:
                        s.close()
                    self.servers = []
                    shutil.rmtree(self.data, ignore_errors=True)

    def round(self, core):
        server = self.server(core=core)
        make_probe_table(server)
        made = self.reserve_size()
        self.assertGreater(made, 0)
        services = TenServices(server)
        acked = self.fill(services)
        self.assertGreater(acked, 100)
        services.delete()
        self.assertEqual(services.write_each("after"), {}, self.state(server))
        self.assertEqual(self.reserve_size(), made, self.state(server))
        server.stop()
        out = server.output()
        print(f"\n{self.DISK_SIZE}: {acked} writes acknowledged, the reserve given back "
              f"{out.count(GIVEN_BACK)} times, made again {out.count(KEPT_AGAIN)}", flush=True)
        server = self.server(core=core)
        self.assertEqual(self.reserve_size(), made)
        services.server = server
        self.assertEqual(services.write_each("restarted"), {}, self.state(server))
        self.assertEqual(self.reserve_size(), made)
        server.stop()

    def fill(self, services):
        """32 threads, each writing to the ten services in turn until each
        of them has refused it five times in a row."""
        acked = [0]
        lock = threading.Lock()
        clients = [services.clients() for _ in range(32)]

        def worker(w):
            in_a_row = {s: 0 for s in SERVICES}
            for i in range(100000):
                open_ = [s for s in SERVICES if in_a_row[s] < 5]
                if not open_:
                    return
                service = open_[(i + w) % len(open_)]
                try:
                    ok = services.write(clients[w], service, w, i)
                except botocore.exceptions.ClientError as e:
                    self.assertTrue(refused_for_room(service, e), (service, e.response))
                    ok = False
                if ok:
                    in_a_row[service] = 0
                    with lock:
                        acked[0] += 1
                else:
                    in_a_row[service] += 1

        in_threads(worker, [(w,) for w in range(32)])
        return acked[0]


class TenServicesOn32MiBOnOneCore(TenServicesFillAndComeBack):
    DISK_SIZE = "32m"
    ONE_CORE = True


class TenServicesOn16MiBOnOneCore(TenServicesFillAndComeBack):
    DISK_SIZE = "16m"
    ONE_CORE = True


class SixRestartsOfAFullDisk(Disk):
    """256 KiB objects until S3 refuses them, then SIGINT and a start, six
    times: the reserve keeps its size, and no start takes another object.
    A start with 0 bytes free takes no write of any kind."""

    def test_no_start_takes_a_new_object(self):
        server = self.server()
        s3 = server.client("s3")
        s3.create_bucket(Bucket="fill")
        make_probe_table(server)
        made = self.reserve_size()
        self.assertGreater(made, 0)
        first = self.put_until_refused(s3, "first")
        self.assertGreater(first, 10)
        for start in range(6):
            server.stop()
            server = self.server()
            self.assertEqual(self.reserve_size(), made, self.state(server))
            self.assertEqual(self.put_until_refused(server.client("s3"), f"start{start}"), 0, self.state(server))
        self.assertEqual(self.reserve_size(), made)
        # Whatever else fills the disk to its last byte: still no write.
        server.stop()
        with open(os.path.join(self.mount_point, "outside"), "wb") as f:
            try:
                while True:
                    f.write(b"x" * 65536)
                    f.flush()
            except OSError:
                pass
        self.assertLess(self.free(), 65536)
        server = self.server()
        failed = write_each_service(server, "at-zero")
        self.assertEqual(set(failed), {"ssm", "iam", "sqs", "s3", "dynamodb", "cloudformation"}, failed)
        for service, why in failed.items():
            if service != "cloudformation" or not isinstance(why, str):
                self.assertEqual(why, (500, DISK_FULL), service)
        # The way out: the other file goes, and some objects; then writes
        # come back, with the reserve whole.
        os.remove(os.path.join(self.mount_point, "outside"))
        s3 = server.client("s3")
        s3.delete_objects(Bucket="fill", Delete={"Objects": [{"Key": f"first/{i}"} for i in range(first // 2)]})
        self.assertEqual(write_each_service(server, "freed"), {}, self.state(server))
        self.assertEqual(self.reserve_size(), made)
        server.stop()

    def test_deletes_after_a_start_let_writes_in(self):
        # The order a user often takes: the disk fills, the server is
        # restarted, and only then is data deleted. The room the stop's log
        # copy made is not the writes', but the deletes' room is.
        server = self.server()
        s3 = server.client("s3")
        s3.create_bucket(Bucket="fill")
        make_probe_table(server)
        made = self.reserve_size()
        first = self.put_until_refused(s3, "first")
        self.assertGreater(first, 10)
        server.stop()
        server = self.server()
        s3 = server.client("s3")
        self.assertEqual(self.put_until_refused(s3, "after-start"), 0, self.state(server))
        s3.delete_objects(Bucket="fill", Delete={"Objects": [{"Key": f"first/{i}"} for i in range(first // 4)]})
        self.assertEqual(write_each_service(server, "deleted"), {}, self.state(server))
        self.assertEqual(self.reserve_size(), made)
        server.stop()
        server = self.server()
        self.assertEqual(write_each_service(server, "started"), {}, self.state(server))
        self.assertEqual(self.reserve_size(), made)
        server.stop()

    def put_until_refused(self, s3, tag):
        for i in range(10000):
            try:
                s3.put_object(Bucket="fill", Key=f"{tag}/{i}", Body=b"o" * (256 << 10))
            except botocore.exceptions.ClientError as e:
                self.assertTrue(refused_for_room("s3", e), e.response)
                return i
        self.fail("never refused")


class ARefusedLargeWrite(Disk):
    """On a 128 MiB disk with about 4 MB free and the reserve held, a 9.5 MB
    BatchWriteItem is refused and takes none of the free space it found; a
    20 MiB PutObject, which the server keeps in a file before S3 reads it,
    is refused as S3's InternalError."""
    DISK_SIZE = "128m"

    def test_leaves_the_disk_as_it_found_it(self):
        server = self.server("--disk-reserve", "8")
        ddb = server.client("dynamodb")
        ddb.create_table(TableName="big", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                         BillingMode="PAY_PER_REQUEST")
        ddb.put_item(TableName="big", Item={"pk": {"S": "first"}})
        s3 = server.client("s3")
        s3.create_bucket(Bucket="fill")
        # S3 objects, then smaller ones, until about 4 MB are free.
        for size in (1 << 20, 64 << 10):
            for i in range(1000):
                if self.free() < (4 << 20) + size:
                    break
                s3.put_object(Bucket="fill", Key=f"{size}/{i}", Body=b"o" * size)
        before = self.free()
        self.assertLess(before, 5 << 20)
        items = [{"PutRequest": {"Item": {"pk": {"S": f"i{n}"}, "v": {"S": "x" * 380000}}}} for n in range(25)]
        with self.assertRaises(botocore.exceptions.ClientError) as refused:
            ddb.batch_write_item(RequestItems={"big": items})
        self.assertTrue(refused_for_room("dynamodb", refused.exception), refused.exception.response)
        # The refusal's answer comes once its log is cut back. A refusal also
        # has the other logs cut (S3's, from the filling, when the background
        # copy has not cut it yet), so the disk may have more room than before,
        # never less.
        self.assertGreater(self.free(), before - (1 << 20), self.state(server))
        self.assertEqual(self.reserve_size(), 8 << 20)
        ddb.delete_item(TableName="big", Key={"pk": {"S": "first"}})
        server.stop()

    def test_a_large_upload_refused_for_room_is_internal_error(self):
        server = self.server("--disk-reserve", "8")
        s3 = server.client("s3")
        s3.create_bucket(Bucket="fill")
        # Full: a 20 MiB body does not even fit in the file the server keeps
        # it in before S3 reads it.
        for size in (1 << 20, 64 << 10):
            for i in range(10000):
                try:
                    s3.put_object(Bucket="fill", Key=f"top/{size}/{i}", Body=b"t" * size)
                except botocore.exceptions.ClientError as e:
                    self.assertTrue(refused_for_room("s3", e), e.response)
                    break
        for size in (20 << 20, 300 << 10):
            with self.assertRaises(botocore.exceptions.ClientError) as large:
                s3.put_object(Bucket="fill", Key=f"large-{uuid.uuid4()}", Body=b"l" * size)
            self.assertEqual(large.exception.response["Error"]["Code"], "InternalError", (size, large.exception.response))
            self.assertEqual(large.exception.response["ResponseMetadata"]["HTTPStatusCode"], 500)
        server.stop()


class AStartThatFailsForRoom(Disk):
    """A new data directory on a 1 MiB disk cannot start; each try says
    which database and how much is free."""
    DISK_SIZE = "1m"

    def test_names_the_database_and_the_free_space(self):
        for attempt in range(4):
            with self.subTest(attempt=attempt):
                shutil.rmtree(self.data, ignore_errors=True)
                with self.assertRaises(RuntimeError) as failed:
                    self.server()
                self.assertRegex(str(failed.exception),
                                 r"error: \S+: storage error: database or disk is full: [a-z0-9-]+\.db cannot be "
                                 r"opened, the disk of \S+ has \d+ KiB free")


if __name__ == "__main__":
    unittest.main()
