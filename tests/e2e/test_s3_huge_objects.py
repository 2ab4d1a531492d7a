"""Objects of gigabytes go in and come out at a memory cost independent of
their size: a body too large to hold is kept in a file as it arrives and
that file becomes the object, whatever framing the body came in; an upload
cut short by a killed server leaves no trace of the object."""
import base64
import hashlib
import http.client
import os
import signal
import struct
import tempfile
import time
import unittest
import zlib

import botocore.exceptions

from harness import Server, assert_peak_memory_below

MiB = 1024 * 1024
GiB = 1024 * MiB
# Far below the objects' sizes: what the server may hold at its peak.
MEMORY_BOUND = 256 * MiB
SIGNED = "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=x"

_BLOCK = os.urandom(MiB)


def mib_at(seed, index):
    """The index-th MiB of a stream named by seed: cheap to make again, and
    no two MiB alike, so that a byte out of place shows."""
    return struct.pack(">QQ", seed, index) + _BLOCK[16:]


def stream(seed, size):
    for i in range(size // MiB):
        yield mib_at(seed, i)
    if size % MiB:
        yield mib_at(seed, size // MiB)[:size % MiB]


def span(seed, first, last):
    """Bytes first..last (inclusive) of the stream named by seed."""
    out = bytearray()
    for i in range(first // MiB, last // MiB + 1):
        out += mib_at(seed, i)
    start = first - (first // MiB) * MiB
    return bytes(out[start:start + last - first + 1])


def send_streamed(port, method, path, headers, pieces, timeout=300):
    """Sends the pieces as the body as they are made; (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        conn.putheader("Authorization", SIGNED)
        for name, value in headers.items():
            conn.putheader(name, value)
        conn.endheaders()
        for piece in pieces:
            conn.send(piece)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def put_streamed(port, path, seed, size, headers=None):
    digest = hashlib.md5()

    def pieces():
        for piece in stream(seed, size):
            digest.update(piece)
            yield piece

    status, got, body = send_streamed(port, "PUT", path, dict({"Content-Length": str(size)}, **(headers or {})),
                                      pieces())
    return status, got, body, digest.hexdigest()


def read_streamed(port, path, headers=None):
    """(status, headers, md5 hex, length) of a GET read a piece at a time."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        conn.request("GET", path, headers=dict({"Authorization": SIGNED}, **(headers or {})))
        resp = conn.getresponse()
        digest = hashlib.md5()
        length = 0
        while True:
            piece = resp.read(MiB)
            if not piece:
                break
            digest.update(piece)
            length += len(piece)
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, digest.hexdigest(), length
    finally:
        conn.close()


def aws_chunked(pieces, trailer_name, trailer_value):
    for piece in pieces:
        yield b"%x\r\n" % len(piece) + piece + b"\r\n"
    yield b"0\r\n" + f"{trailer_name}:{trailer_value}\r\n\r\n".encode()


def http_chunked(pieces):
    for piece in pieces:
        yield b"%x\r\n" % len(piece) + piece + b"\r\n"
    yield b"0\r\n\r\n"


def framed_length(size, trailer):
    total = 0
    for piece in stream(0, size):
        total += len(b"%x\r\n" % len(piece)) + len(piece) + 2
    return total + len(b"0\r\n") + len(trailer) + 4


def crc32_b64(seed, size):
    crc = 0
    for piece in stream(seed, size):
        crc = zlib.crc32(piece, crc)
    return base64.b64encode(struct.pack(">I", crc)).decode()


@unittest.skipUnless(os.path.exists("/proc/self/status"), "needs /proc to read the server's memory")
class HugeObjects(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velk-s3-huge-")
        cls.server = Server(ephemeral=False, data_dir=os.path.join(cls.tmp.name, "data")).start()
        cls.port = cls.server.port
        cls.s3 = cls.server.client("s3", s3={"addressing_style": "path"})
        cls.s3.create_bucket(Bucket="huge")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.tmp.cleanup()

    def assertBoundedMemory(self, when):
        assert_peak_memory_below(self, self.server.proc.pid, MEMORY_BOUND, when)

    def spool_dir(self):
        return os.path.join(self.tmp.name, "data", "spool")

    def test_object_of_one_gib_put_and_read_back_whole_and_from_the_middle(self):
        size = GiB
        status, headers, body, md5 = put_streamed(self.port, "/huge/one-gib", 1, size)
        self.assertEqual(status, 200, body[:300])
        self.assertEqual(headers["etag"], f'"{md5}"')
        self.assertBoundedMemory("after the put")
        self.assertEqual(os.listdir(self.spool_dir()), [], "the body's file became the object")

        head = self.s3.head_object(Bucket="huge", Key="one-gib")
        self.assertEqual(head["ContentLength"], size)
        status, headers, got, length = read_streamed(self.port, "/huge/one-gib")
        self.assertEqual((status, length, got), (200, size, md5))

        first, last = size // 2 - 12345, size // 2 + 3 * MiB
        ranged = self.s3.get_object(Bucket="huge", Key="one-gib", Range=f"bytes={first}-{last}")
        self.assertEqual(ranged["ContentRange"], f"bytes {first}-{last}/{size}")
        self.assertTrue(ranged["Body"].read() == span(1, first, last))
        self.assertBoundedMemory("after reading the object back")

    def test_multipart_upload_of_two_gib(self):
        part, parts = 512 * MiB, 4
        upload = self.s3.create_multipart_upload(Bucket="huge", Key="two-gib")["UploadId"]
        listed, digests = [], b""
        for n in range(1, parts + 1):
            path = f"/huge/two-gib?partNumber={n}&uploadId={upload}"
            status, headers, body, md5 = put_streamed(self.port, path, 100 + n, part)
            self.assertEqual(status, 200, body[:300])
            self.assertEqual(headers["etag"], f'"{md5}"')
            listed.append({"PartNumber": n, "ETag": headers["etag"]})
            digests += bytes.fromhex(md5)
        self.assertBoundedMemory("after the parts")
        done = self.s3.complete_multipart_upload(Bucket="huge", Key="two-gib", UploadId=upload,
                                                 MultipartUpload={"Parts": listed})
        self.assertEqual(done["ETag"], '"%s-%d"' % (hashlib.md5(digests).hexdigest(), parts))
        self.assertEqual(self.s3.head_object(Bucket="huge", Key="two-gib")["ContentLength"], part * parts)

        # From the middle, across the boundary of the second and third parts.
        first, last = 2 * part - 5 * MiB - 7, 2 * part + 2 * MiB
        ranged = self.s3.get_object(Bucket="huge", Key="two-gib", Range=f"bytes={first}-{last}")
        expected = span(102, first - part, part - 1) + span(103, 0, last - 2 * part)
        self.assertTrue(ranged["Body"].read() == expected)
        self.assertBoundedMemory("after joining and reading the parts")

    def test_framed_bodies_are_undone_into_the_object(self):
        size = 48 * MiB + 5
        md5 = hashlib.md5(b"".join(stream(7, size))).hexdigest()
        crc = crc32_b64(7, size)
        wrong = crc32_b64(8, size)
        cases = [
            # (key, framing, trailing crc32, status)
            ("aws-chunked", "aws", crc, 200),
            ("aws-chunked-bad-checksum", "aws", wrong, 400),
            ("http-chunked", "http", None, 200),
        ]
        for key, framing, checksum, status in cases:
            with self.subTest(key):
                if framing == "aws":
                    trailer = f"x-amz-checksum-crc32:{checksum}"
                    headers = {"Content-Encoding": "aws-chunked", "x-amz-decoded-content-length": str(size),
                               "x-amz-content-sha256": "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                               "x-amz-trailer": "x-amz-checksum-crc32",
                               "Content-Length": str(framed_length(size, trailer))}
                    body = aws_chunked(stream(7, size), "x-amz-checksum-crc32", checksum)
                else:
                    headers = {"Transfer-Encoding": "chunked"}
                    body = http_chunked(stream(7, size))
                got_status, got, text = send_streamed(self.port, "PUT", f"/huge/{key}", headers, body)
                self.assertEqual(got_status, status, text[:300])
                if status != 200:
                    self.assertIn(b"<Code>BadDigest</Code>", text)
                    listed = self.s3.list_objects_v2(Bucket="huge", Prefix=key).get("Contents", [])
                    self.assertEqual(listed, [])
                    continue
                self.assertEqual(got["etag"], f'"{md5}"')
                answer = self.s3.get_object(Bucket="huge", Key=key)
                self.assertEqual(answer["ContentLength"], size)
                self.assertNotIn("ContentEncoding", answer)
                self.assertEqual(hashlib.md5(answer["Body"].read()).hexdigest(), md5)
        self.assertEqual(os.listdir(self.spool_dir()), [])
        self.assertBoundedMemory("after the framed bodies")

    def test_other_calls_read_a_kept_body_as_sent(self):
        # A document far above the size kept in memory goes to a file like
        # an upload; the call reads it back whole.
        document = (b'<Tagging><TagSet><Tag><Key>big</Key><Value>body</Value></Tag></TagSet>' + b" " * (12 * MiB) +
                    b"</Tagging>")
        status, _, text = send_streamed(self.port, "PUT", "/huge?tagging", {"Content-Length": str(len(document))},
                                        [document])
        self.assertIn(status, (200, 204), text[:300])
        self.assertEqual(self.s3.get_bucket_tagging(Bucket="huge")["TagSet"], [{"Key": "big", "Value": "body"}])
        self.assertEqual(os.listdir(self.spool_dir()), [])


class KilledUpload(unittest.TestCase):
    def test_a_killed_upload_leaves_no_object(self):
        with tempfile.TemporaryDirectory(prefix="velk-s3-killed-") as tmp:
            data = os.path.join(tmp, "data")
            server = Server(ephemeral=False, data_dir=data).start()
            try:
                s3 = server.client("s3", s3={"addressing_style": "path"})
                s3.create_bucket(Bucket="cut")
                s3.put_object(Bucket="cut", Key="kept", Body=b"kept")
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
                conn.putrequest("PUT", "/cut/partial", skip_accept_encoding=True)
                conn.putheader("Authorization", SIGNED)
                conn.putheader("Content-Length", str(GiB))
                conn.endheaders()
                sent = 0
                for piece in stream(3, 96 * MiB):
                    conn.send(piece)
                    sent += len(piece)
                spool = os.path.join(data, "spool")
                deadline = time.time() + 30
                while time.time() < deadline:
                    kept = [os.path.getsize(os.path.join(spool, f)) for f in os.listdir(spool)]
                    if kept and kept[0] >= sent - 8 * MiB:
                        break
                    time.sleep(0.05)
                self.assertTrue(kept, "the body was not being kept in a file")
                server.stop(sig=signal.SIGKILL)
                conn.close()

                server.start()
                # A restart listens on a port of its own.
                s3 = server.client("s3", s3={"addressing_style": "path"})
                with self.assertRaises(botocore.exceptions.ClientError) as cm:
                    s3.head_object(Bucket="cut", Key="partial")
                self.assertEqual(cm.exception.response["ResponseMetadata"]["HTTPStatusCode"], 404)
                keys = [o["Key"] for o in s3.list_objects_v2(Bucket="cut").get("Contents", [])]
                self.assertEqual(keys, ["kept"])
                self.assertEqual(os.listdir(spool), [], "the cut body's file was left behind")
                self.assertEqual(s3.get_object(Bucket="cut", Key="kept")["Body"].read(), b"kept")
            finally:
                server.close()


if __name__ == "__main__":
    unittest.main()
