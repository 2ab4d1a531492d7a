"""Large S3 objects cost the server a bounded amount of memory: an object
joined from big parts and read back whole and by range never takes the
server's peak resident memory near the object's size."""
import hashlib
import os
import tempfile
import unittest

from harness import Server, assert_peak_memory_below

MiB = 1024 * 1024
PART = 16 * MiB
PARTS = 20  # 320 MiB in all
# Far below the object's size: what the server may hold at its peak.
MEMORY_BOUND = 256 * MiB


def part_bytes(number):
    seed = hashlib.sha256(b"part-%d" % number).digest()
    return (seed * (PART // len(seed) + 1))[:PART]


@unittest.skipUnless(os.path.exists("/proc/self/status"), "needs /proc to read the server's memory")
class S3LargeObjectTest(unittest.TestCase):
    def test_joined_object_read_whole_and_by_range_in_bounded_memory(self):
        with tempfile.TemporaryDirectory(prefix="velk-s3-large-") as tmp:
            server = Server(ephemeral=False, data_dir=os.path.join(tmp, "data")).start()
            try:
                self.check_large_object(server)
            finally:
                server.close()

    def check_large_object(self, server):
        s3 = server.client("s3", s3={"addressing_style": "path"})
        pid = server.proc.pid
        s3.create_bucket(Bucket="large")
        upload = s3.create_multipart_upload(Bucket="large", Key="joined")["UploadId"]
        whole = hashlib.md5()
        digests = b""
        listed = []
        for n in range(1, PARTS + 1):
            body = part_bytes(n)
            whole.update(body)
            digests += hashlib.md5(body).digest()
            etag = s3.upload_part(Bucket="large", Key="joined", UploadId=upload, PartNumber=n, Body=body)["ETag"]
            listed.append({"PartNumber": n, "ETag": etag})
        done = s3.complete_multipart_upload(Bucket="large", Key="joined", UploadId=upload,
                                            MultipartUpload={"Parts": listed})
        self.assertEqual(done["ETag"], '"%s-%d"' % (hashlib.md5(digests).hexdigest(), PARTS))
        assert_peak_memory_below(self, pid, MEMORY_BOUND, "after joining the parts")

        # The whole object, read as it arrives and never held by the client either.
        answer = s3.get_object(Bucket="large", Key="joined")
        self.assertEqual(answer["ContentLength"], PART * PARTS)
        got = hashlib.md5()
        received = 0
        for chunk in answer["Body"].iter_chunks(MiB):
            got.update(chunk)
            received += len(chunk)
        self.assertEqual(received, PART * PARTS)
        self.assertEqual(got.hexdigest(), whole.hexdigest())

        # A range from the middle, across a part boundary.
        first = 9 * PART + PART // 2
        last = 11 * PART + 12345
        ranged = s3.get_object(Bucket="large", Key="joined", Range=f"bytes={first}-{last}")
        expected = (part_bytes(10)[PART // 2:] + part_bytes(11) + part_bytes(12)[:12346])
        data = ranged["Body"].read()
        self.assertEqual(ranged["ContentRange"], f"bytes {first}-{last}/{PART * PARTS}")
        self.assertEqual(len(data), len(expected))
        self.assertTrue(data == expected)
        assert_peak_memory_below(self, pid, MEMORY_BOUND, "after reading the object back")


if __name__ == "__main__":
    unittest.main()
