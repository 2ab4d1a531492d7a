"""A full btrfs disk is answered, never a SIGBUS, and a start on it serves
or refuses with the full-disk message.

btrfs writes every file anew (copy-on-write) unless it is marked not to: a
page of SQLite's shared-memory index stored through its mapping takes new
blocks each time it is written back, blocks given ahead or not, and a full
disk then ends the process with SIGBUS. velk makes its files on btrfs
without copy-on-write.

A 160 MiB btrfs disk on a loop device (root, mkfs.btrfs from Debian's
btrfs-progs and a loop device needed; skipped without), a file beside velk
leaving 40 MiB free, two clients sending 8 KB messages until refused, then a
file taking every byte left but a reserve velk gave back (that room is for
its receives and deletes): velk answers sends with the full-disk error and
serves receives and deletes (the build before died of SIGBUS there);
after a clean stop (its indexes made copy-on-write again, as an earlier
build left them) and after a kill -9 it starts and serves, or exits with
status 1 and the full-disk message."""
import fcntl
import os
import shutil
import signal
import struct
import threading
import time
import unittest

import botocore.exceptions

from harness import LoopExt4, Server, can_make_ext4
from test_full_disk_codes import DISK_FULL

# The default reserve (32 MiB, which this disk keeps whole) and its margin.
RESERVE = 32 << 20
MARGIN = RESERVE // 4
# What one taken send may add beside the margin: its log frames and the
# btrfs metadata they copy.
SEND_SLACK = 1 << 20


def can_make_btrfs():
    return can_make_ext4() and shutil.which("mkfs.btrfs") is not None


def written_in_place(path):
    """Whether the file has btrfs's No_COW attribute (lsattr's C)."""
    fs_ioc_getflags, fs_nocow_fl = 0x80086601, 0x00800000
    fd = os.open(path, os.O_RDONLY)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, fs_ioc_getflags, struct.pack("i", 0)))[0]
    finally:
        os.close(fd)
    return bool(flags & fs_nocow_fl)


def fill_beside(path, leave, free, reserve_held=lambda: True):
    """Writes `path` until `free()` is at most `leave` bytes (0: every byte
    the file system gives), or until velk gives its space reserve back: that
    room is the deletes' and receives', and a fill that took it too would
    leave velk a disk with nothing it could use."""
    # What was freed before (a log cut) shows once btrfs commits it.
    os.sync()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        while reserve_held():
            room = free()
            if room <= leave:
                break
            # Never more than was free when the reserve was last seen held:
            # a reserve given back meanwhile stays whole.
            os.write(fd, b"x" * min(1 << 20, max(room - leave, 4096)))
            # btrfs tells the room its writes took once its transaction
            # is committed.
            os.fsync(fd)
            os.sync()
    except OSError:
        pass
    finally:
        os.close(fd)


