"""On xfs the disk keeps its margin, also while a reader of another process
holds a log, and every start on a nearly full disk serves or refuses with
the full-disk message.

xfs gives a file that a write grows more blocks past its end than the
write reaches (speculative preallocation, as many again as the file holds,
given back only once the file is closed): a database's log and file, which
velk keeps open, would take several MiB more of the disk than they hold,
and one write admitted with room to spare would take the free space past
the margin. velk gives its data directory on xfs an extent size hint of one
block, so that a write takes the blocks it reaches and no more.

A 300 MiB xfs disk (the smallest mkfs.xfs makes), `--disk-reserve 32` (a
32 MiB reserve, an 8 MiB margin), filled beside velk until 24 MiB are free;
the free space is watched from the first write on (the build before took it
48 KiB under the margin with the reader first, 1.8 MB under with the
database file grown by the logs' copies first). Needs root, mkfs.xfs (Debian's xfsprogs)
and a loop device; skipped without."""
import fcntl
import os
import signal
import sqlite3
import struct
import threading
import unittest

import botocore.exceptions

import test_full_disk_pinned_log as pinned
import test_full_disk_starts as starts
from harness import MKFS_XFS, XFS_MIB, LoopExt4Case, can_make_xfs, start_in_threads
from test_full_disk_comeback import refused_for_room
from test_full_disk_reads import fill_outside

NEEDS = "needs root, mkfs.xfs (xfsprogs) and a loop device"


# struct fsxattr of linux/fs.h: the flags and the extent size hint first.
FS_IOC_FSGETXATTR = 0x801C581F
FS_XFLAG_EXTSIZE, FS_XFLAG_EXTSZINHERIT = 0x800, 0x1000


def extent_size_hint(path):
    """The file's (or directory's) xfs flags and extent size hint."""
    fd = os.open(path, os.O_RDONLY)
    try:
        flags, extsize = struct.unpack("II", fcntl.ioctl(fd, FS_IOC_FSGETXATTR, bytes(28))[:8])
    finally:
        os.close(fd)
    return flags, extsize


# xfs takes the worst case of the blocks an allocation's metadata may need
# from its free count for the length of each transaction and gives back what
# it did not use at its end (measured: up to 32 KiB, in one sample of 1,500,
# the next one back at the margin); a file's blocks past its end stay.
IN_FLIGHT = 64 << 10


class Watch:
    """The least free space of the disk, sampled on a thread while in use,
    and the free space once that use is over and written back."""

    def __init__(self, disk):
        self.disk = disk
        self.free = disk.free()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            self.free = min(self.free, self.disk.free())
            self.stop.wait(0.005)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        # Once every call is answered and the file system has written back
        # what it holds, nothing is in flight.
        os.sync()
        self.settled = self.disk.free()
        self.free = min(self.free, self.settled)


