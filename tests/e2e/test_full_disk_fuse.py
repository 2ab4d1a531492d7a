"""A data directory on a FUSE file system serves: Debian's bindfs, which
gives a file neither its blocks ahead (no fallocate) nor says where its
holes are (no SEEK_HOLE), over a folder of this machine's own disk.

Start, send, restart and receive there; a data directory made on the plain
disk and then reached through the mount; and the mount over a 32 MiB ext4
disk of 1 KiB blocks filled by velk until its writes are refused, then
starts at 128 down to 0 KiB free, each followed by a receive: every start
serves or exits 1 with the full-disk message, none dies of a signal. Needs root,
bindfs and /dev/fuse (skipped only where /dev/fuse cannot be opened)."""
import os
import shutil
import subprocess
import tempfile
import unittest

import botocore.exceptions

from harness import LoopExt4Case, Server, can_make_ext4
from test_full_disk_comeback import refused_for_room
from test_full_disk_reads import fill_outside

BODY = "f" * (200 << 10)


def fuse_opens():
    """Whether /dev/fuse can be opened here."""
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
        return True
    except OSError:
        return False


def fuse_mount(test, command, prefix):
    """A FUSE mount that `command` (a list, the mount point appended) makes
    on a new folder; unmounted at the test's end. Its tool is installed by
    scripts/setup: a missing one fails the test, as any missing tool the
    tests need."""
    if not fuse_opens():
        test.skipTest("/dev/fuse cannot be opened")
    test.assertIsNotNone(shutil.which(command[0]), f"{command[0]} is missing: run scripts/setup")
    mount_point = tempfile.mkdtemp(prefix=prefix)
    done = subprocess.run(command + [mount_point], capture_output=True, text=True)
    test.assertEqual(done.returncode, 0, done.stderr)

    def unmount():
        if not any(subprocess.run([tool, "-u", mount_point], capture_output=True).returncode == 0
                   for tool in ("fusermount", "fusermount3") if shutil.which(tool)):
            subprocess.run(["umount", "-l", mount_point], check=False)
        os.rmdir(mount_point)
    test.addCleanup(unmount)
    with open("/proc/self/mounts") as mounts:
        test.assertIn(f" {mount_point} fuse", mounts.read())
    return mount_point


def mount_bindfs(test, source):
    """`source` seen through a bindfs mount on a new folder."""
    return fuse_mount(test, ["bindfs", "--no-allow-other", source], "velk-fuse-")


class AFuseDataDirectory(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velk-fuse-src-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.close()

    def start(self, data):
        s = Server(ephemeral=False, data_dir=data)
        self.servers.append(s)
        return s.start()

    def send_restart_receive(self, first, then):
        server = self.start(first)
        sqs = server.client("sqs")
        url = sqs.create_queue(QueueName="over-fuse")["QueueUrl"]
        sqs.send_message(QueueUrl=url, MessageBody="kept")
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        server = self.start(then)
        got = server.client("sqs").receive_message(QueueUrl=url, WaitTimeSeconds=1)
        self.assertEqual([m["Body"] for m in got.get("Messages", [])], ["kept"])
        server.client("sqs").send_message(QueueUrl=url, MessageBody="and more")
        self.assertEqual(server.stop(), 0, server.output()[-3000:])

    def test_start_send_restart_receive(self):
        mount = mount_bindfs(self, self.tmp)
        self.send_restart_receive(os.path.join(mount, "data"), os.path.join(mount, "data"))

    def test_a_directory_made_on_the_disk_opens_through_the_mount(self):
        mount = mount_bindfs(self, self.tmp)
        self.send_restart_receive(os.path.join(self.tmp, "data"), os.path.join(mount, "data"))


class StartsBesideAFile:
    """For a LoopExt4Case whose data directory is in a mount over its disk:
    starts that may exit, and a file `self.outside` on the disk itself that
    takes its room."""

    def start(self):
        """A server on the data directory through the mount, or one that
        exited."""
        s = self.server(start=False)
        try:
            s.start()
        except RuntimeError:
            pass
        return s

    def fill_leaving(self, free):
        """The file takes every free byte of the disk but about `free`."""
        if os.path.exists(self.outside):
            os.remove(self.outside)
        fill_outside(self.outside)
        os.truncate(self.outside, max(os.path.getsize(self.outside) - free, 0))
        with open(self.outside, "rb") as f:
            os.fsync(f.fileno())


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and a loop device")
class AFuseMountOfATightDisk(StartsBesideAFile, LoopExt4Case):
    DISK_MIB = 32
    BLOCK = 1024

    def setUp(self):
        super().setUp()
        inner = os.path.join(self.mount_point, "inner")
        os.mkdir(inner)
        self.fuse = mount_bindfs(self, inner)
        self.data = os.path.join(self.fuse, "data")
        self.outside = os.path.join(self.mount_point, "outside")

    def test_starts_from_128_to_0_kib_free(self):
        server = self.start()
        self.assertIsNotNone(server.port, server.output()[-3000:])
        sqs = server.client("sqs")
        url = sqs.create_queue(QueueName="tight")["QueueUrl"]
        sent = 0
        for _ in range(2000):
            try:
                sqs.send_message(QueueUrl=url, MessageBody=BODY)
                sent += 1
            except botocore.exceptions.ClientError as e:
                self.assertTrue(refused_for_room("sqs", e), e.response)
                break
        else:
            self.fail("2000 sends taken on a 32 MiB disk")
        self.assertGreater(sent, 0)
        self.assertEqual(server.stop(), 0, server.output()[-3000:])
        outcomes = []
        for kib in (128, 64, 32, 16, 8, 0):
            with self.subTest(free_kib=kib):
                self.fill_leaving(kib << 10)
                server = self.start()
                if server.port is None:
                    out = server.output()
                    self.assertEqual(server.proc.returncode, 1, out[-3000:])
                    self.assertRegex(out, r"(?m)^error: \S+: storage error: database or disk is full", out[-3000:])
                    outcomes.append((kib, "exit 1"))
                    continue
                got = server.client("sqs").receive_message(QueueUrl=url, VisibilityTimeout=0)
                self.assertEqual(len(got.get("Messages", [])), 1)
                self.assertEqual(server.stop(), 0, server.output()[-3000:])
                outcomes.append((kib, "served"))
        print(f"\n{sent} sends of 200 KiB taken; starts: {outcomes}")


if __name__ == "__main__":
    unittest.main()
