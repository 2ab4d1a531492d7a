"""A store being emptied at 0 bytes free is gone, or empty, after any
restart: DeleteTable, DeleteStream, DeleteQueue and PurgeQueue mark it
first and empty it in pieces, and a start finishes what a kill cut.

Each case is run twice on a disk velk filled to 0 bytes free:
- killed (SIGKILL) at a moment drawn at random while its call is in flight;
  after the restart the store is either whole (the kill came before the
  mark: the call never answered) or gone (empty, for a purge), never part
  of it, and `integrity_check` is ok;
- cut at a point the test sets: the mark stored and part of the store
  deleted, as a kill between two pieces leaves it; the start finishes it.

VELK_KILL_SEED fixes the random moments (the seed is in every failure
message). The cases need root to mount a small tmpfs; without it they are
skipped."""
import os
import random
import signal
import sqlite3
import threading
import time

from test_full_disk_episodes import Disk
from test_full_disk_reads import fill_outside

ROWS = 1500


class EmptyingCutByAKill(Disk):
    DISK_SIZE = "48m"

    def setUp(self):
        super().setUp()
        self.seed = int(os.environ.get("VELK_KILL_SEED", random.randrange(1 << 30)))
        self.rng = random.Random(self.seed)
        self.server_now = None

    def start(self):
        self.server_now = self.server("--disk-reserve", "4")
        return self.server_now

    def with_room(self):
        """Stops the server, gives the disk its room back and starts it."""
        self.server_now.stop()
        outside = os.path.join(self.mount_point, "outside")
        if os.path.exists(outside):
            os.remove(outside)
        return self.start()

    def at_zero_free(self):
        """Stops the server, takes every free byte and starts it again."""
        self.server_now.stop()
        fill_outside(os.path.join(self.mount_point, "outside"))
        self.assertLess(self.free(), 4096)
        return self.start()

    def db(self, name):
        return sqlite3.connect(os.path.join(self.data, f"{name}.db"))

    def check_integrity(self, name):
        db = self.db(name)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)], name)
        finally:
            db.close()

    def kill_during(self, call):
        """Runs `call` on a thread and kills the server at a random moment
        of it; then starts the server again."""
        delay = self.rng.uniform(0, 0.04)
        answered = []

        def run():
            try:
                call()
                answered.append(True)
            except Exception:  # cut by the kill
                pass

        t = threading.Thread(target=run)
        t.start()
        time.sleep(delay)  # where the kill lands, not a wait for anything
        self.server_now.proc.send_signal(signal.SIGKILL)
        self.server_now.stop()
        t.join()
        return self.start(), bool(answered), f"seed {self.seed}, kill after {delay * 1000:.1f} ms"

    # ---- the stores ----

    def gone(self, listed, missing, look_up):
        """True when the store is not listed; then a look-up must not find
        it either."""
        if listed:
            return False
        with self.assertRaises(missing):
            look_up()
        return True

    def make_table(self, server):
        ddb = server.client("dynamodb")
        ddb.create_table(TableName="big", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                         BillingMode="PAY_PER_REQUEST")
        for start in range(0, ROWS, 25):
            ddb.batch_write_item(RequestItems={"big": [
                {"PutRequest": {"Item": {"pk": {"S": f"k{start + i}"}, "v": {"S": "v" * 900}}}} for i in range(25)]})

    def table_state(self, server):
        ddb = server.client("dynamodb")
        if self.gone("big" in ddb.list_tables()["TableNames"], ddb.exceptions.ResourceNotFoundException,
                     lambda: ddb.describe_table(TableName="big")):
            return None
        table = ddb.describe_table(TableName="big")["Table"]
        return table["TableStatus"], table["ItemCount"]

    def make_stream(self, server):
        kinesis = server.client("kinesis")
        kinesis.create_stream(StreamName="s", ShardCount=2)
        for _ in range(ROWS // 500):
            kinesis.put_records(StreamName="s", Records=[
                {"Data": os.urandom(1000), "PartitionKey": str(i)} for i in range(500)])

    def stream_state(self, server):
        kinesis = server.client("kinesis")
        if self.gone("s" in kinesis.list_streams()["StreamNames"], kinesis.exceptions.ResourceNotFoundException,
                     lambda: kinesis.describe_stream_summary(StreamName="s")):
            return None
        total = 0
        for shard in kinesis.list_shards(StreamName="s")["Shards"]:
            it = kinesis.get_shard_iterator(StreamName="s", ShardId=shard["ShardId"],
                                            ShardIteratorType="TRIM_HORIZON")["ShardIterator"]
            total += len(kinesis.get_records(ShardIterator=it)["Records"])
        return kinesis.describe_stream_summary(StreamName="s")["StreamDescriptionSummary"]["StreamStatus"], total

    def make_queue(self, server, name):
        sqs = server.client("sqs")
        url = sqs.create_queue(QueueName=name)["QueueUrl"]
        for start in range(0, ROWS, 10):
            sqs.send_message_batch(QueueUrl=url, Entries=[
                {"Id": str(i), "MessageBody": f"m{start + i}"} for i in range(10)])
        return url

    def queue_state(self, server, name):
        sqs = server.client("sqs")
        urls = [u for u in sqs.list_queues().get("QueueUrls", []) if u.rsplit("/", 1)[1] == name]
        if self.gone(urls, sqs.exceptions.QueueDoesNotExist, lambda: sqs.get_queue_url(QueueName=name)):
            return None
        a = sqs.get_queue_attributes(QueueUrl=urls[0], AttributeNames=["ApproximateNumberOfMessages"])
        return "ACTIVE", int(a["Attributes"]["ApproximateNumberOfMessages"])

    # ---- the cases ----

    def cases(self):
        """(name, database, make, state, empty, whole, call)."""
        return [
            ("DeleteTable", "dynamodb", self.make_table, self.table_state, None, ("ACTIVE", ROWS),
             lambda s: s.client("dynamodb").delete_table(TableName="big")),
            ("DeleteStream", "kinesis", self.make_stream, self.stream_state, None, ("ACTIVE", ROWS),
             lambda s: s.client("kinesis").delete_stream(StreamName="s")),
            ("DeleteQueue", "sqs", lambda s: self.make_queue(s, "deleted"), lambda s: self.queue_state(s, "deleted"),
             None, ("ACTIVE", ROWS),
             lambda s: s.client("sqs").delete_queue(QueueUrl=s.client("sqs").get_queue_url(
                 QueueName="deleted")["QueueUrl"])),
            ("PurgeQueue", "sqs", lambda s: self.make_queue(s, "purged"), lambda s: self.queue_state(s, "purged"),
             ("ACTIVE", 0), ("ACTIVE", ROWS),
             lambda s: s.client("sqs").purge_queue(QueueUrl=s.client("sqs").get_queue_url(
                 QueueName="purged")["QueueUrl"])),
        ]

    def test_a_kill_at_a_random_moment(self):
        self.start()
        for name, database, make, state, empty, whole, call in self.cases():
            with self.subTest(name):
                make(self.with_room())
                server = self.at_zero_free()
                server, answered, why = self.kill_during(lambda: call(self.server_now))
                got = state(server)
                if answered:
                    self.assertEqual(got, empty, why)
                else:
                    self.assertIn(got, (empty, whole), why)
                server.stop()
                self.check_integrity(database)

    def test_a_cut_between_two_pieces(self):
        self.start()
        for name, database, make, state, empty, whole, call in self.cases():
            with self.subTest(name):
                server = self.with_room()
                make(server)
                server.stop()
                # What a kill between two pieces leaves: the mark, and part
                # of the store deleted.
                db = self.db(database)
                with db:
                    if name == "DeleteTable":
                        db.execute("UPDATE tables SET deleting = 1")
                        db.execute("DELETE FROM items WHERE rowid % 2 = 0")
                    elif name == "DeleteStream":
                        db.execute("UPDATE streams SET deleting = 1")
                        db.execute("DELETE FROM records WHERE rowid % 2 = 0")
                    else:
                        queue = "deleted" if name == "DeleteQueue" else "purged"
                        (qid,) = db.execute("SELECT id FROM queues WHERE name = ?", (queue,)).fetchone()
                        if name == "DeleteQueue":
                            db.execute("UPDATE queues SET deleted = 1, name = name || '/cut' WHERE id = ?", (qid,))
                        else:
                            db.execute("UPDATE queues SET purged_through = (SELECT MAX(seq) FROM messages "
                                       "WHERE queue_id = ?1) WHERE id = ?1", (qid,))
                        db.execute("DELETE FROM messages WHERE queue_id = ? AND seq % 2 = 0", (qid,))
                db.close()
                server = self.at_zero_free()
                self.assertEqual(state(server), empty)
                server.stop()
                self.check_integrity(database)


if __name__ == "__main__":
    import unittest
    unittest.main()