@unittest.skipUnless(can_make_btrfs(), "needs root, mkfs.btrfs and a loop device")
class AFullBtrfsDisk(unittest.TestCase):
    def setUp(self):
        self.disk = LoopExt4(self, 160, "velk-btrfs-", mkfs=["mkfs.btrfs", "-q", "-f"])
        self.addCleanup(self.disk.close)
        self.data = os.path.join(self.disk.mount_point, "data")
        self.servers = []
        self.addCleanup(lambda: [s.close() for s in self.servers])

    def start(self):
        """A server on the disk: started (True), or refused with status 1 and
        the full-disk message (False); it never ends of a signal."""
        s = Server(ephemeral=False, data_dir=self.data)
        self.servers.append(s)
        try:
            s.start()
        except RuntimeError:
            self.assertEqual(s.proc.returncode, 1, s.output()[-3000:])
            self.assertIn(DISK_FULL, s.output())
            return None
        return s

    def reserve_held(self):
        path = os.path.join(self.data, "velk.reserve")
        return os.path.exists(path) and os.path.getsize(path) >= RESERVE

    def hold_reserve(self, server, url):
        """Makes room outside, if velk has given its reserve back, until velk
        keeps it again (once the whole reserve and the margin are free, at
        the next write)."""
        if self.reserve_held():
            return
        for name in ("beside", "outside"):
            path = os.path.join(self.disk.mount_point, name)
            if os.path.exists(path):
                os.remove(path)
        sqs = server.client("sqs")
        deadline = time.monotonic() + 120
        while not self.reserve_held():
            self.assertLess(time.monotonic(), deadline, f"the reserve was never made again: {self.state(server)}")
            os.sync()
            try:
                sqs.send_message(QueueUrl=url, MessageBody="m")
            except botocore.exceptions.ClientError as e:
                self.assertEqual(e.response["Error"]["Message"], DISK_FULL)

    def state(self, server):
        files = {n: os.path.getsize(os.path.join(self.data, n)) for n in sorted(os.listdir(self.data))}
        return f"free {self.disk.free()}, files {files}, log:\n{server.output()[-3000:]}"

    def alive(self, server):
        self.assertIsNone(server.proc.poll(), server.output()[-3000:])

    def test_a_full_disk_is_answered_and_starts_serve_or_refuse_with_the_full_disk_message(self):
        free = self.disk.free
        server = self.start()
        self.assertIsNotNone(server)
        sqs = server.client("sqs")
        url = sqs.create_queue(QueueName="q")["QueueUrl"]
        fill_beside(os.path.join(self.disk.mount_point, "beside"), 40 << 20, free)
        refusals, sent = [], []

        def client():
            c = server.client("sqs")
            for _ in range(20000):
                try:
                    c.send_message(QueueUrl=url, MessageBody="m" * 8000)
                    sent.append(1)
                except botocore.exceptions.ClientError as e:
                    refusals.append(e.response["Error"]["Message"])
                    return

        threads = [threading.Thread(target=client) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(refusals, [DISK_FULL, DISK_FULL], server.output()[-3000:])
        self.assertGreater(len(sent), 100, server.output()[-3000:])
        print(f"\n{len(sent)} sends of 8 KB taken, {free() >> 10} KiB free")
        self.alive(server)

        # Something else takes every byte left; velk keeps answering. A full
        # disk is one where velk holds its reserve, which a log copy that met
        # the full disk may have taken already.
        self.hold_reserve(server, url)
        refused_sends = full_rounds = 0
        try:
            for _ in range(20):
                # Topped up each round: a log cut or a reserve made again gives
                # room back, which the outside file takes, but never a reserve
                # given back.
                fill_beside(os.path.join(self.disk.mount_point, "outside"), 0, free, self.reserve_held)
                full_rounds += self.reserve_held() and free() < MARGIN
                # velk's rule, on the free space alone: a send is refused under
                # the margin, and while the reserve is given back until the
                # whole reserve and the margin are free. A receive copies and
                # cuts the log, which gives room back once btrfs commits, so a
                # send taken is checked against the room it left, not the room
                # read before it.
                try:
                    sqs.send_message(QueueUrl=url, MessageBody="m" * 8000)
                except botocore.exceptions.ClientError as e:
                    self.assertEqual(e.response["Error"]["Message"], DISK_FULL)
                    refused_sends += 1
                else:
                    os.sync()
                    needed = MARGIN if self.reserve_held() else RESERVE + MARGIN
                    self.assertGreaterEqual(free(), needed - SEND_SLACK, self.state(server))
                got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=2).get("Messages", [])
                self.assertTrue(got, self.state(server))
                sqs.delete_message_batch(QueueUrl=url, Entries=[
                    {"Id": str(i), "ReceiptHandle": m["ReceiptHandle"]} for i, m in enumerate(got)])
        except botocore.exceptions.EndpointConnectionError:
            self.fail(f"velk ended with status {server.proc.wait(60)} on the full disk")
        self.assertGreater(full_rounds, 0, self.state(server))
        self.assertGreater(refused_sends, 0, self.state(server))
        self.alive(server)

        # So that the starts below find the reserve held.
        self.hold_reserve(server, url)

        # Starts on the full disk, after a clean stop and after a kill -9,
        # with the indexes copy-on-write as an earlier build left them
        # (copied outside the data directory, and moved back).
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        for name in os.listdir(self.data):
            if name.endswith(".db-shm"):
                copy = os.path.join(self.disk.mount_point, name)
                shutil.copyfile(os.path.join(self.data, name), copy)
                os.replace(copy, os.path.join(self.data, name))
        fill_beside(os.path.join(self.disk.mount_point, "outside"), 0, free)
        for after, ended_by in (("a clean stop", signal.SIGKILL), ("a kill -9", signal.SIGINT)):
            with self.subTest(after=after):
                started = self.start()
                if started is not None:
                    self.assertTrue(written_in_place(os.path.join(self.data, "sqs.db-shm")))
                    c = started.client("sqs")
                    self.assertTrue(c.receive_message(QueueUrl=url, MaxNumberOfMessages=10).get("Messages"),
                                    self.state(started))
                    with self.assertRaises(botocore.exceptions.ClientError) as refused:
                        c.send_message(QueueUrl=url, MessageBody="m" * 8000)
                    self.assertEqual(refused.exception.response["Error"]["Message"], DISK_FULL)
                    self.alive(started)
                    code = started.stop(sig=ended_by)
                    self.assertEqual(code, -signal.SIGKILL if ended_by == signal.SIGKILL else 0,
                                     started.output()[-3000:])
                # A reserve the start gave back is the next start's room for
                # receives: the disk is refilled only while it is held.
                fill_beside(os.path.join(self.disk.mount_point, "outside"), 0, free, self.reserve_held)
        for s in self.servers:
            if s.proc.poll() is None:
                s.stop()
        # Once room is made outside, velk serves writes again.
        for name in ("beside", "outside"):
            path = os.path.join(self.disk.mount_point, name)
            if os.path.exists(path):
                os.remove(path)
        # btrfs gives a removed file's blocks back once the transaction
        # that freed them is committed, which a sync asks for but may not
        # finish: the start waits for the room to show, not for a time.
        deadline = time.monotonic() + 120
        while free() < 40 << 20:
            self.assertLess(time.monotonic(), deadline, f"the removed files' room never came back: {free()} bytes")
            os.sync()
            time.sleep(0.1)
        last = self.start()
        self.assertIsNotNone(last, self.servers[-1].output()[-3000:])
        c = last.client("sqs")
        c.send_message(QueueUrl=url, MessageBody="after")
        self.alive(last)


if __name__ == "__main__":
    unittest.main()
