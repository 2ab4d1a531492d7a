"""S3 state on disk: buckets, objects and versions survive a restart; a
server killed during uploads keeps every acknowledged object whole and shows
no partial one; an ephemeral server leaves nothing behind."""
import concurrent.futures
import hashlib
import os
import signal
import tempfile
import threading
import time
import unittest

from botocore.config import Config
from botocore.exceptions import ClientError

from harness import Server


def client(server):
    return server.client("s3", s3={"addressing_style": "path"})


def body_for(key, size):
    seed = hashlib.sha256(key.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


class S3RestartTest(unittest.TestCase):
    def test_buckets_objects_and_versions_survive_restart(self):
        with tempfile.TemporaryDirectory(prefix="velk-s3-restart-") as tmp:
            data = os.path.join(tmp, "data")
            first = Server(ephemeral=False, data_dir=data).start()
            big = body_for("big", 300 * 1024)
            try:
                s3 = client(first)
                s3.create_bucket(Bucket="durable")
                s3.put_object(Bucket="durable", Key="small", Body=b"small body", Metadata={"m": "1"}, Tagging="t=2")
                s3.put_object(Bucket="durable", Key="big", Body=big)
                s3.put_object(Bucket="durable", Key="replaced", Body=body_for("old", 200 * 1024))
                s3.put_object(Bucket="durable", Key="replaced", Body=b"new")
                s3.create_bucket(Bucket="versioned")
                s3.put_bucket_versioning(Bucket="versioned", VersioningConfiguration={"Status": "Enabled"})
                v1 = s3.put_object(Bucket="versioned", Key="k", Body=b"one")["VersionId"]
                v2 = s3.put_object(Bucket="versioned", Key="k", Body=body_for("two", 100 * 1024))["VersionId"]
                marker = s3.delete_object(Bucket="versioned", Key="k")["VersionId"]
                upload = s3.create_multipart_upload(Bucket="durable", Key="pending")["UploadId"]
                s3.upload_part(Bucket="durable", Key="pending", UploadId=upload, PartNumber=1, Body=big)
            finally:
                self.assertEqual(first.stop(), 0)
                first.tmp.cleanup()

            # Only the two live large bodies and the pending part are files; the replaced one is gone.
            self.assertEqual(len(os.listdir(os.path.join(data, "s3", "objects"))), 3)

            second = Server(ephemeral=False, data_dir=data).start()
            try:
                s3 = client(second)
                self.assertEqual(sorted(b["Name"] for b in s3.list_buckets()["Buckets"]), ["durable", "versioned"])
                got = s3.get_object(Bucket="durable", Key="small")
                self.assertEqual((got["Body"].read(), got["Metadata"]), (b"small body", {"m": "1"}))
                self.assertEqual(s3.get_object_tagging(Bucket="durable", Key="small")["TagSet"],
                                 [{"Key": "t", "Value": "2"}])
                self.assertEqual(s3.get_object(Bucket="durable", Key="big")["Body"].read(), big)
                self.assertEqual(s3.get_object(Bucket="durable", Key="replaced")["Body"].read(), b"new")
                self.assertEqual(s3.get_bucket_versioning(Bucket="versioned")["Status"], "Enabled")
                versions = s3.list_object_versions(Bucket="versioned")
                self.assertEqual([v["VersionId"] for v in versions["Versions"]], [v2, v1])
                self.assertEqual([m["VersionId"] for m in versions["DeleteMarkers"]], [marker])
                self.assertEqual(s3.get_object(Bucket="versioned", Key="k", VersionId=v2)["Body"].read(),
                                 body_for("two", 100 * 1024))
                parts = s3.list_parts(Bucket="durable", Key="pending", UploadId=upload)["Parts"]
                self.assertEqual([p["Size"] for p in parts], [len(big)])
            finally:
                self.assertEqual(second.stop(), 0)
                second.tmp.cleanup()

    def test_killed_during_uploads_keeps_acknowledged_objects_whole(self):
        with tempfile.TemporaryDirectory(prefix="velk-s3-kill-") as tmp:
            data = os.path.join(tmp, "data")
            first = Server(ephemeral=False, data_dir=data).start()
            acknowledged = []
            failures = []
            lock = threading.Lock()
            stop = threading.Event()
            enough = threading.Event()
            killed = threading.Event()
            sizes = [10, 5000, 70 * 1024, 400 * 1024]
            try:
                client(first).create_bucket(Bucket="crash")

                def writer(n):
                    s3 = first.client("s3", s3={"addressing_style": "path"},
                                      connect_timeout=2, read_timeout=5)
                    i = 0
                    while not stop.is_set():
                        key = f"w{n}/{i}"
                        size = sizes[i % len(sizes)]
                        try:
                            s3.put_object(Bucket="crash", Key=key, Body=body_for(key, size))
                        except Exception as e:
                            # Only the kill may end a write; anything before
                            # it is a failure of its own.
                            if not killed.is_set():
                                with lock:
                                    failures.append(f"{key}: {e!r}")
                                enough.set()
                            return
                        with lock:
                            acknowledged.append((key, size))
                            if len(acknowledged) >= 40:
                                enough.set()
                        i += 1

                with concurrent.futures.ThreadPoolExecutor(4) as pool:
                    futures = [pool.submit(writer, n) for n in range(4)]
                    enough.wait(120)
                    killed.set()
                    first.proc.send_signal(signal.SIGKILL)
                    first.proc.wait()
                    stop.set()
                    for f in futures:
                        f.result()
            finally:
                first.stop()
                first.tmp.cleanup()
            self.assertEqual(failures, [])
            self.assertGreaterEqual(len(acknowledged), 40)

            second = Server(ephemeral=False, data_dir=data).start()
            try:
                s3 = client(second)
                expected = dict(acknowledged)
                listed = {}
                for page in s3.get_paginator("list_objects_v2").paginate(Bucket="crash"):
                    for o in page.get("Contents", []):
                        listed[o["Key"]] = o["Size"]
                for key, size in expected.items():
                    self.assertIn(key, listed)
                # Everything visible, acknowledged or not, is whole.
                for key, size in listed.items():
                    want_size = sizes[int(key.split("/")[1]) % len(sizes)]
                    self.assertEqual(size, want_size, key)
                    self.assertEqual(s3.get_object(Bucket="crash", Key=key)["Body"].read(), body_for(key, want_size), key)
                self.assertEqual(os.listdir(os.path.join(data, "s3", "tmp")), [])
            finally:
                self.assertEqual(second.stop(), 0)
                second.tmp.cleanup()

    def test_ephemeral_server_leaves_nothing_on_disk(self):
        with tempfile.TemporaryDirectory(prefix="velk-s3-eph-") as tmp:
            scratch = os.path.join(tmp, "tmpdir")
            os.mkdir(scratch)
            server = Server(ephemeral=True, env={"TMPDIR": scratch}).start()
            try:
                s3 = client(server)
                s3.create_bucket(Bucket="scratch")
                s3.put_object(Bucket="scratch", Key="big", Body=body_for("big", 200 * 1024))
                self.assertEqual(len(os.listdir(scratch)), 1)  # the private blob directory
                cwd_before = sorted(os.listdir(server.tmp.name))
            finally:
                self.assertEqual(server.stop(), 0)
            self.assertEqual(os.listdir(scratch), [])
            self.assertEqual(sorted(os.listdir(server.tmp.name)), cwd_before)
            server.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
