"""A reader of another process that held an old snapshot of a database on a
tight disk, until the writes that add data were refused, keeps nothing
refused once it ends: the log it held is copied and cut by the server's own
timer, with no delete and no restart, and every acknowledged message is
there after a restart.

A 64 MiB ext4 disk with `--disk-reserve 32`, filled beside velk until about
20 MB are free; a Python sqlite3 connection (read-only) holds `BEGIN;
SELECT ...` on sqs.db while two clients send 4 KB messages. Needs root and
a loop device; skipped without."""
import os
import sqlite3
import threading
import time
import unittest

import botocore.exceptions

from harness import LoopExt4Case, can_make_ext4, start_in_threads
from test_full_disk_comeback import refused_for_room
from test_full_disk_reads import fill_outside

BODY = "m" * 4096
# The longest a write may stay refused after the reader ended: the timer's
# rounds come every half second; this is for a busy machine.
COMEBACK_S = 60


def refused(error):
    """Refused for room, or for the log the reader holds."""
    message = error.response["Error"]["Message"]
    return refused_for_room("sqs", error) or (
        error.response["ResponseMetadata"]["HTTPStatusCode"] == 500
        and "a reader of another process holds an old snapshot" in message and "sqs.db" in message)


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and a loop device")
class AnOutsideReaderEnds(LoopExt4Case):
    DISK_MIB = 64

    def start(self):
        s = self.server(start=False)
        s.args += ["--disk-reserve", "32"]
        return s.start()

    def fill_leaving(self, free):
        path = os.path.join(self.mount_point, "outside")
        fill_outside(path)
        os.truncate(path, max(os.path.getsize(path) - free, 0))
        with open(path, "rb") as f:
            os.fsync(f.fileno())

    def send_until_refused(self, server, url, acked, lock, limit=8000):
        sqs = server.client("sqs")
        for _ in range(limit):
            try:
                sqs.send_message(QueueUrl=url, MessageBody=BODY)
            except botocore.exceptions.ClientError as e:
                self.assertTrue(refused(e), e.response)
                return
            with lock:
                acked[0] += 1
        self.fail(f"{limit} sends taken while the reader held its snapshot")

    def hold_until_refused(self):
        """A server, and a reader holding sqs.db while two clients send until
        refused; the server, the reader (in its transaction), the sends taken
        and the log's size then."""
        server = self.start()
        sqs = server.client("sqs")
        self.url = sqs.create_queue(QueueName="held")["QueueUrl"]
        sqs.send_message(QueueUrl=self.url, MessageBody="first")
        acked = [1]
        lock = threading.Lock()
        self.fill_leaving(18 << 20)
        self.path = os.path.join(self.data, "sqs.db")
        reader = sqlite3.connect(f"file:{self.path}?mode=ro", uri=True, isolation_level=None, timeout=30)
        self.addCleanup(reader.close)
        reader.execute("BEGIN")
        self.assertEqual(reader.execute("SELECT count(*) FROM queues").fetchone()[0], 1)
        start_in_threads(self.send_until_refused, [(server, self.url, acked, lock)] * 2)()
        return server, reader, acked, os.path.getsize(self.path + "-wal")

    def assert_all_there_after_a_restart(self, server, acked):
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        server = self.start()
        sqs = server.client("sqs")
        got = sqs.get_queue_attributes(
            QueueUrl=self.url, AttributeNames=["ApproximateNumberOfMessages", "ApproximateNumberOfMessagesNotVisible"])
        self.assertEqual(int(got["Attributes"]["ApproximateNumberOfMessages"])
                         + int(got["Attributes"]["ApproximateNumberOfMessagesNotVisible"]), acked)
        # The start holds back none of the room that log took: writes work.
        sqs.send_message(QueueUrl=self.url, MessageBody=BODY)
        self.assertEqual(server.stop(), 0, server.output()[-3000:])

    def test_writes_come_back_once_the_reader_ends(self):
        server, reader, acked, wal = self.hold_until_refused()
        during = acked[0]
        reader.execute("COMMIT")
        reader.close()
        # No delete, no restart: the next write that is taken, polled for.
        sqs = server.client("sqs")
        deadline = time.monotonic() + COMEBACK_S
        while True:
            try:
                sqs.send_message(QueueUrl=self.url, MessageBody=BODY)
                acked[0] += 1
                break
            except botocore.exceptions.ClientError as e:
                self.assertTrue(refused(e), e.response)
            self.assertLess(time.monotonic(), deadline,
                            f"still refused {COMEBACK_S} s after the reader ended ({during} sends taken while it "
                            f"held, the log at {wal} bytes, now {os.path.getsize(self.path + '-wal')}):\n"
                            f"{server.output()[-3000:]}")
            time.sleep(0.1)
        print(f"\n{during} sends taken while the reader held, the log at {wal} bytes, "
              f"{os.path.getsize(self.path + '-wal')} once it ended")
        # The log the reader held does not stay: it was cut.
        self.assertLess(os.path.getsize(self.path + "-wal"), wal)
        self.assert_all_there_after_a_restart(server, acked[0])

    def test_calls_are_answered_while_the_reader_holds(self):
        """Every refusal has the logs copied and cut beside it; with the
        reader in the log that copy cannot end, and it holds off no call:
        receives and deletes are answered while two clients go on being
        refused, then writes come back once the reader ends."""
        server, reader, acked, _ = self.hold_until_refused()
        stop = threading.Event()
        lock = threading.Lock()

        def keep_sending():
            sqs = server.client("sqs")
            while not stop.is_set():
                try:
                    sqs.send_message(QueueUrl=self.url, MessageBody=BODY)
                    with lock:
                        acked[0] += 1
                except botocore.exceptions.ClientError as e:
                    self.assertTrue(refused(e), e.response)

        join_senders = start_in_threads(keep_sending, [()] * 2)
        try:
            sqs = server.client("sqs")
            deleted = 0
            for _ in range(30):
                got = sqs.receive_message(QueueUrl=self.url, MaxNumberOfMessages=1, VisibilityTimeout=0)
                for m in got.get("Messages", []):
                    sqs.delete_message(QueueUrl=self.url, ReceiptHandle=m["ReceiptHandle"])
                    deleted += 1
        finally:
            stop.set()
            join_senders()
        self.assertEqual(deleted, 30)
        reader.execute("COMMIT")
        reader.close()
        self.assert_all_there_after_a_restart(server, acked[0] - deleted)

    def test_a_start_after_the_reader_ends_takes_writes(self):
        """Stopped while the reader holds the log, which the stop cannot
        copy; the reader ends; the start copies and cuts it, and counts its
        room beyond the bound as room for data."""
        server, reader, acked, _ = self.hold_until_refused()
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        reader.execute("COMMIT")
        reader.close()
        server = self.start()
        server.client("sqs").send_message(QueueUrl=self.url, MessageBody=BODY)
        self.assert_all_there_after_a_restart(server, acked[0] + 1)


if __name__ == "__main__":
    unittest.main()
