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
import socket
import sys
import time
import unittest
import urllib.parse

from harness import Server, read_answer
# Its helpers only: a module, so that its tests do not run here too.
import test_connection_budget as budget_tests

LIMIT = 60
READERS = 300
SIZE = 8 * 1024 * 1024
HEALTH = b"GET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


class SlowDownloadsUnderALowLimit(unittest.TestCase):
    def setUp(self):
        budget_tests.raise_own_limit(self, 2 * READERS + 200)
        # Timers far longer than the test: no reader is cut for reading slowly.
        self.server = Server("--idle-timeout", "600", "--header-timeout", "600")
        self.server.preexec_fn = budget_tests.limit_descriptors(512, 512)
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
        """A client that asks for the large object and looks at its answer's
        head, then reads nothing (a refusal it reads whole): (socket,
        status, the refusal or None)."""
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(LIMIT)
        sock.connect(("127.0.0.1", self.server.port))
        sock.sendall(self.request)
        seen = b""
        while b"\r\n\r\n" not in seen:
            seen = sock.recv(4096, socket.MSG_PEEK)
            if not seen:
                break
        status = int(seen.split(b" ", 2)[1]) if seen.startswith(b"HTTP/1.1 ") else None
        return sock, status, None if status == 200 else read_answer(sock)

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
        for sock, status, answer in refused:
            self.assertEqual(status, 503, answer[:300])
            self.assertIn(b"<Code>SlowDown</Code>", answer)
            self.assertIn(b"no descriptor left to stream another download", answer)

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
        for sock, _, _ in streaming[:2] + [readers[-1]]:
            data = read_answer(sock).partition(b"\r\n\r\n")[2]
            self.assertEqual(len(data), SIZE)
            self.assertEqual(hashlib.md5(data).digest(), hashlib.md5(self.body).digest())

        output = self.server.output()
        self.assertNotIn("accept failed", output)
        self.assertNotIn("cannot open object file", output)
        self.assertNotIn("refusing connections with 503", output)
        self.assertIsNotNone(re.search(r"refusing downloads with 503", output))


if __name__ == "__main__":
    unittest.main()
