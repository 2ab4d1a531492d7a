"""A data directory in a fuse-overlayfs mount (Debian's fuse-overlayfs, its
lower, upper and work folders on an ext4 loop disk of 1 KiB blocks) on a
full disk: every start serves or exits 1 with the full-disk message, and
every call refused is refused with the full-disk error.

fuse-overlayfs mounts with the kernel's write-back cache: a write that needs
room the disk does not have is taken into the cache, and the sync after it
is what fails, with ENOSPC. SQLite calls a failed sync "disk I/O error";
velk answers it as the full disk it is, so that it takes the full-disk path
(the freeing retry, the reserve). The build before answered a receive after
a kill -9 at 0 KiB free with "storage error: disk I/O error".

A write the cache takes beyond the disk's room is not kept: its write-back
fails, in part with no error reported even to fsync, and the page reads
back as written only until it is evicted, then as zeros; a log's copy then
writes those zeros into its database. The same suites run again with every
write the server makes there written back and evicted at once
(written_back.cpp, preloaded), so that a write that did not fit shows
whatever memory the machine has: the build before served a receive at
8 KiB free after a kill by writing its log past the disk's end, and the
next start found the store malformed.

Needs root, a loop device, fuse-overlayfs and /dev/fuse (skipped where a
loop disk cannot be made or /dev/fuse cannot be opened)."""
import os
import signal
import unittest

import botocore.exceptions

from harness import WRITTEN_BACK, LoopExt4Case, can_make_ext4, written_back_env
from test_full_disk import DISK_FULL
from test_full_disk_comeback import refused_for_room
from test_full_disk_fuse import StartsBesideAFile, fuse_mount
# The module, not its classes: this module's own would run them again.
import test_full_disk_starts as starts

BODY = "o" * (200 << 10)
FULL_DISK_START = "error: InternalFailure: " + DISK_FULL


