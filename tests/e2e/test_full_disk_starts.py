"""Every start on a nearly full disk serves, or refuses with the full-disk
message; none dies of a signal.

A write that adds data after such a start works, or is refused with a log
line that names the free space, the margin and the room deletes must make.

A 16 MiB ext4 disk of 1 KiB blocks, on which a database's shared-memory
index, mapped by SQLite, gets blocks only where it is written unless velk
gives it them first: velk writes to SQS and S3, stops (cleanly, or by
kill -9, which leaves the logs and the shared-memory indexes behind), a file
beside it fills the disk until 0 to 128 KiB are free, in 8 KiB steps, and
velk starts again, receives and stops; the same on ext4 without extents.
Needs root and a loop device; skipped without."""
import fcntl
import os
import signal
import sqlite3
import struct
import subprocess
import tempfile
import unittest

import botocore.exceptions

from harness import LoopExt4Case, Server, can_make_ext4
from test_full_disk_comeback import refused_for_room
from test_full_disk_reads import fill_outside

STEPS = range(0, (128 << 10) + 1, 8 << 10)


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and a loop device")
class StartsOnANearlyFullDisk(LoopExt4Case):
    DISK_MIB = 16
    BLOCK = 1024

    def setUp(self):
        super().setUp()
        self.outside = os.path.join(self.mount_point, "outside")
        self.refusals = []

    RESERVE = ()  # the options a start is given

    def start(self):
        """A server started on the data directory, or one that exited."""
        s = self.server(start=False)
        s.args += list(self.RESERVE)
        try:
            s.start()
        except RuntimeError:
            pass
        return s

    def work(self, server):
        sqs = server.client("sqs")
        url = sqs.create_queue(QueueName="q")["QueueUrl"]
        sqs.send_message(QueueUrl=url, MessageBody="m" * 512)
        sqs.receive_message(QueueUrl=url, VisibilityTimeout=0)
        s3 = server.client("s3")
        if not s3.list_buckets()["Buckets"]:
            s3.create_bucket(Bucket="bucket")
        s3.put_object(Bucket="bucket", Key="k", Body=b"o" * 4096)

    def fill_leaving(self, free):
        """Fills the disk with a file beside velk but for about `free` bytes."""
        fill_outside(self.outside)
        size = os.path.getsize(self.outside)
        os.truncate(self.outside, max(size - free, 0))
        with open(self.outside, "rb") as f:
            os.fsync(f.fileno())

    def assert_served_or_refused(self, server, why):
        """Started: a write that adds data works, or is refused with a log
        line that says why (the free space, the margin, the room deletes
        must make), and the server stops with 0. Exited: status 1 and its
        error line, the full-disk message."""
        if server.port is None:
            out = server.output()
            self.assertEqual(server.proc.returncode, 1, f"{why}:\n{out[-3000:]}")
            self.assertRegex(out, r"(?m)^error: \S+: storage error: database or disk is full", f"{why}:\n{out[-3000:]}")
            self.refusals.append(out)
            return False
        # A receive writes the index of the queues' database: served, on
        # any disk, and the server lives on.
        sqs = server.client("sqs")
        try:
            sqs.receive_message(QueueUrl=sqs.get_queue_url(QueueName="q")["QueueUrl"], VisibilityTimeout=0)
        except botocore.exceptions.EndpointConnectionError:
            self.fail(f"{why}: the server ended with {server.proc.wait()} at a receive:\n{server.output()[-3000:]}")
        try:
            server.client("sqs").create_queue(QueueName="new")
        except botocore.exceptions.ClientError as e:
            self.assertTrue(refused_for_room("sqs", e), e.response)
            server.wait_for_lines(r"has \d+ KiB free, .* \d+ KiB kept beside it.*: writes that add data fail until "
                                  r"deletes make \d+ KiB more room", timeout=10)
        status = server.stop()
        self.assertEqual(status, 0, f"{why}: the stop ended with {status}:\n{server.output()[-3000:]}")
        return True

    def sweep(self, stop, least_started=1):
        started = 0
        for free in STEPS:
            if os.path.exists(self.outside):
                os.remove(self.outside)
            before = self.start()
            self.assertIsNotNone(before.port, before.output()[-3000:])
            self.work(before)
            stop(before, free)
            why = f"{free >> 10} KiB left, {self.disk.free() >> 10} KiB free"
            after = self.start()
            started += self.assert_served_or_refused(after, why)
            after.close()
            before.close()
            self.servers.clear()
        print(f"\n{started} of {len(STEPS)} starts served, the others refused")
        # Refusing every start would pass the loop too: what a full disk
        # leaves room for still starts.
        self.assertGreaterEqual(started, least_started)

    def test_after_a_clean_stop(self):
        def stop(s, free):
            self.assertEqual(s.stop(), 0, s.output()[-3000:])
            self.fill_leaving(free)
        self.sweep(stop)

    def test_after_a_kill(self):
        def kill(s, free):
            s.proc.send_signal(signal.SIGKILL)
            s.proc.wait()
            for suffix in ("-wal", "-shm"):
                self.assertTrue(os.path.exists(os.path.join(self.data, "sqs.db" + suffix)), suffix)
            self.fill_leaving(free)
        self.sweep(kill)


