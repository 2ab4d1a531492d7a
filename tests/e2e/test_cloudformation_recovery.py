"""CloudFormation stacks a server stopped in their middle: after kill -9 at a
random moment of a create, an update or a delete of a 40-queue stack, the
next start leaves no stack in progress and no queue that no stack owns; a
SIGTERM during a long operation ends the server soon, and the next start
finishes the stack.

The kill moment is chosen by watching the server's progress (the queues its
SQS database holds) while the server is frozen between steps, never by
waiting a while: whatever moment the kill lands on, the checks must hold.
The rounds' randomness is seeded; the seed is printed (VELK_TEST_SEED sets it).
An index change is killed at an exact moment instead: the server is frozen
at the write that would commit it.
"""
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Server

ENV = {"VELK_CFN_SPEC": "offline"}
QUEUES = 40


def template(count, first=0):
    return json.dumps({"Resources": {f"Q{i}": {"Type": "AWS::SQS::Queue", "Properties": {"VisibilityTimeout": 30}}
                                     for i in range(first, count)}})


def queue_count(data_dir, stack):
    """The queues of `stack` (their generated names begin with its name) the
    SQS database holds, read beside the server."""
    path = os.path.join(data_dir, "sqs.db")
    if not os.path.exists(path):
        return 0
    for _ in range(100):
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
        try:
            return db.execute("SELECT count(*) FROM queues WHERE name LIKE ?", (stack + "-%",)).fetchone()[0]
        except sqlite3.OperationalError as e:
            if "no such table" in str(e):
                return 0
            last = e  # the server was in the middle of a commit: read again
        finally:
            db.close()
    raise AssertionError(f"sqs.db could not be read: {last}")


def freeze_when(server, condition):
    """Freezes the server (SIGSTOP) as soon as `condition()` holds (or its
    process is gone). The condition is read while the server runs: a reader
    of its database beside a writer frozen in the middle of a commit can wait
    for seconds and then fail, so nothing is read while it is frozen. The
    server makes no more than a step or two between the reading that holds
    and the freeze."""
    pid = server.proc.pid
    # A bound only a server that stopped making progress reaches.
    deadline = time.monotonic() + 300
    while server.proc.poll() is None and not condition():
        if time.monotonic() > deadline:
            raise AssertionError("the server made no progress")
    if server.proc.poll() is None:
        os.kill(pid, signal.SIGSTOP)


def kill_when(server, condition):
    """kill -9 at the moment `condition()` first holds."""
    try:
        freeze_when(server, condition)
    finally:
        if server.proc.poll() is None:
            os.kill(server.proc.pid, signal.SIGKILL)
            os.kill(server.proc.pid, signal.SIGCONT)
    server.proc.wait(60)
    server.stop()


def in_background(call):
    """Runs `call` on a thread of its own; its failure (the server was
    killed under it) is expected and dropped."""
    def run():
        try:
            call()
        except Exception:  # noqa: BLE001 - the connection goes with the server
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


class RecoveryChecks:
    def assertNothingInProgressAndNoOrphan(self, server):
        cfn, sqs = server.client("cloudformation"), server.client("sqs")
        stacks = [s for page in cfn.get_paginator("list_stacks").paginate() for s in page["StackSummaries"]]
        stuck = [(s["StackName"], s["StackStatus"]) for s in stacks
                 if s["StackStatus"].endswith("_IN_PROGRESS") and s["StackStatus"] != "REVIEW_IN_PROGRESS"]
        self.assertEqual(stuck, [], server.output())
        owned = set()
        for s in stacks:
            if s["StackStatus"] == "DELETE_COMPLETE":
                continue
            for page in cfn.get_paginator("list_stack_resources").paginate(StackName=s["StackId"]):
                owned.update(r.get("PhysicalResourceId", "").rsplit("/", 1)[-1] for r in page["StackResourceSummaries"])
        # By name: a queue's URL names the port of the server that answered.
        queues = [q.rsplit("/", 1)[-1] for q in sqs.list_queues(MaxResults=1000).get("QueueUrls", [])]
        orphans = [q for q in queues if q not in owned]
        self.assertEqual(orphans, [], server.output())
        return {s["StackName"]: s for s in stacks if s["StackStatus"] != "DELETE_COMPLETE"}

    def reasons(self, cfn, name):
        return [(e["ResourceStatus"], e.get("ResourceStatusReason", "")) for e in
                cfn.describe_stack_events(StackName=name)["StackEvents"] if e["LogicalResourceId"] == name]


