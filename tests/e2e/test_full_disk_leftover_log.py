"""A start on a disk that a log left by an earlier run filled serves reads
and deletes.

The image is made as an earlier build left it: velk killed while an outside
reader held `sqs.db`, its reserve given back (the file keeps only its size),
and the log grown by rewrites until the disk had no byte left, its last
commits adding pages the database file does not have yet, so that copying
it needs room the disk lacks. Every database's shared-memory index is still
there, as a kill leaves them. The start must copy that log first (with the
room the idle indexes give back), then serve receives, deletes and a purge,
and take writes again once the room is back.

When the disk cannot take the copy even so (the log's room was taken by
another process's writes), the start serves reads, a write is answered with
the full-disk error (no reader holds that log any more, so none is named),
and once room is made outside the log is copied and receives and deletes
are served, with no restart. A 32 MiB ext4 disk of 1 KiB blocks; needs
root and a loop device, skipped without."""
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

import botocore.exceptions

from harness import LoopExt4Case, can_make_ext4
from test_full_disk_comeback import refused_for_room

# An outside process holding a snapshot of the database until its input
# closes; it says "held" once it holds it.
READER = r"""
import sqlite3, sys
c = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True, isolation_level=None, timeout=30)
c.execute("BEGIN")
c.execute("SELECT count(*) FROM sqlite_master").fetchone()
print("held", flush=True)
sys.stdin.read()
"""

# An outside writer: rows of its own first (copied into the database file
# when told "copy"), then (once the reader holds)
# commits that rewrite them and add a page or two each, until the disk is
# full, then single small rows until not even those fit. It says "full" and
# waits, its connection open, to be killed.
WRITER = r"""
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
c.execute("CREATE TABLE IF NOT EXISTS outside_rows (b BLOB)")
c.execute("BEGIN")
for _ in range(300):
    c.execute("INSERT INTO outside_rows VALUES (randomblob(3000))")
c.execute("COMMIT")
if sys.stdin.readline().strip() == "copy":
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
print("ready", flush=True)
sys.stdin.readline()
def until_full(statements):
    while True:
        try:
            c.execute("BEGIN")
            for s in statements:
                c.execute(s)
            c.execute("COMMIT")
        except sqlite3.OperationalError as e:
            if "full" not in str(e):
                raise
            if c.in_transaction:
                c.execute("ROLLBACK")
            return
until_full(["INSERT INTO outside_rows VALUES (randomblob(6000))",
            "UPDATE outside_rows SET b = randomblob(3000) WHERE rowid <= 300"])
until_full(["INSERT INTO outside_rows VALUES (randomblob(200))"])
print("full", flush=True)
sys.stdin.read()
"""


