#!/usr/bin/env python3
"""SQS sends through a fuse-overlayfs mount: what giving each write that
grows a database or its log its room first costs. Two binaries, run in
turn at the same moment on the same kind of disk; prints sends per second
and the ratio NOW/BEFORE.

Two disks, each an ext4 loop disk of 1 KiB blocks under the overlay:
- roomy: 256 MiB, where the room is looked at once and counted down;
- tight: 9 MiB left free by a file beside the data directory (7 once the
  databases are made), under the 8 MiB below which every growing write
  looks at the free space (at most 100 sends there, which fit).

Needs root, a loop device and fuse-overlayfs (Debian's, from scripts/setup).

    sudo bench/fuse_sends.py BEFORE NOW [--sends 600] [--rounds 3]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import boto3
from botocore.config import Config

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_server import start_server  # noqa: E402

BODY = "b" * 8192


class OverlayDisk:
    def __init__(self, mib, leave_free=None):
        self.tmp = tempfile.mkdtemp(prefix="velk-bench-fuse-")
        self.image = os.path.join(self.tmp, "disk.img")
        self.disk = os.path.join(self.tmp, "disk")
        self.mount = os.path.join(self.tmp, "overlay")
        os.mkdir(self.disk)
        os.mkdir(self.mount)
        with open(self.image, "wb") as f:
            f.truncate(mib << 20)
        subprocess.run(["mkfs.ext4", "-q", "-b", "1024", "-m", "0", self.image], check=True)
        subprocess.run(["mount", "-o", "loop", self.image, self.disk], check=True)
        layers = {name: os.path.join(self.disk, name) for name in ("lower", "upper", "work")}
        for path in layers.values():
            os.mkdir(path)
        subprocess.run(["fuse-overlayfs", "-o", "lowerdir={lower},upperdir={upper},workdir={work}".format(**layers),
                        self.mount], check=True, capture_output=True)
        if leave_free is not None:
            beside = os.path.join(self.disk, "beside")
            st = os.statvfs(self.disk)
            with open(beside, "wb") as f:
                f.truncate(max(st.f_bavail * st.f_frsize - leave_free, 0))
            subprocess.run(["fallocate", "-l", str(os.path.getsize(beside)), beside], check=True)

    def close(self):
        subprocess.run(["fusermount3", "-u", self.mount], capture_output=True)
        subprocess.run(["umount", self.disk], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


def sends_per_second(binary, disk_kind, sends):
    disk = OverlayDisk(256) if disk_kind == "roomy" else OverlayDisk(64, leave_free=9 << 20)
    if disk_kind == "tight":
        sends = min(sends, 100)
    try:
        data = os.path.join(disk.mount, "data")
        proc, port = start_server(binary, disk.tmp, extra=["--disk-reserve", "0"], data_dir=data, drain=True)
        try:
            sqs = boto3.client("sqs", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                               aws_access_key_id="test", aws_secret_access_key="test",
                               config=Config(retries={"max_attempts": 1}))
            url = sqs.create_queue(QueueName="bench")["QueueUrl"]
            for _ in range(20):
                sqs.send_message(QueueUrl=url, MessageBody=BODY)
            start = time.perf_counter()
            for _ in range(sends):
                sqs.send_message(QueueUrl=url, MessageBody=BODY)
            return sends / (time.perf_counter() - start)
        finally:
            proc.terminate()
            proc.wait()
    finally:
        disk.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("before")
    p.add_argument("now")
    p.add_argument("--sends", type=int, default=600)
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()
    for kind in ("roomy", "tight"):
        got = {"before": [], "now": []}
        for _ in range(args.rounds):
            for name in ("before", "now"):
                got[name].append(sends_per_second(getattr(args, name), kind, args.sends))
        best = {name: max(v) for name, v in got.items()}
        print(f"{kind:5}: before {best['before']:7.1f} sends/s, now {best['now']:7.1f} sends/s, "
              f"now/before {best['now'] / best['before']:.2f}  (best of {args.rounds}; all: "
              + ", ".join(f"{name} " + " ".join(f"{x:.0f}" for x in v) for name, v in got.items()) + ")")


if __name__ == "__main__":
    main()