class KillDuringStackOperations(unittest.TestCase, RecoveryChecks):
    ROUNDS = 5
    SERVER_ARGS = ()

    def test_kill_9_at_random_moments(self):
        seed = int(os.environ.get("VELK_TEST_SEED", time.time_ns() % 2**32))
        print(f"\nkill rounds seeded with VELK_TEST_SEED={seed}", flush=True)
        rng = random.Random(seed)
        kinds = ["create", "update", "delete"] + [rng.choice(["create", "update", "delete"])
                                                  for _ in range(self.ROUNDS - 3)]
        rng.shuffle(kinds)
        with tempfile.TemporaryDirectory(prefix="velk-kill-") as tmp:
            data = os.path.join(tmp, "data")
            server = Server(*self.SERVER_ARGS, ephemeral=False, data_dir=data, env=ENV).start()
            try:
                for round_no, kind in enumerate(kinds):
                    moment = rng.randint(1, QUEUES - 1)
                    name = f"kill{round_no}"
                    with self.subTest(round=round_no, kind=kind, moment=moment):
                        print(f"round {round_no}: {kind}, killed at {moment} queues", flush=True)
                        cfn = server.client("cloudformation")
                        if kind == "create":
                            in_background(lambda: server.client("cloudformation").create_stack(
                                StackName=name, TemplateBody=template(QUEUES)))
                            kill_when(server, lambda: queue_count(data, name) >= moment)
                        elif kind == "update":
                            half = QUEUES // 2
                            cfn.create_stack(StackName=name, TemplateBody=template(half))
                            in_background(lambda: server.client("cloudformation").update_stack(
                                StackName=name, TemplateBody=template(QUEUES)))
                            kill_when(server, lambda: queue_count(data, name) >= half + 1 + moment // 2)
                        else:
                            cfn.create_stack(StackName=name, TemplateBody=template(QUEUES))
                            self.assertEqual(queue_count(data, name), QUEUES)
                            in_background(lambda: server.client("cloudformation").delete_stack(StackName=name))
                            kill_when(server, lambda: queue_count(data, name) <= QUEUES - moment)
                        server.start()
                        live = self.assertNothingInProgressAndNoOrphan(server)
                        cfn = server.client("cloudformation")
                        expected = {"create": {"ROLLBACK_COMPLETE", "CREATE_COMPLETE"},
                                    "update": {"UPDATE_ROLLBACK_COMPLETE", "UPDATE_COMPLETE"},
                                    "delete": {None}}[kind]
                        status = live[name]["StackStatus"] if name in live else None
                        self.assertIn(status, expected)
                        if status in ("ROLLBACK_COMPLETE", "UPDATE_ROLLBACK_COMPLETE"):
                            # The events say why.
                            self.assertTrue(any("stopped before the stack operation ended" in reason
                                                for _, reason in self.reasons(cfn, name)), self.reasons(cfn, name))
                        if status == "UPDATE_ROLLBACK_COMPLETE":
                            self.assertEqual(queue_count(data, name), QUEUES // 2)
                        # Every stack left can still be deleted, with its queues.
                        if name in live:
                            cfn.delete_stack(StackName=name)
                        self.assertEqual(queue_count(data, name), 0)
            finally:
                self.assertIn(server.stop(), (0, None))
                server.tmp.cleanup()


class KillDuringDurableStackOperations(KillDuringStackOperations):
    """The same with every commit synced: what a kill leaves is what was
    committed, nothing later."""
    ROUNDS = 3
    SERVER_ARGS = ("--durable",)


class StopDuringALongOperation(unittest.TestCase, RecoveryChecks):
    def test_sigterm_ends_the_server_soon_and_the_stack_is_finished_at_the_next_start(self):
        with tempfile.TemporaryDirectory(prefix="velk-term-") as tmp:
            data = os.path.join(tmp, "data")
            server = Server(ephemeral=False, data_dir=data, env=ENV).start()
            try:
                in_background(lambda: server.client("cloudformation", read_timeout=600).create_stack(
                    StackName="long", TemplateBody=template(500)))
                seen = []
                freeze_when(server, lambda: seen.append(queue_count(data, "long")) or seen[-1] >= 20)
                self.assertLess(seen[-1], 500)
                server.proc.send_signal(signal.SIGTERM)
                server.proc.send_signal(signal.SIGCONT)
                # The running creation stops at its next call: the process
                # ends long before the 500 queues would all be made.
                self.assertEqual(server.proc.wait(5), 0, server.output())
                server.stop()
                server.start()
                live = self.assertNothingInProgressAndNoOrphan(server)
                self.assertEqual(live["long"]["StackStatus"], "ROLLBACK_COMPLETE")
                self.assertEqual(queue_count(data, "long"), 0)
            finally:
                server.stop()
                server.tmp.cleanup()


def index_template(bucket, indexed):
    """A bucket and a table of items whose global secondary index `gi` the
    template has or not; the table is updated after the bucket."""
    table = {"TableName": "recovery-items", "BillingMode": "PAY_PER_REQUEST",
             "KeySchema": [{"AttributeName": "k", "KeyType": "HASH"}],
             "AttributeDefinitions": [{"AttributeName": "k", "AttributeType": "S"}]}
    if indexed:
        table["AttributeDefinitions"].append({"AttributeName": "g", "AttributeType": "S"})
        table["GlobalSecondaryIndexes"] = [{"IndexName": "gi", "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"}],
                                            "Projection": {"ProjectionType": "ALL"}}]
    return json.dumps({"Resources": {
        "B": {"Type": "AWS::S3::Bucket", "Properties": {"BucketName": bucket}},
        "T": {"Type": "AWS::DynamoDB::Table", "DependsOn": "B", "Properties": table}}})