def mount_overlay(test, disk):
    """A fuse-overlayfs mount of folders made on the mounted disk `disk`, on
    a new folder."""
    layers = {}
    for layer in ("lower", "upper", "work"):
        layers[layer] = os.path.join(disk, layer)
        os.mkdir(layers[layer])
    options = "lowerdir={lower},upperdir={upper},workdir={work}".format(**layers)
    mount_point = fuse_mount(test, ["fuse-overlayfs", "-o", options], "velk-overlay-")
    with open("/proc/self/mounts") as mounts:
        test.assertIn(f" {mount_point} fuse.fuse-overlayfs ", mounts.read())
    return mount_point


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and a loop device")
class StartsThroughAnOverlay(starts.StartsOnANearlyFullDisk):
    """The sweep of a 16 MiB disk of 1 KiB blocks (0 to 128 KiB free, after a
    clean stop and after a kill -9, a receive after each start), the data
    directory in the overlay."""

    def setUp(self):
        super().setUp()
        self.data = os.path.join(mount_overlay(self, self.mount_point), "data")


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and a loop device")
class ATightDiskThroughAnOverlay(StartsBesideAFile, LoopExt4Case):
    """A 32 MiB disk of 1 KiB blocks, the data directory in the overlay,
    filled by 200 KiB sends until refused."""
    DISK_MIB = 32
    BLOCK = 1024

    def setUp(self):
        super().setUp()
        self.data = os.path.join(mount_overlay(self, self.mount_point), "data")
        self.outside = os.path.join(self.mount_point, "outside")
        self.taken = 0

    def send(self, sqs, url):
        """A send taken (True) or refused with the full-disk error (False)."""
        try:
            sqs.send_message(QueueUrl=url, MessageBody=BODY)
        except botocore.exceptions.ClientError as e:
            self.assertTrue(refused_for_room("sqs", e), e.response)
            return False
        self.taken += 1
        return True

    def fill(self):
        server = self.start()
        self.assertIsNotNone(server.port, server.output()[-3000:])
        sqs = server.client("sqs")
        url = sqs.create_queue(QueueName="tight")["QueueUrl"]
        for _ in range(2000):
            if not self.send(sqs, url):
                break
        else:
            self.fail("2000 sends taken on a 32 MiB disk")
        self.assertGreater(self.taken, 0)
        return server, url

    def served_or_refused_for_room(self, call):
        """`call`'s answer, or None when it was refused with the full-disk error."""
        try:
            return call()
        except botocore.exceptions.ClientError as e:
            self.assertTrue(refused_for_room("sqs", e), e.response)
            return None

    def receive_and_write(self, server, url):
        """A receive of ten and a send, each served or refused for room."""
        sqs = server.client("sqs")
        got = self.served_or_refused_for_room(
            lambda: sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=0))
        if got is not None:
            self.assertGreater(len(got.get("Messages", [])), 0)
        self.send(sqs, url)
        return got is not None

    def all_kept(self):
        """With the disk emptied outside, every message taken is there to
        receive, and a send is taken again."""
        os.remove(self.outside)
        server = self.start()
        self.assertIsNotNone(server.port, server.output()[-3000:])
        sqs = server.client("sqs")
        url = sqs.get_queue_url(QueueName="tight")["QueueUrl"]
        counts = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=[
            "ApproximateNumberOfMessages", "ApproximateNumberOfMessagesNotVisible"])["Attributes"]
        self.assertEqual(sum(int(n) for n in counts.values()), self.taken, counts)
        for _ in range(self.taken):
            got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=60)
            messages = got.get("Messages", [])
            if not messages:
                break
            self.assertTrue(all(m["Body"] == BODY for m in messages))
            sqs.delete_message_batch(QueueUrl=url, Entries=[
                {"Id": str(i), "ReceiptHandle": m["ReceiptHandle"]} for i, m in enumerate(messages)])
        self.assertTrue(self.send(sqs, url), "a send after the disk was emptied")
        self.assertEqual(server.stop(), 0, server.output()[-3000:])

    def starts(self, stop):
        server, url = self.fill()
        outcomes = []
        for kib in range(128, -1, -8):
            with self.subTest(free_kib=kib):
                if server is not None:
                    stop(server)
                self.fill_leaving(kib << 10)
                server = self.start()
                if server.port is None:
                    out = server.output()
                    self.assertEqual(server.proc.returncode, 1, out[-3000:])
                    self.assertIn(FULL_DISK_START, out, out[-3000:])
                    outcomes.append((kib, "exit 1"))
                    server = None
                    continue
                received = self.receive_and_write(server, url)
                outcomes.append((kib, "served" if received else "served, receive refused for room"))
        if server is not None:
            stop(server)
        print(f"\n{self.taken} sends of 200 KiB taken; starts: {outcomes}")
        self.all_kept()

    def test_starts_after_a_clean_stop(self):
        self.starts(lambda s: self.assertEqual(s.stop(), 0, s.output()[-3000:]))

    def test_starts_after_a_kill(self):
        def kill(s):
            s.proc.send_signal(signal.SIGKILL)
            s.proc.wait()
        self.starts(kill)

    def test_an_object_the_disk_has_no_room_for(self):
        """A PutObject whose body is larger than the room left is refused
        with the full-disk error, as on the disk itself, and the objects
        taken before it read back whole after a restart."""
        server = self.start()
        self.assertIsNotNone(server.port, server.output()[-3000:])
        s3 = server.client("s3")
        s3.create_bucket(Bucket="tight")
        small = os.urandom(1 << 20)
        s3.put_object(Bucket="tight", Key="small", Body=small)
        fs = os.statvfs(self.mount_point)
        big = os.urandom(fs.f_bavail * fs.f_frsize + (4 << 20))
        with self.assertRaises(botocore.exceptions.ClientError) as refused:
            s3.put_object(Bucket="tight", Key="big", Body=big)
        self.assertTrue(refused_for_room("s3", refused.exception), refused.exception.response)
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        server = self.start()
        s3 = server.client("s3")
        self.assertEqual(s3.get_object(Bucket="tight", Key="small")["Body"].read(), small)
        self.assertEqual([o["Key"] for o in s3.list_objects_v2(Bucket="tight").get("Contents", [])], ["small"])
        self.assertEqual(server.stop(), 0, server.output()[-3000:])

    def test_calls_at_0_kib_free(self):
        """Filled to the last byte beside a running server, whose reserve is
        whole: sends refused for room; receives, visibility changes and
        deletes served (the reserve is theirs)."""
        server, url = self.fill()
        self.fill_leaving(0)
        sqs = server.client("sqs")
        self.assertFalse(self.send(sqs, url), "a send taken at 0 KiB free")
        for n in (10, 1, 2, 5, 3, 7):
            with self.subTest(receive=n):
                messages = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=n, VisibilityTimeout=30)["Messages"]
                self.assertEqual(len(messages), n)
                entries = [{"Id": str(i), "ReceiptHandle": m["ReceiptHandle"]} for i, m in enumerate(messages)]
                changed = sqs.change_message_visibility_batch(
                    QueueUrl=url, Entries=[dict(e, VisibilityTimeout=0) for e in entries])
                self.assertEqual(changed.get("Failed", []), [])
                if n % 2:
                    deleted = sqs.delete_message_batch(QueueUrl=url, Entries=entries)
                    self.assertEqual(deleted.get("Failed", []), [])
                    self.taken -= len(deleted["Successful"])
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        self.all_kept()

class WrittenBack:
    """For a LoopExt4Case: its servers run with WRITTEN_BACK preloaded, and
    each one that starts is seen to have it loaded (a library the loader
    cannot preload is only warned of, and the run would test nothing)."""

    def setUp(self):
        self.assertTrue(os.path.exists(WRITTEN_BACK), f"{WRITTEN_BACK} is missing: build the velk_written_back target")
        self.SERVER_ENV = dict(self.SERVER_ENV, **written_back_env())
        super().setUp()

    def server(self, start=True):
        s = super().server(start=False)
        started = s.start

        def start_loaded(*args, **kwargs):
            got = started(*args, **kwargs)
            with open(f"/proc/{s.proc.pid}/maps") as maps:
                loaded = os.path.realpath(WRITTEN_BACK) in maps.read()
            self.assertTrue(loaded, f"{WRITTEN_BACK} is not loaded into the server: {s.output()[-2000:]}")
            return got
        s.start = start_loaded
        return s.start() if start else s


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and a loop device")
class ATightDiskThroughAnOverlayWrittenBack(WrittenBack, ATightDiskThroughAnOverlay):
    """The same, what the server writes written back and evicted at once."""


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and a loop device")
class StartsThroughAnOverlayWrittenBack(WrittenBack, StartsThroughAnOverlay):
    """The start sweep, what the server writes written back and evicted at once."""


if __name__ == "__main__":
    unittest.main()