@unittest.skipUnless(can_make_xfs(), NEEDS)
class TheMarginOnXfs(LoopExt4Case):
    DISK_MIB = XFS_MIB
    MKFS = MKFS_XFS
    LEAVE = 24 << 20

    def start(self):
        s = self.server(start=False)
        s.args += ["--disk-reserve", "32"]
        return s.start()

    def setUp(self):
        super().setUp()
        self.running = self.start()
        self.reserve = os.path.getsize(os.path.join(self.data, "velk.reserve"))
        self.margin = max(self.reserve // 4, 1 << 20)
        sqs = self.running.client("sqs")
        self.url = sqs.create_queue(QueueName="held")["QueueUrl"]
        sqs.send_message(QueueUrl=self.url, MessageBody="first")
        path = os.path.join(self.mount_point, "outside")
        fill_outside(path)
        os.truncate(path, max(os.path.getsize(path) - self.LEAVE, 0))
        with open(path, "rb") as f:
            os.fsync(f.fileno())

    def hold(self):
        reader = sqlite3.connect(f"file:{os.path.join(self.data, 'sqs.db')}?mode=ro", uri=True,
                                 isolation_level=None, timeout=30)
        self.addCleanup(reader.close)
        reader.execute("BEGIN")
        self.assertEqual(reader.execute("SELECT count(*) FROM queues").fetchone()[0], 1)
        return reader

    def send_until_refused(self, body, clients):
        taken = [0]
        lock = threading.Lock()

        def sender():
            sqs = self.running.client("sqs")
            for _ in range(20000):
                try:
                    sqs.send_message(QueueUrl=self.url, MessageBody=body)
                except botocore.exceptions.ClientError as e:
                    self.assertTrue(refused_for_room("sqs", e) or pinned.held_by_reader("sqs", e), e.response)
                    return
                with lock:
                    taken[0] += 1
            self.fail("never refused")

        start_in_threads(sender, [()] * clients)()
        return taken[0]

    def receive_and_delete(self, clients, rounds):
        """`clients` threads each receiving up to ten and deleting them,
        `rounds` times or until refused naming the reader; every call is
        answered. How many were deleted."""
        deleted = [0]
        lock = threading.Lock()

        def worker():
            sqs = self.running.client("sqs")
            for _ in range(rounds):
                try:
                    got = sqs.receive_message(QueueUrl=self.url, MaxNumberOfMessages=10, VisibilityTimeout=0)
                    for m in got.get("Messages", []):
                        sqs.delete_message(QueueUrl=self.url, ReceiptHandle=m["ReceiptHandle"])
                        with lock:
                            deleted[0] += 1
                except botocore.exceptions.ClientError as e:
                    self.assertTrue(pinned.held_by_reader("sqs", e), e.response)
                    return

        start_in_threads(worker, [()] * clients)()
        return deleted[0]

    def assert_margin_held(self, watch, what, in_flight=IN_FLIGHT):
        print(f"\n{what}: reserve {self.reserve >> 10} KiB, margin {self.margin >> 10} KiB, least free "
              f"{watch.free >> 10} KiB, {watch.settled >> 10} KiB once settled")
        self.assertGreaterEqual(watch.settled, self.margin,
                                f"{what}: {self.margin - watch.settled} bytes under the margin once settled")
        self.assertGreaterEqual(watch.free, self.margin - in_flight,
                                f"{what}: {self.margin - watch.free} bytes under the margin while in use")
        self.assertEqual(os.path.getsize(os.path.join(self.data, "velk.reserve")), self.reserve,
                         "the reserve was given to a log that cannot be copied")

    def end_and_start_again(self, reader):
        reader.execute("COMMIT")
        reader.close()
        sqs = self.running.client("sqs")
        pinned.APinnedLog.comes_back(self, lambda: sqs.purge_queue(QueueUrl=self.url))
        pinned.APinnedLog.comes_back(self, lambda: sqs.send_message(QueueUrl=self.url, MessageBody="after"))
        self.running.stop(signal.SIGKILL)
        self.running = self.start()
        got = self.running.client("sqs").receive_message(QueueUrl=self.url, VisibilityTimeout=0)
        self.assertEqual([m["Body"] for m in got["Messages"]], ["after"])
        self.assertEqual(self.running.stop(), 0, self.running.output()[-3000:])

    def test_the_files_take_only_the_blocks_their_writes_reach(self):
        """The data directory and what velk made in it carry an extent size
        hint of one block: xfs then preallocates nothing past their ends."""
        block = os.statvfs(self.data).f_bsize
        flags, extsize = extent_size_hint(self.data)
        self.assertTrue(flags & FS_XFLAG_EXTSZINHERIT, hex(flags))
        self.assertEqual(extsize, block)
        for name in ("sqs.db", "sqs.db-wal", "s3.db"):
            flags, extsize = extent_size_hint(os.path.join(self.data, name))
            self.assertTrue(flags & FS_XFLAG_EXTSIZE, f"{name}: {flags:#x}")
            self.assertEqual(extsize, block, name)

    def test_sends_while_a_reader_holds_the_log(self):
        """The reader comes first: two clients send 4 KB messages until
        refused, then three receive and delete beside it."""
        with Watch(self.disk) as watch:
            reader = self.hold()
            sent = self.send_until_refused("m" * 4096, 2)
            deleted = self.receive_and_delete(3, 30)
        self.assertGreater(sent, 0)
        # Writes beside a log a reader holds leave half the margin more free
        # than it: no allocation runs at the margin, so none dips under it.
        self.assert_margin_held(watch, f"{sent} sends while the reader held, then {deleted} deleted", in_flight=0)
        self.end_and_start_again(reader)

    def test_writes_until_refused_then_deletes_while_a_reader_holds(self):
        """Four clients send 8 KB messages until refused, the logs copied
        into a growing database file; then the reader holds while three
        receive and delete until refused naming it."""
        with Watch(self.disk) as watch:
            sent = self.send_until_refused("m" * 8192, 4)
            reader = self.hold()
            deleted = self.receive_and_delete(3, 2000)
        self.assertGreater(sent, 0)
        self.assert_margin_held(watch, f"{sent} sends, then {deleted} deleted while the reader held")
        self.end_and_start_again(reader)


@unittest.skipUnless(can_make_xfs(), NEEDS)
class StartsOnXfs(starts.StartsOnANearlyFullDisk):
    """The start sweep (0 to 128 KiB free, after a clean stop and after a
    kill -9) on the smallest xfs disk, whose fallocate gives the
    shared-memory indexes their blocks as on ext4."""
    DISK_MIB = XFS_MIB
    BLOCK = None
    MKFS = MKFS_XFS


if __name__ == "__main__":
    unittest.main()