def pages_a_copy_adds(db):
    """How many pages the last commit in `db`'s log gives the database
    beyond what its file holds."""
    with open(db + "-wal", "rb") as f:
        header = f.read(32)
        page_bytes, salt = struct.unpack(">I", header[8:12])[0], header[16:24]
        size = 0
        while True:
            frame = f.read(24)
            if len(frame) < 24 or frame[8:16] != salt:
                break
            commit = struct.unpack(">I", frame[4:8])[0]
            if len(f.read(page_bytes)) < page_bytes:
                break
            if commit:
                size = commit
    return size - os.path.getsize(db) // page_bytes


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and a loop device")
class ALogThatFilledTheDisk(LoopExt4Case):
    DISK_MIB = 32
    BLOCK = 1024

    def start(self):
        s = self.server(start=False)
        s.args += ["--disk-reserve", "32"]
        return s.start()

    def outside(self, script, db):
        p = subprocess.Popen([sys.executable, "-c", script, db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        def end():
            p.kill()
            p.wait()
            p.stdin.close()
            p.stdout.close()
        self.addCleanup(end)
        return p

    def said(self, process, word):
        line = process.stdout.readline().strip()
        self.assertEqual(line, word, f"the outside process ended: {process.poll()}")

    def give_the_reserve_back(self):
        """As a run that gave its reserve back leaves it: the file keeps
        only its size."""
        path = os.path.join(self.data, "velk.reserve")
        size = os.path.getsize(path)
        with open(path, "r+") as f:
            f.truncate(0)
            f.write(str(size).ljust(64))
        return size

    def sent_then_left(self, kill):
        """A queue of 200 messages of 8 KB, and the server gone (killed, or
        stopped), its reserve given back; the queue's URL and the
        reserve's size."""
        server = self.start()
        sqs = server.client("sqs")
        url = sqs.create_queue(QueueName="left")["QueueUrl"]
        for i in range(0, 200, 10):
            sqs.send_message_batch(QueueUrl=url, Entries=[
                {"Id": str(j), "MessageBody": f"{i + j}:" + "m" * 8000} for j in range(10)])
        if kill:
            server.stop(signal.SIGKILL)
        else:
            self.assertEqual(server.stop(), 0, server.output()[-3000:])
        return url, self.give_the_reserve_back()

    def fill_through_a_held_log(self, copy_first):
        """The outside writer grows `sqs.db`'s log while the outside reader
        holds it, until the disk is full; both are killed. `copy_first`:
        the writer's own rows are copied into the file before the reader
        comes, so that only its last commits add pages. The log's size and
        the pages its copy adds."""
        db = os.path.join(self.data, "sqs.db")
        writer = self.outside(WRITER, db)
        writer.stdin.write("copy\n" if copy_first else "keep\n")
        writer.stdin.flush()
        self.said(writer, "ready")
        reader = self.outside(READER, db)
        self.said(reader, "held")
        writer.stdin.write("go\n")
        writer.stdin.flush()
        self.said(writer, "full")
        writer.kill()
        writer.wait()
        reader.kill()
        reader.wait()
        return os.path.getsize(db + "-wal"), pages_a_copy_adds(db)

    def write_file(self, name, size):
        path = os.path.join(self.mount_point, name)
        with open(path, "wb") as f:
            f.write(b"x" * size)
            os.fsync(f.fileno())
        return path

    def test_a_start_copies_it_and_serves_reads_and_deletes(self):
        url, reserve = self.sent_then_left(kill=True)
        db = os.path.join(self.data, "sqs.db")
        log, grows = self.fill_through_a_held_log(copy_first=True)
        free = self.disk.free()
        self.assertGreater(grows * 4096, free, "the log's copy fits: the image does not test what it should")
        self.assertLess(free, 64 << 10)
        indexes = [f for f in os.listdir(self.data) if f.endswith(".db-shm")]
        self.assertGreater(len(indexes), 5, indexes)

        server = self.start()
        out = server.output()
        self.assertEqual(out.count("emptied the idle shared-memory indexes"), 1, out[-3000:])
        self.assertLessEqual(os.path.getsize(db + "-wal"), 1 << 20)
        sqs = server.client("sqs")
        attributes = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["ApproximateNumberOfMessages"])
        self.assertEqual(attributes["Attributes"]["ApproximateNumberOfMessages"], "200")
        got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=0)["Messages"]
        self.assertEqual(len(got), 10)
        sqs.delete_message_batch(QueueUrl=url, Entries=[
            {"Id": str(i), "ReceiptHandle": m["ReceiptHandle"]} for i, m in enumerate(got)])
        sqs.purge_queue(QueueUrl=url)
        # The copied log's room comes back to the reserve and to data: a
        # send is taken once it has (polled for).
        self.until_taken(lambda: sqs.send_message(QueueUrl=url, MessageBody="after"))
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        server = self.start()
        got = server.client("sqs").receive_message(QueueUrl=url, VisibilityTimeout=0)["Messages"]
        self.assertEqual([m["Body"] for m in got], ["after"])
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        print(f"\nreserve of {reserve >> 10} KiB given back; a log of {log >> 10} KiB whose copy adds {grows} "
              f"pages, {free >> 10} KiB free: the start served")

    def test_a_log_the_disk_cannot_take_yet_is_answered_as_a_full_disk(self):
        # Stopped cleanly: no idle index is left to empty. What the outside
        # writer's log then takes the room of is what a user frees outside.
        url, _ = self.sent_then_left(kill=False)
        db = os.path.join(self.data, "sqs.db")
        for_openings = self.write_file("for-openings", 600 << 10)
        made_outside = self.write_file("made-outside", 4 << 20)
        log, grows = self.fill_through_a_held_log(copy_first=False)
        os.remove(for_openings)
        self.assertGreater(grows * 4096, self.disk.free() + (256 << 10), "the image does not test what it should")

        server = self.start()
        sqs = server.client("sqs")
        attributes = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["ApproximateNumberOfMessages"])
        self.assertEqual(attributes["Attributes"]["ApproximateNumberOfMessages"], "200")
        with self.assertRaises(botocore.exceptions.ClientError) as refused:
            sqs.receive_message(QueueUrl=url, VisibilityTimeout=0)
        self.assertTrue(refused_for_room("sqs", refused.exception), refused.exception.response)
        self.assertNotIn("reader", refused.exception.response["Error"]["Message"])
        # The way out: room made outside the server. The log is copied then,
        # with no restart, and receives and deletes are served.
        os.remove(made_outside)
        got = self.until_taken(lambda: sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10,
                                                           VisibilityTimeout=0))["Messages"]
        sqs.delete_message_batch(QueueUrl=url, Entries=[
            {"Id": str(i), "ReceiptHandle": m["ReceiptHandle"]} for i, m in enumerate(got)])
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        print(f"\na log of {log >> 10} KiB whose copy adds {grows} pages: reads served, writes refused for room "
              f"until room was made outside")

    def until_taken(self, call):
        """Polls `call()` until it is answered; its answer."""
        began = time.monotonic()
        while True:
            try:
                return call()
            except botocore.exceptions.ClientError as e:
                self.assertLess(time.monotonic() - began, 60, e.response)
            time.sleep(0.05)

if __name__ == "__main__":
    unittest.main()
