"""Request bodies held in memory share one budget (--http-body-memory) across
HTTP/2 streams and HTTP/1.1 connections: a body past it waits, unread, while
health and small calls elsewhere are answered; once the held bodies are sent
whole, every body is stored."""
import http.client
import re
import select
import socket
import threading
import time
import unittest

from harness import Server
from test_server_http2 import H2Client, request_fields

KiB = 1024
# With a budget of 1 MiB (and each connection's 64 KiB of its own), two
# bodies of this size are held and a third waits.
SIZE = 400 * KiB
AUTH = ("AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/s3/aws4_request, SignedHeaders=host, "
        "Signature=0")
S3_FIELDS = [("authorization", AUTH), ("x-amz-date", "20260101T000000Z"),
             ("x-amz-content-sha256", "UNSIGNED-PAYLOAD")]
H2_WAITS = r"HTTP/2 request body waits for memory"
H1_WAITS = r"HTTP/1\.1 request body waits for memory"


def body_of(name):
    seed = name.encode()
    return (seed * (SIZE // len(seed) + 1))[:SIZE]


class Http1Put(threading.Thread):
    """A PUT over HTTP/1.1 that sends all its body but the last byte, then
    the last byte once `finish` is set, and reads the answer."""

    def __init__(self, port, key):
        super().__init__(daemon=True)
        self.port, self.key, self.body = port, key, body_of(key)
        self.finish = threading.Event()
        self.answer = b""

    def run(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=120) as s:
            head = (f"PUT /held/{self.key} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                    f"Content-Length: {len(self.body)}\r\n"
                    + "".join(f"{k}: {v}\r\n" for k, v in S3_FIELDS) + "\r\n").encode()
            s.sendall(head + self.body[:-1])
            self.finish.wait(120)
            s.sendall(self.body[-1:])
            while b"\r\n\r\n" not in self.answer:
                data = s.recv(65536)
                if not data:
                    break
                self.answer += data

    def status(self):
        return int(self.answer.split(b" ", 2)[1]) if self.answer else None


class HeldBodies(unittest.TestCase):
    def setUp(self):
        # A long idle timeout: nothing in this test ends by a timer.
        self.server = Server("--http-body-memory", "1", "--idle-timeout", "120",
                             env={"SPDLOG_LEVEL": "debug"}).start()
        self.addCleanup(self.server.close)
        self.server.client("s3").create_bucket(Bucket="held")

    def send_available(self, c, streams, upto):
        """Sends each stream's body as far as its windows allow, at most
        `upto(body)` bytes of it; True when anything was sent."""
        sent_any = False
        for sid, st in streams.items():
            limit = upto(st["body"])
            while st["sent"] < limit:
                n = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, limit - st["sent"])
                if n <= 0:
                    break
                end = st["sent"] + n == len(st["body"])
                c.conn.send_data(sid, st["body"][st["sent"]:st["sent"] + n], end_stream=end)
                st["sent"] += n
                sent_any = True
        c.flush()
        return sent_any

    def test_held_bodies_wait_others_are_served_and_all_are_stored_once_sent(self):
        port = self.server.port
        mark = self.server.lines_printed()
        c = H2Client(port)
        self.addCleanup(c.close)
        streams = {}
        for i in range(6):
            sid = c.conn.get_next_available_stream_id()
            key = f"h2-{i}"
            c.conn.send_headers(sid, request_fields(port, "PUT", f"/held/{key}",
                                                    S3_FIELDS + [("content-length", str(SIZE))]))
            streams[sid] = {"key": key, "body": body_of(key), "sent": 0}
        c.flush()
        # All but the last byte of each, in stream order, as far as the
        # server opens the windows: the first two are held, the rest wait.
        waiting = False
        deadline = time.monotonic() + 60
        while not waiting:
            self.assertLess(time.monotonic(), deadline, "no body waited for memory")
            self.send_available(c, streams, lambda b: len(b) - 1)
            self.assertFalse(all(st["sent"] == SIZE - 1 for st in streams.values()),
                             "every body was let in past the budget")
            if select.select([c.sock], [], [], 0.2)[0]:
                self.assertTrue(c.pump(), "the server closed the connection")
            with self.server.printed:
                waiting = any(l is not None and re.search(H2_WAITS, l) for l in self.server.lines[mark:])

        # Across connections: two HTTP/1.1 bodies wait too, unread.
        puts = [Http1Put(port, f"h1-{i}") for i in range(2)]
        for p in puts:
            p.start()
        self.server.wait_for_lines(H1_WAITS, count=2, since=mark)

        # Others are served meanwhile: health on a connection of each
        # version, and a small SQS call.
        health = H2Client(port)
        self.addCleanup(health.close)
        hid = health.get("/velk-api/health")
        health.until(lambda: hid in health.ended, "the health answer")
        self.assertEqual(health.status[hid], 200)
        self.assertEqual(self.server.request("GET", "/velk-api/health")[0], 200)
        sqs = self.server.client("sqs")
        url = sqs.create_queue(QueueName="beside")["QueueUrl"]
        sqs.send_message(QueueUrl=url, MessageBody="small")
        self.assertEqual(sqs.receive_message(QueueUrl=url)["Messages"][0]["Body"], "small")
        self.assertFalse(any(p.answer for p in puts))

        # The bodies are sent whole: every one is answered and stored.
        for p in puts:
            p.finish.set()
        while not all(sid in c.ended or sid in c.resets for sid in streams):
            if not self.send_available(c, streams, len):
                self.assertTrue(c.pump(), "the server closed the connection")
        for sid, st in streams.items():
            self.assertNotIn(sid, c.resets, st["key"])
            self.assertEqual(c.status[sid], 200, (st["key"], bytes(c.bodies.get(sid, b""))))
        for p in puts:
            p.join(120)
            self.assertEqual(p.status(), 200, p.answer)
        s3 = self.server.client("s3")
        for key in [st["key"] for st in streams.values()] + [p.key for p in puts]:
            self.assertEqual(s3.get_object(Bucket="held", Key=key)["Body"].read(), body_of(key), key)

    def test_a_body_larger_than_the_whole_budget_is_taken_alone(self):
        # Declared (taken whole) and chunked (taken as it comes), each
        # three times the budget: either alone holds all there is.
        headers = {k: v for k, v in S3_FIELDS}
        status, _, answer = self.server.request("PUT", "/held/sized", headers=headers, body=b"s" * (3 * 1024 * KiB))
        self.assertEqual(status, 200, answer)
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=120)
        self.addCleanup(conn.close)
        conn.request("PUT", "/held/chunked", body=(b"c" * (64 * KiB) for _ in range(48)),
                     headers=dict(headers, **{"Transfer-Encoding": "chunked"}), encode_chunked=True)
        response = conn.getresponse()
        self.assertEqual(response.status, 200, response.read())
        s3 = self.server.client("s3")
        self.assertEqual(s3.get_object(Bucket="held", Key="sized")["Body"].read(), b"s" * (3 * 1024 * KiB))
        self.assertEqual(s3.get_object(Bucket="held", Key="chunked")["Body"].read(), b"c" * (3 * 1024 * KiB))


if __name__ == "__main__":
    unittest.main()