class StartsWithoutExtents(StartsOnANearlyFullDisk):
    """ext4 without extents, as ext3 and ext2 (which the kernel mounts with
    the same driver), on a 32 MiB disk of 1 KiB blocks: no fallocate keeps
    a file's size there, so velk writes the holes of its shared-memory
    indexes itself, and a full disk is an error it answers, never SIGBUS."""
    DISK_MIB = 32
    FEATURES = "^extent,^64bit"


class StartsWithoutAReserve(StartsOnANearlyFullDisk):
    """Without a reserve to give back, a start that finds no room for the
    databases' shared-memory indexes (32 KiB each) is refused, saying which
    database and that the disk is full."""
    RESERVE = ("--disk-reserve", "0")

    def test_after_a_clean_stop(self):
        def stop(s, free):
            self.assertEqual(s.stop(), 0, s.output()[-3000:])
            self.fill_leaving(free)
        self.sweep(stop, least_started=0)
        refused = [s for s in self.refusals if "database or disk is full: " in s and ".db cannot be opened" in s]
        self.assertTrue(refused, self.refusals)

    test_after_a_kill = None


class AFileSystemThatCannotFillAhead(unittest.TestCase):
    """A data directory on a file system where a file can have holes that
    nothing fills ahead (no fallocate that keeps the size, no SEEK_HOLE to
    find them: ramfs) is refused at start, naming the file system, and
    leaves nothing behind."""

    def test_the_start_is_refused_naming_it(self):
        if not (hasattr(os, "geteuid") and os.geteuid() == 0):
            self.skipTest("needs root to mount a ramfs")
        mount_point = tempfile.mkdtemp(prefix="velk-ramfs-")
        self.addCleanup(os.rmdir, mount_point)
        done = subprocess.run(["mount", "-t", "ramfs", "ramfs", mount_point], capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest(f"cannot mount a ramfs: {done.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", mount_point], check=False)
        data = os.path.join(mount_point, "data")
        s = Server(ephemeral=False, data_dir=data)
        self.addCleanup(s.close)
        with self.assertRaises(RuntimeError):
            s.start()
        self.assertEqual(s.proc.wait(), 1, s.output()[-3000:])
        self.assertRegex(s.output(), r"(?m)^error: .*data directory .* is on a file system \(ramfs\) that can "
                                     r"neither give a file its blocks ahead")
        # The directory the start made goes with it, the probe's file first.
        self.assertEqual(os.listdir(mount_point), [])


class AReaderBesideTheServer(unittest.TestCase):
    """Giving an index its blocks keeps SQLite's locks on it: a reader in
    another process (the sqlite3 shell, a test reading a database) that
    opens a database while velk runs would otherwise take itself for the
    index's first user and empty it under velk's mapping, which kills velk
    with SIGBUS at its next use of it. On any disk."""

    # SQLite's shared-memory locking: a shared lock on the byte after the
    # eight lock bytes that start at 120, held by every process that uses
    # the index, so that a later opener knows it is not the first.
    DMS = 128

    def index_lock_holder(self, shm):
        """The pid holding a lock on the index's DMS byte, or None."""
        fd = os.open(shm, os.O_RDONLY)
        try:
            probe = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, self.DMS, 1, 0)
            kind, _, _, _, pid = struct.unpack("hhqqi", fcntl.fcntl(fd, fcntl.F_GETLK, probe))
            return None if kind == fcntl.F_UNLCK else pid
        finally:
            # Closing our own descriptor drops only our own locks: none.
            os.close(fd)

    def test_velk_holds_its_index_and_serves_on_after_an_outside_reader(self):
        s = Server(ephemeral=False).start()
        try:
            sqs = s.client("sqs")
            url = sqs.create_queue(QueueName="read-beside")["QueueUrl"]
            sqs.send_message(QueueUrl=url, MessageBody="before")
            path = os.path.join(s.data_dir, "sqs.db")
            self.assertEqual(self.index_lock_holder(path + "-shm"), s.proc.pid)
            for _ in range(3):
                db = sqlite3.connect(path, timeout=30)
                try:
                    self.assertEqual(db.execute("SELECT count(*) FROM queues").fetchone()[0], 1)
                finally:
                    db.close()
                for i in range(20):
                    sqs.send_message(QueueUrl=url, MessageBody=f"after {i}")
            self.assertEqual(self.index_lock_holder(path + "-shm"), s.proc.pid)
            self.assertEqual(s.stop(), 0, s.output()[-3000:])
            s.start()
            got = s.client("sqs").get_queue_attributes(QueueUrl=url, AttributeNames=["ApproximateNumberOfMessages"])
            self.assertEqual(got["Attributes"]["ApproximateNumberOfMessages"], "61")
        finally:
            self.assertIn(s.stop(), (0, None), s.output()[-3000:])
            s.tmp.cleanup()

if __name__ == "__main__":
    unittest.main()
