"""Describe, list and get calls of Kinesis, KMS, Secrets Manager,
EventBridge, Lambda and SQS (GetQueueAttributes) beside sixteen concurrent
writers: a read never sees a write half done, and always sees a write
answered before it began.

Each writer owns one resource of each service and writes a rising count n
into two places of it in one request; a read of writer i's resource must
find both places holding the same count, and a count no lower than the last
one writer i had answered before the read started."""
import threading
import unittest

from harness import ACCOUNT, REGION, BothStores, run_beside

WRITERS = 16
WRITES = 8
ROLE = f"arn:aws:iam::{ACCOUNT}:role/reads-role"
TARGET = f"arn:aws:sqs:{REGION}:{ACCOUNT}:reads-target"


class Case:
    """A row of the table: `setup` once, `prepare` per writer, then `write`
    and `read` of writer i's resource."""

    def setup(self, c):
        pass

    def prepare(self, c, i):
        pass


class KinesisCase(Case):
    """PutRecords of two records; the shard read from its start holds both
    records of every batch, or neither."""
    service = "kinesis"

    def setup(self, c):
        c.create_stream(StreamName="reads", ShardCount=1)

    def write(self, c, i, n):
        c.put_records(StreamName="reads", Records=[
            {"Data": f"{i}:{n}:{part}".encode(), "PartitionKey": "k"} for part in "ab"])

    def read(self, c, i):
        shard = c.list_shards(StreamName="reads")["Shards"][0]["ShardId"]
        iterator = c.get_shard_iterator(StreamName="reads", ShardId=shard,
                                        ShardIteratorType="TRIM_HORIZON")["ShardIterator"]
        records = c.get_records(ShardIterator=iterator, Limit=10000)["Records"]
        parts = {}
        for r in records:
            w, n, part = r["Data"].decode().split(":")
            if int(w) == i:
                parts.setdefault(int(n), set()).add(part)
        torn = [n for n, p in parts.items() if p != {"a", "b"}]
        if torn:
            return None, f"batches {torn} of writer {i} seen in part"
        c.describe_stream_summary(StreamName="reads")
        return max(parts, default=0), None


class KmsCase(Case):
    """TagResource of two tags; ListResourceTags sees both of one request."""
    service = "kms"

    def setup(self, c):
        self.keys = {}

    def prepare(self, c, i):
        self.keys[i] = c.create_key(Description=f"reads {i}")["KeyMetadata"]["KeyId"]

    def write(self, c, i, n):
        c.tag_resource(KeyId=self.keys[i], Tags=[{"TagKey": k, "TagValue": str(n)} for k in ("a", "b")])

    def read(self, c, i):
        c.describe_key(KeyId=self.keys[i])
        tags = {t["TagKey"]: int(t["TagValue"]) for t in c.list_resource_tags(KeyId=self.keys[i]).get("Tags", [])}
        if tags.get("a") != tags.get("b"):
            return None, f"key {i} tags {tags}"
        return tags.get("a", 0), None


class SecretsManagerCase(Case):
    """PutSecretValue adds a version and moves both stage labels; a read finds
    one current and at most one previous version, and the current value."""
    service = "secretsmanager"

    def prepare(self, c, i):
        c.create_secret(Name=f"reads-{i}", SecretString="0")

    def write(self, c, i, n):
        c.put_secret_value(SecretId=f"reads-{i}", SecretString=str(n))

    def read(self, c, i):
        stages = c.describe_secret(SecretId=f"reads-{i}")["VersionIdsToStages"]
        labels = [label for labels in stages.values() for label in labels]
        if labels.count("AWSCURRENT") != 1 or labels.count("AWSPREVIOUS") > 1:
            return None, f"secret {i} stages {stages}"
        return int(c.get_secret_value(SecretId=f"reads-{i}")["SecretString"]), None


class EventsCase(Case):
    """PutTargets of two targets; ListTargetsByRule sees both inputs of one
    request."""
    service = "events"

    def prepare(self, c, i):
        c.put_rule(Name=f"reads-{i}", EventPattern='{"source":["reads"]}')

    def write(self, c, i, n):
        c.put_targets(Rule=f"reads-{i}", Targets=[{"Id": k, "Arn": TARGET, "Input": str(n)} for k in ("a", "b")])

    def read(self, c, i):
        c.describe_rule(Name=f"reads-{i}")
        inputs = {t["Id"]: int(t["Input"]) for t in c.list_targets_by_rule(Rule=f"reads-{i}").get("Targets", [])}
        if inputs.get("a") != inputs.get("b"):
            return None, f"rule {i} targets {inputs}"
        return inputs.get("a", 0), None


