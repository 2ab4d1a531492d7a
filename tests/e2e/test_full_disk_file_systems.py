"""The start sweep of test_full_disk_starts (0 to 128 KiB free in 8 KiB
steps, after a clean stop and after a kill -9, a receive after each start)
on the other file systems a data directory may be on: ext4 of 4 KiB blocks,
ext3 and ext2 of 1 KiB blocks (which the kernel mounts with the ext4 driver;
no fallocate keeps a file's size there), and tmpfs. Every start serves or
exits 1 with the full-disk message; none dies of a signal. Needs root and a
loop device (tmpfs: root); skipped without."""
import os
import shutil
import unittest

from harness import LoopExt4, MountedDisk, can_make_ext4, mount_small_disk
# The module, not its classes: this module's own would run them again.
import test_full_disk_starts as starts


@unittest.skipUnless(can_make_ext4(), "needs root, mkfs.ext4 and a loop device")
class StartsOnFourKiBBlocks(starts.StartsOnANearlyFullDisk):
    DISK_MIB = 32
    BLOCK = 4096


class OnADiskOfItsOwn:
    """For the sweep's case: the disk is `make_disk()`'s, in place of the
    ext4 one LoopExt4Case makes (which its tearDown closes all the same)."""

    def setUp(self):
        self.servers = []
        self.disk = self.make_disk()
        self.mount_point = self.disk.mount_point
        self.data = os.path.join(self.mount_point, "data")
        self.outside = os.path.join(self.mount_point, "outside")
        self.refusals = []


@unittest.skipUnless(can_make_ext4() and shutil.which("mkfs.ext3"), "needs root, mkfs.ext3 and a loop device")
class StartsOnExt3(OnADiskOfItsOwn, starts.StartsOnANearlyFullDisk):
    DISK_MIB = 32
    MKFS = "mkfs.ext3"

    def make_disk(self):
        return LoopExt4(self, self.DISK_MIB, f"velk-{self.MKFS[5:]}-", mkfs=[self.MKFS, "-q", "-F", "-m", "0", "-b", "1024"])


@unittest.skipUnless(can_make_ext4() and shutil.which("mkfs.ext2"), "needs root, mkfs.ext2 and a loop device")
class StartsOnExt2(StartsOnExt3):
    MKFS = "mkfs.ext2"


class Tmpfs(MountedDisk):
    """A tmpfs of `mib` MiB on a new folder, its own mount point."""

    def __init__(self, test, mib):
        self.mount_point = self.tmp = mount_small_disk(test, f"{mib}m", "velk-tmpfs-")


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "needs root to mount a tmpfs")
class StartsOnTmpfs(OnADiskOfItsOwn, starts.StartsOnANearlyFullDisk):
    DISK_MIB = 32

    def make_disk(self):
        return Tmpfs(self, self.DISK_MIB)


if __name__ == "__main__":
    unittest.main()
