"""A start on a disk that a log left by an earlier run filled serves reads
and deletes.

The image is made as an earlier build left it: velk killed while an outside
reader held `sqs.db`, its reserve given back (the file keeps only its size),
and the log grown by rewrites until the disk had no byte left, its last
commits adding pages the database file does not have yet, so that copying
it needs room the disk lacks. Every database's shared-memory index is still
there, as a kill leaves them. The start must copy that log first (with the
room the idle indexes give back), then serve receives, deletes and a purge,
and take writes again once the room is back. A 32 MiB ext4 disk of 1 KiB
blocks; needs root and a loop device, skipped without."""
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

import botocore.exceptions

from harness import LoopExt4Case, can_make_ext4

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

# An outside writer: rows of its own first, copied into the database file,
# then (once the reader holds)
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

    def test_a_start_copies_it_and_serves_reads_and_deletes(self):
        server = self.start()
        sqs = server.client("sqs")
        url = sqs.create_queue(QueueName="left")["QueueUrl"]
        for i in range(0, 200, 10):
            sqs.send_message_batch(QueueUrl=url, Entries=[
                {"Id": str(j), "MessageBody": f"{i + j}:" + "m" * 8000} for j in range(10)])
        server.stop()
        reserve = self.give_the_reserve_back()
        filler = os.path.join(self.mount_point, "filler")
        with open(filler, "wb") as f: f.write(b"x" * (600 << 10))


        db = os.path.join(self.data, "sqs.db")
        writer = self.outside(WRITER, db)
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
        log = os.path.getsize(db + "-wal")
        grows = pages_a_copy_adds(db)
        free = self.disk.free()
        self.assertGreater(grows * 4096, free, "the log's copy fits: the image does not test what it should")
        print("grows pages", grows)
        indexes = [f for f in os.listdir(self.data) if f.endswith(".db-shm")]
        os.remove(filler); print("free after filler removal", self.disk.free() >> 10)

        server = self.start()
        out = server.output(); print(out[-2000:]); print("wal", os.path.getsize(db + "-wal"), "free", self.disk.free())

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
        began = time.monotonic()
        while True:
            try:
                sqs.send_message(QueueUrl=url, MessageBody="after")
                break
            except botocore.exceptions.ClientError as e:
                self.assertLess(time.monotonic() - began, 60, e.response)
            time.sleep(0.05)
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        server = self.start()
        got = server.client("sqs").receive_message(QueueUrl=url, VisibilityTimeout=0)["Messages"]
        self.assertEqual([m["Body"] for m in got], ["after"])
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        print(f"\nreserve of {reserve >> 10} KiB given back; a log of {log >> 10} KiB whose copy adds {grows} "
              f"pages, {free >> 10} KiB free: the start served")


if __name__ == "__main__":
    unittest.main()