class LambdaCase(Case):
    """TagResource of two tags; ListTags and GetFunction see both of one
    request."""
    service = "lambda"

    def setup(self, c):
        self.arns = {}

    def prepare(self, c, i):
        self.arns[i] = c.create_function(FunctionName=f"reads-{i}", Role=ROLE, Runtime="python3.12",
                                         Handler="app.handler", Code={"ZipFile": b"PK\x03\x04 reads"})["FunctionArn"]

    def write(self, c, i, n):
        c.tag_resource(Resource=self.arns[i], Tags={"a": str(n), "b": str(n)})

    def read(self, c, i):
        tags = {k: int(v) for k, v in c.list_tags(Resource=self.arns[i]).get("Tags", {}).items()}
        whole = {k: int(v) for k, v in c.get_function(FunctionName=f"reads-{i}").get("Tags", {}).items()}
        if tags.get("a") != tags.get("b") or whole.get("a") != whole.get("b"):
            return None, f"function {i} tags {tags} then {whole}"
        return min(tags.get("a", 0), whole.get("a", 0)), None


class SqsCase(Case):
    """SendMessageBatch of two messages; GetQueueAttributes counts both of
    every batch, or neither."""
    service = "sqs"

    def setup(self, c):
        self.urls = {}

    def prepare(self, c, i):
        self.urls[i] = c.create_queue(QueueName=f"reads-{i}")["QueueUrl"]

    def write(self, c, i, n):
        c.send_message_batch(QueueUrl=self.urls[i], Entries=[{"Id": k, "MessageBody": f"{n}{k}"} for k in "ab"])

    def read(self, c, i):
        count = int(c.get_queue_attributes(QueueUrl=self.urls[i], AttributeNames=["ApproximateNumberOfMessages"])
                    ["Attributes"]["ApproximateNumberOfMessages"])
        if count % 2:
            return None, f"queue {i} counts {count} messages"
        return count // 2, None


CASES = [KinesisCase, KmsCase, SecretsManagerCase, EventsCase, LambdaCase, SqsCase]


class ServiceReadsBesideWritersTest(BothStores, unittest.TestCase):
    def check_case(self, server, case):
        admin = server.client(case.service)
        case.setup(admin)
        for i in range(WRITERS):
            case.prepare(admin, i)

        lock = threading.Lock()
        acknowledged = [0] * WRITERS
        stop = threading.Event()
        problems = []
        reads = [0]

        def writer(i):
            client = server.client(case.service)
            try:
                for n in range(1, WRITES + 1):
                    case.write(client, i, n)
                    with lock:
                        acknowledged[i] = n
            except Exception as e:  # noqa: BLE001 - reported by the main thread
                problems.append(f"writer {i}: {e!r}")

        def reader(first):
            client = server.client(case.service)
            i = first
            try:
                while not stop.is_set():
                    with lock:
                        before = acknowledged[i]
                    seen, problem = case.read(client, i)
                    if problem:
                        problems.append(problem)
                    elif seen < before:
                        problems.append(f"writer {i}: read {seen} after {before} was answered")
                    with lock:
                        reads[0] += 1
                    i = (i + 5) % WRITERS
            except Exception as e:  # noqa: BLE001 - reported by the main thread
                problems.append(f"reader: {e!r}")

        run_beside([threading.Thread(target=reader, args=(r,)) for r in range(4)],
                   [threading.Thread(target=writer, args=(i,)) for i in range(WRITERS)], stop)
        self.assertEqual(problems, [])
        self.assertEqual(acknowledged, [WRITES] * WRITERS)
        self.assertGreater(reads[0], 0)
        # Once the writers are done, every read sees every last write.
        for i in range(WRITERS):
            seen, problem = case.read(admin, i)
            self.assertIsNone(problem)
            self.assertEqual(seen, WRITES)

    def check_mode(self, server):
        for case in CASES:
            with self.subTest(service=case.service):
                self.check_case(server, case())


if __name__ == "__main__":
    unittest.main()
