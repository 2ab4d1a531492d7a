"""Slow downloads stay inside the descriptor budget: under a limit of 512,
300 clients each ask for a large object and read only the first bytes of
its answer, then stop (until the test tells them to go on). Each download
that streams holds its object's file open beside its socket, so only as
many stream as the budget of streamed files allows (the log names it); the
others are answered 503 `SlowDown` at once, with a text that says why, and
every connection is answered: health checks and a fast client's calls go
on, no accept fails and no file fails to open. Once readers go, their
shares come back, and the downloads that stream arrive whole.

Nothing here waits on time: each reader's answer head is read before the
next begins, the counts are the server's own, and the shares given back are
waited for by asking again."""
import hashlib
import os
import re
import resource
import socket
import sys
import time
import unittest
import urllib.parse

from harness import Server, read_answer

LIMIT = 60
READERS = 300
SIZE = 8 * 1024 * 1024
HEALTH = b"GET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def limit_descriptors(soft, hard):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


class SlowDownloadsUnderALowLimit(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = 2 * READERS + 200
        if hard != resource.RLIM_INFINITY and hard < needed:
            self.skipTest(f"needs {needed} descriptors, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, needed), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        # Timers far longer than the test: no reader is cut for reading slowly.
        self.server = Server("--idle-timeout", "600", "--header-timeout", "600")
        self.server.preexec_fn = limit_descriptors(512, 512)
        self.server.start()
        self.addCleanup(self.server.close)
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="slow")
        self.body = os.urandom(SIZE)
        s3.put_object(Bucket="slow", Key="big", Body=self.body)
        s3.put_object(Bucket="slow", Key="small", Body=b"small object")
        url = urllib.parse.urlsplit(s3.generate_presigned_url("get_object", Params={"Bucket": "slow", "Key": "big"}))
        self.request = f"GET {url.path}?{url.query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()

    def reader(self):
        """A client that asks for the large object and reads its answer's
        head (and what came with it), then nothing: (socket, status, what
        it read)."""
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(LIMIT)
        sock.connect(("127.0.0.1", self.server.port))
        sock.sendall(self.request)
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = sock.recv(4096)
            if not chunk:
                break
            got += chunk
        status = int(got.split(b" ", 2)[1]) if got.startswith(b"HTTP/1.1 ") else None
        return sock, status, got

    def health(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=LIMIT) as s:
            s.sendall(HEALTH)
            return read_answer(s)

    def test_slow_readers_leave_health_and_a_fast_client_answered(self):
        budget = int(self.server.wait_for_lines(r"at most \d+ downloads streamed")[0]
                     .split("at most ")[-1].split(" downloads")[0])
        self.assertLess(budget, READERS)
        readers = []
        self.addCleanup(lambda: [r[0].close() for r in readers])
        for i in range(READERS):
            readers.append(self.reader())
            if i % 50 == 49:
                self.assertTrue(self.health().startswith(b"HTTP/1.1 200"), i)
        streaming = [r for r in readers if r[1] == 200]
        refused = [r for r in readers if r[1] != 200]
        print(f"{len(streaming)} of {READERS} slow downloads streamed (the budget is {budget}), "
              f"{len(refused)} refused", file=sys.stderr)
        # Each streaming reader holds its share: exactly the budget streams.
        self.assertEqual(len(streaming), budget)
        for sock, status, got in refused:
            self.assertEqual(status, 503, got[:300])
            rest = read_answer_after(sock, got)
            self.assertIn(b"<Code>SlowDown</Code>", rest)
            self.assertIn(b"no descriptor left to stream another download", rest)

        # Every reader holds its socket, the streaming ones their files too:
        # health and a fast client are answered all the same.
        self.assertTrue(self.health().startswith(b"HTTP/1.1 200"))
        s3 = self.server.client("s3")
        self.assertEqual(s3.get_object(Bucket="slow", Key="small")["Body"].read(), b"small object")
        s3.put_object(Bucket="slow", Key="more", Body=b"x" * 100000)
        sqs = self.server.client("sqs")
        queue = sqs.create_queue(QueueName="still-answered")["QueueUrl"]
        sqs.send_message(QueueUrl=queue, MessageBody="m")
        self.assertEqual(sqs.receive_message(QueueUrl=queue)["Messages"][0]["Body"], "m")

        # The refused readers and a few streaming ones go: a new download
        # streams once their shares are back.
        for sock, _, _ in refused + streaming[2:]:
            sock.close()
        deadline = time.monotonic() + LIMIT
        while True:
            sock, status, got = self.reader()
            readers.append((sock, status, got))
            if status == 200:
                break
            self.assertLess(time.monotonic(), deadline, "no share came back")
            sock.close()
        # The streaming readers go on: each download arrives whole.
        for sock, _, got in streaming[:2] + [readers[-1]]:
            data = got.partition(b"\r\n\r\n")[2]
            while len(data) < SIZE:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
            self.assertEqual(len(data), SIZE)
            self.assertEqual(hashlib.md5(data).digest(), hashlib.md5(self.body).digest())

        output = self.server.output()
        self.assertNotIn("accept failed", output)
        self.assertNotIn("cannot open object file", output)
        self.assertNotIn("refusing connections with 503", output)
        self.assertIsNotNone(re.search(r"refusing downloads with 503", output))


def read_answer_after(sock, got):
    """The rest of an answer whose first bytes were `got`: its whole body by
    its Content-Length."""
    head, _, body = got.partition(b"\r\n\r\n")
    length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
    want = int(length[0].split(b":")[1]) if length else 0
    while len(body) < want:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


if __name__ == "__main__":
    unittest.main()