class FrozenAtTheFirstWrite:
    """Freezes the server (SIGSTOP) at its first write to the file `path`,
    before that write happens: strace refuses the write and stops the
    process in the same step, so the writing thread never runs on. For a
    database's write-ahead log, the first write is the commit of the next
    transaction that changes it: frozen there, the change is not made."""

    def __init__(self, server, path):
        self.pid = server.proc.pid
        self.proc = subprocess.Popen(
            ["strace", "-f", "-qq", "-e", "trace=pwrite64,write,pwritev,pwritev2", "-P", path,
             "-e", "inject=pwrite64,write,pwritev,pwritev2:error=EIO:signal=SIGSTOP", "-p", str(self.pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.injected = threading.Event()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # Every thread of the server is traced before anything is asked of it.
        deadline = time.monotonic() + 300
        while not self._all_traced():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.wait(60)
                self.reader.join()
                said = "".join(self.seen)
                if "Operation not permitted" in said:
                    raise unittest.SkipTest("strace may not trace processes here: " + said)
                raise AssertionError("strace could not trace the server: " + said)

    def _read(self):
        for line in self.proc.stderr:
            self.seen.append(line)
            if "INJECTED" in line:
                self.injected.set()
        self.injected.set()

    def _all_traced(self):
        tasks = os.listdir(f"/proc/{self.pid}/task")
        for task in tasks:
            try:
                with open(f"/proc/{self.pid}/task/{task}/status") as f:
                    tracer = next(l for l in f if l.startswith("TracerPid:")).split()[1]
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(tracer) != self.proc.pid:
                return False
        return True

    def wait(self):
        """Waits for the write, then kills the frozen server (kill -9)."""
        self.injected.wait(300)
        frozen = "INJECTED" in "".join(self.seen)
        os.kill(self.pid, signal.SIGKILL)
        self.proc.wait(60)
        self.proc.stderr.close()
        return frozen


@unittest.skipUnless(shutil.which("strace"), "needs strace (scripts/setup installs it)")
class KillDuringAnIndexChange(unittest.TestCase, RecoveryChecks):
    """kill -9 while an update's UpdateTable adds or removes an index, at the
    moment before DynamoDB commits it: the restart's rollback must not undo
    the change that never happened ("Index: gi not found" when it was
    adding `gi`, "Index already exists: gi" when it was removing it). The
    stack ends UPDATE_ROLLBACK_COMPLETE with every item and the index as
    before, and the bucket the update made in place of the old one goes."""
    ITEMS = 40

    def kill_during(self, indexed_before):
        with tempfile.TemporaryDirectory(prefix="velk-index-") as tmp:
            data = os.path.join(tmp, "data")
            server = Server(ephemeral=False, data_dir=data, env=ENV).start()
            try:
                cfn, ddb = server.client("cloudformation"), server.client("dynamodb")
                cfn.create_stack(StackName="idx", TemplateBody=index_template("idx-old", indexed_before))
                self.assertEqual(cfn.describe_stacks(StackName="idx")["Stacks"][0]["StackStatus"], "CREATE_COMPLETE")
                for i in range(self.ITEMS):
                    ddb.put_item(TableName="recovery-items", Item={"k": {"S": f"k{i}"}, "g": {"S": f"g{i % 3}"}})
                frozen = FrozenAtTheFirstWrite(server, os.path.realpath(os.path.join(data, "dynamodb.db-wal")))
                in_background(lambda: server.client("cloudformation").update_stack(
                    StackName="idx", TemplateBody=index_template("idx-new", not indexed_before)))
                self.assertTrue(frozen.wait(), "the server was not frozen at the write: " + "".join(frozen.seen))
                server.proc.wait(60)
                server.stop()

                server.start()
                cfn, ddb, s3 = server.client("cloudformation"), server.client("dynamodb"), server.client("s3")
                stack = cfn.describe_stacks(StackName="idx")["Stacks"][0]
                self.assertEqual(stack["StackStatus"], "UPDATE_ROLLBACK_COMPLETE", stack.get("StackStatusReason"))
                table = ddb.describe_table(TableName="recovery-items")["Table"]
                indexes = [i["IndexName"] for i in table.get("GlobalSecondaryIndexes", [])]
                self.assertEqual(indexes, ["gi"] if indexed_before else [])
                items = ddb.scan(TableName="recovery-items", Select="COUNT")["Count"]
                self.assertEqual(items, self.ITEMS)
                # Every bucket there is listed by the stack: the replacement
                # the update made went with the rollback.
                buckets = sorted(b["Name"] for b in s3.list_buckets()["Buckets"])
                listed = sorted(r.get("PhysicalResourceId") for r in
                                cfn.list_stack_resources(StackName="idx")["StackResourceSummaries"]
                                if r["ResourceType"] == "AWS::S3::Bucket")
                self.assertEqual(buckets, ["idx-old"])
                self.assertEqual(listed, buckets)
                self.assertNothingInProgressAndNoOrphan(server)
                cfn.delete_stack(StackName="idx")
                self.assertEqual(s3.list_buckets()["Buckets"], [])
            finally:
                server.stop()
                server.tmp.cleanup()

    def test_kill_9_before_an_index_add_is_committed(self):
        self.kill_during(indexed_before=False)

    def test_kill_9_before_an_index_removal_is_committed(self):
        self.kill_during(indexed_before=True)


if __name__ == "__main__":
    unittest.main()
