"""A store an earlier build filled, its large messages' bodies kept in their
own message rows, on a full disk: this build starts on it and drains it.

The earlier store is a queue of large messages sent until the disk leaves
less room than a send needs (about 3 MiB on these 32 MiB disks), with the
tables of a build that kept every body in its message row and counted no
messages. With $VELK_EARLIER_SERVER naming such a build's binary, that
binary makes it through its own sends until one is refused; otherwise it is
written with sqlite3: this build makes the data directory and the queue,
then its tables are taken back to that earlier form and the messages
inserted as that build stored them.

Then this build starts on the full disk (which needs writes: its schema's
newer tables and the queue's message count), and the receives,
visibility changes and deletes of test_full_disk_receives drain the queue,
every body as sent; a send is taken after it. With the smallest reserve
(1 MiB), where the log cannot hold ten such messages written whole, ten of
them in flight since the earlier build and receives of ten still drain it."""
import hashlib
import os
import sqlite3
import time
import unittest
import uuid

import botocore.exceptions

from harness import ACCOUNT, LoopExt4Case, Server, SmallDiskTestCase, can_make_ext4
from test_full_disk_receives import Drains, refusal_of

EARLIER_SERVER = os.environ.get("VELK_EARLIER_SERVER")

# What the earlier build's tables lack of this build's: the rows of large
# bodies and the messages' counts (each with its triggers).
TO_EARLIER_TABLES = """
DROP TRIGGER messages_drop_body;
DROP TABLE message_bodies;
ALTER TABLE messages DROP COLUMN body_id;
DROP TRIGGER messages_count_insert;
DROP TRIGGER messages_count_delete;
DROP TRIGGER queues_count_delete;
DROP TABLE queue_counts;
DELETE FROM _velk_migrations WHERE version > 4;
"""

class EarlierStore:
    """A mixin of a disk's test case: `earlier_store` fills the disk with an
    earlier build's store, with a space reserve of RESERVE_MIB (None: the
    server's default), and says what it holds."""
    BODY_BYTES = 256_000
    RESERVE_MIB = None
    # The room a send of the earlier build found refused: its margin (for
    # the default reserve of these disks) and a message beside it.
    FULL_BELOW = 3 << 20

    def store_dir(self):
        return self.data

    def free(self):
        st = os.statvfs(self.store_dir())
        return st.f_bavail * st.f_frsize

    def maker(self):
        reserve = ["--disk-reserve", self.RESERVE_MIB] if self.RESERVE_MIB else []
        return Server(*reserve, ephemeral=False, data_dir=self.store_dir(), env={"VELK_CFN_SPEC": "offline"})

    def sent_by_earlier_server(self, body, in_flight):
        server = self.maker()
        server.args[0] = EARLIER_SERVER
        try:
            server.start()
            sqs = server.client("sqs")
            url = sqs.create_queue(QueueName="big")["QueueUrl"]
            sent = 0
            while True:
                try:
                    sqs.send_message(QueueUrl=url, MessageBody=body)
                except botocore.exceptions.ClientError as e:
                    self.assertIsNone(refusal_of("sqs", e))
                    break
                sent += 1
                self.assertLess(sent, 1000, "the disk never filled")
            handles = []
            while len(handles) < in_flight:
                got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=min(5, in_flight - len(handles)),
                                          VisibilityTimeout=600)["Messages"]
                handles += [m["ReceiptHandle"] for m in got]
            return sent, handles
        finally:
            self.assertEqual(server.stop(), 0)
            server.tmp.cleanup()

    def written_as_earlier_build(self, body, in_flight):
        server = self.maker()
        try:
            server.start()
            server.client("sqs").create_queue(QueueName="big")
        finally:
            self.assertEqual(server.stop(), 0)
            server.tmp.cleanup()
        db = sqlite3.connect(os.path.join(self.store_dir(), "sqs.db"), isolation_level=None)
        try:
            db.executescript(TO_EARLIER_TABLES)
            (queue_id,) = db.execute("SELECT id FROM queues WHERE name = 'big'").fetchone()
            md5 = hashlib.md5(body.encode()).hexdigest()
            sent, handles = 0, []
            while self.free() >= self.FULL_BELOW:
                now = int(time.time() * 1000)
                seq = db.execute("INSERT INTO messages (queue_id, message_id, body, md5, attrs, sent_at, visible_at, "
                                 "sender_id) VALUES (?, ?, ?, ?, '{}', ?, ?, ?)",
                                 (queue_id, str(uuid.uuid4()), body, md5, now, now, ACCOUNT)).lastrowid
                if len(handles) < in_flight:
                    # Received by the earlier build, as its receive left it.
                    handles.append(uuid.uuid4().hex + uuid.uuid4().hex)
                    db.execute("UPDATE messages SET receipt_handle = ?, visible_at = ?, receive_count = 1, "
                               "first_received_at = ? WHERE seq = ?", (handles[-1], now + 600_000, now, seq))
                    db.execute("INSERT INTO receipts (handle, queue_id, seq) VALUES (?, ?, ?)",
                               (handles[-1], queue_id, seq))
                # Each message in the file before the free space is read
                # again, as the earlier build's logs were copied.
                db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
                sent += 1
                self.assertLess(sent, 1000, "the disk never filled")
            return sent, handles
        finally:
            db.close()

    def earlier_store(self, body, in_flight=0):
        """The disk filled with `body`s by the earlier build, `in_flight` of
        them received by it; returns this build's server on it, started, the
        queue's URL, how many were sent and the handles of those received."""
        make = self.sent_by_earlier_server if EARLIER_SERVER else self.written_as_earlier_build
        sent, handles = make(body, in_flight)
        self.assertGreaterEqual(sent, 30, "too few messages to receive ten at a time")
        with sqlite3.connect(f"file:{os.path.join(self.store_dir(), 'sqs.db')}?mode=ro", uri=True) as db:
            tables = {name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            in_rows = db.execute("SELECT COUNT(*) FROM messages WHERE length(body) = ?", (len(body),)).fetchone()[0]
        db.close()
        self.assertNotIn("message_bodies", tables, "the store is not of a build that kept bodies in their rows")
        self.assertEqual(in_rows, sent)
        # The build before this one failed here: its start refused the
        # writes of the tables the earlier build lacked.
        server = self.start_server()
        sqs = server.client("sqs")
        url = sqs.get_queue_url(QueueName="big")["QueueUrl"]
        attributes = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["ApproximateNumberOfMessages"])
        self.assertEqual(attributes["Attributes"]["ApproximateNumberOfMessages"], str(sent - len(handles)))
        return server, url, sent, handles


class EarlierStoreOnAFullDisk(EarlierStore, Drains):
    def test_a_full_disk_of_messages_stored_in_their_rows_starts_and_drains(self):
        body = "e" * self.BODY_BYTES
        server, url, sent, _ = self.earlier_store(body)
        self.drain(server.client("sqs"), url, sent, body)


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and loop devices")
class OnExt4OfKibBlocks(EarlierStoreOnAFullDisk, LoopExt4Case):
    BLOCK = 1024

    def start_server(self):
        return self.server()


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and loop devices")
class OnExt4Of4KibBlocks(EarlierStoreOnAFullDisk, LoopExt4Case):
    BLOCK = 4096
    BODY_BYTES = 200_000

    def start_server(self):
        return self.server()


class OnTmpfs(EarlierStoreOnAFullDisk, SmallDiskTestCase):
    DISK_SIZE = "32m"

    def store_dir(self):
        return self.data_dir

    def start_server(self):
        return self.start()


class OnTmpfsWithTheSmallestReserve(EarlierStore, SmallDiskTestCase):
    """A reserve of 1 MiB holds the log of one message an earlier build
    stored whole in its row, written whole again by this build's first write
    to it, but not of ten: a receive of ten returns fewer there, at least
    one, a ChangeMessageVisibilityBatch of ten messages the earlier build
    received changes them all, and the queue drains ten at a time."""
    DISK_SIZE = "32m"
    RESERVE_MIB = "1"
    FULL_BELOW = 3 << 19

    def store_dir(self):
        return self.data_dir

    def start_server(self):
        return self.start()

    def test_receives_and_visibility_changes_of_ten_drain_it(self):
        body = "e" * self.BODY_BYTES
        server, url, sent, handles = self.earlier_store(body, in_flight=10)
        sqs = server.client("sqs")
        left = sent - len(handles)
        # While the disk is at its fullest: a receive of ten, each of which
        # this build's first write to writes whole, ten of which the log
        # cannot hold at once; then the visibility of the ten the earlier
        # build received, the same.
        got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=600)["Messages"]
        self.assertTrue(1 <= len(got) <= 10, len(got))
        self.assertTrue(all(m["Body"] == body for m in got))
        changed = sqs.change_message_visibility_batch(QueueUrl=url, Entries=[
            {"Id": str(i), "ReceiptHandle": h, "VisibilityTimeout": 900} for i, h in enumerate(handles)])
        self.assertEqual((len(changed.get("Successful", [])), changed.get("Failed", [])), (10, []))
        for batch in (handles, [m["ReceiptHandle"] for m in got]):
            deleted = sqs.delete_message_batch(
                QueueUrl=url, Entries=[{"Id": str(n), "ReceiptHandle": h} for n, h in enumerate(batch)])
            self.assertEqual((len(deleted.get("Successful", [])), deleted.get("Failed", [])), (len(batch), []))
        left -= len(got)
        while left:
            got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=600)["Messages"]
            self.assertTrue(1 <= len(got) <= min(10, left), len(got))
            self.assertTrue(all(m["Body"] == body for m in got))
            changed = sqs.change_message_visibility_batch(QueueUrl=url, Entries=[
                {"Id": str(i), "ReceiptHandle": m["ReceiptHandle"], "VisibilityTimeout": 900}
                for i, m in enumerate(got)])
            self.assertEqual(changed.get("Failed", []), [])
            deleted = sqs.delete_message_batch(
                QueueUrl=url, Entries=[{"Id": str(n), "ReceiptHandle": m["ReceiptHandle"]} for n, m in enumerate(got)])
            self.assertEqual(deleted.get("Failed", []), [])
            left -= len(got)
        self.assertEqual(sqs.get_queue_attributes(
            QueueUrl=url, AttributeNames=["ApproximateNumberOfMessages"])["Attributes"]["ApproximateNumberOfMessages"],
            "0")
        sqs.send_message(QueueUrl=url, MessageBody="after")
        self.assertEqual(sqs.receive_message(QueueUrl=url)["Messages"][0]["Body"], "after")

    def test_a_visibility_change_one_entry_at_a_time_fails_only_the_entries_that_fail(self):
        body = "e" * self.BODY_BYTES
        server, url, _, handles = self.earlier_store(body, in_flight=10)
        sqs = server.client("sqs")
        # Eight entries of messages the earlier build received, each written
        # whole by this first change: more than the log holds at once, so
        # the batch is changed one entry a transaction. Between them a handle
        # that is none, and last a visibility out of range.
        entries = [{"Id": f"ok{i}", "ReceiptHandle": h, "VisibilityTimeout": 900} for i, h in enumerate(handles[:8])]
        entries.insert(1, {"Id": "none", "ReceiptHandle": "not-a-handle", "VisibilityTimeout": 900})
        entries.append({"Id": "range", "ReceiptHandle": handles[8], "VisibilityTimeout": 43201})
        before = int(time.time() * 1000)
        changed = sqs.change_message_visibility_batch(QueueUrl=url, Entries=entries)
        after = int(time.time() * 1000)
        self.assertEqual(sorted(e["Id"] for e in changed.get("Successful", [])), [f"ok{i}" for i in range(8)])
        self.assertEqual(sorted(changed.get("Failed", []), key=lambda e: e["Id"]), [
            {"Id": "none", "SenderFault": True, "Code": "ReceiptHandleIsInvalid",
             "Message": 'The input receipt handle "not-a-handle" is not a valid receipt handle.'},
            {"Id": "range", "SenderFault": True, "Code": "InvalidParameterValue",
             "Message": "Visibility timeout invalid"},
        ])
        self.assertEqual(server.stop(), 0)
        db = sqlite3.connect(f"file:{os.path.join(self.store_dir(), 'sqs.db')}?mode=ro", uri=True)
        try:
            visible_at = dict(db.execute(
                "SELECT r.handle, m.visible_at FROM receipts r JOIN messages m ON m.seq = r.seq").fetchall())
        finally:
            db.close()
        for h in handles[:8]:
            self.assertTrue(before + 900_000 <= visible_at[h] <= after + 900_000, (visible_at[h], before, after))
        # As the earlier build's receive left them: 600 s from then.
        for h in handles[8:]:
            self.assertLessEqual(visible_at[h], before + 600_000)

if __name__ == "__main__":
    unittest.main()
