"""SQS under hostile load: growth of stored state and oversized bodies."""
import json
import os
import resource
import select
import signal
import socket
import subprocess
import tempfile
import sqlite3
import sys
import time
import unittest

import botocore.exceptions

from harness import Server, SmallDiskTestCase, read_answer


def count_rows(db_path, table):
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as db:
        return db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]


SIGNED_SQS = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/sqs/aws4_request, "
              "SignedHeaders=host, Signature=0")


def raw_sqs_request(port, operation, payload):
    """Opens a connection and sends one awsJson SQS request; returns the socket unread."""
    body = json.dumps(payload).encode()
    head = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Amz-Target: AmazonSQS.{operation}\r\n"
            f"Content-Type: application/x-amz-json-1.0\r\nAuthorization: {SIGNED_SQS}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(head + body)
    return s


class ParkedLongPolls(unittest.TestCase):
    POLLS = 600

    def test_many_waiting_polls_hold_no_threads(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 2 * self.POLLS + 200:
            self.skipTest(f"needs {2 * self.POLLS + 200} file descriptors, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2 * self.POLLS + 200), hard))
        server = Server(env={"SPDLOG_LEVEL": "debug"}).start()
        polls = []
        try:
            sqs = server.client("sqs")
            waiting = sqs.create_queue(QueueName="parked")["QueueUrl"]
            busy = sqs.create_queue(QueueName="busy")["QueueUrl"]
            for _ in range(self.POLLS):
                polls.append(raw_sqs_request(server.port, "ReceiveMessage",
                                             {"QueueUrl": waiting, "WaitTimeSeconds": 20}))
            server.wait_for_lines("request parked", count=self.POLLS)
            if sys.platform.startswith("linux"):
                with open(f"/proc/{server.proc.pid}/status") as f:
                    threads = int([l for l in f if l.startswith("Threads:")][0].split()[1])
                print(f"\nserver threads with {self.POLLS} waiting polls: {threads}", file=sys.stderr)
                # Holding a thread each, the polls would take the pool to its
                # cap of 512; the burst of first passes may briefly add some.
                self.assertLess(threads, 300)

            # Every other call still gets a thread at once.
            started = time.monotonic()
            for i in range(5):
                sqs.send_message(QueueUrl=busy, MessageBody=f"m{i}")
            sqs.receive_message(QueueUrl=busy)
            with __import__("urllib.request").request.urlopen(server.endpoint + "/velk-api/trace", timeout=10):
                pass
            elapsed = time.monotonic() - started
            print(f"\nseven calls beside {self.POLLS} waiting polls took {elapsed:.3f} s", file=sys.stderr)
            # Not a bound on time, which a busy machine stretches: the calls
            # were answered while every poll still waits its 20 s, so none of
            # them waited for a poll to give a thread back.
            answered = select.select(polls, [], [], 0)[0]
            self.assertEqual(len(answered), 0, "a poll ended before the calls beside it were answered")

            # A send wakes a waiting poll, which answers with the message.
            sqs.send_message(QueueUrl=waiting, MessageBody="wake")
            woken = 0
            deadline = time.monotonic() + 10
            for s in polls:
                s.setblocking(False)
            while woken == 0 and time.monotonic() < deadline:
                for s in polls:
                    try:
                        if s.recv(1, socket.MSG_PEEK):
                            woken += 1
                    except BlockingIOError:
                        pass
                time.sleep(0.05)
            self.assertEqual(woken, 1)
            for s in polls:
                s.setblocking(True)

            # Shutdown ends every wait at once; each poll gets its (empty) answer.
            started = time.monotonic()
            server.proc.send_signal(signal.SIGTERM)
            server.proc.wait(20)
            elapsed = time.monotonic() - started
            print(f"SIGTERM with {self.POLLS} waiting polls: exit after {elapsed:.3f} s", file=sys.stderr)
            self.assertLess(elapsed, 5)
            self.assertEqual(server.proc.returncode, 0)
            answers = [read_answer(s) for s in polls[:20]]
            for a in answers:
                self.assertTrue(a.startswith(b"HTTP/1.1 200"), a[:100])
        finally:
            for s in polls:
                s.close()
            server.close()


class FullDisk(SmallDiskTestCase):
    """A data directory on a 24 MiB file system, filled through sends."""

    def server(self):
        return Server("--disk-reserve", "8", ephemeral=False, data_dir=self.data_dir).start()

    def fill(self, sqs, url):
        for i in range(2000):
            try:
                sqs.send_message(QueueUrl=url, MessageBody="x" * 100000)
            except botocore.exceptions.ClientError as e:
                self.assertEqual(e.response["Error"]["Message"], "storage error: database or disk is full")
                return i
        self.fail("the disk never filled")

    def test_a_full_disk_can_be_emptied_through_the_api(self):
        server = self.server()
        try:
            sqs = server.client("sqs")
            full = sqs.create_queue(QueueName="full")["QueueUrl"]
            spare = sqs.create_queue(QueueName="spare")["QueueUrl"]
            sent = self.fill(sqs, full)
            self.assertGreater(sent, 10)
            # Nothing acknowledged is lost: every accepted send is there.
            attrs = sqs.get_queue_attributes(QueueUrl=full, AttributeNames=["ApproximateNumberOfMessages"])
            self.assertEqual(int(attrs["Attributes"]["ApproximateNumberOfMessages"]), sent)
            got = sqs.receive_message(QueueUrl=full, MaxNumberOfMessages=10)
            self.assertEqual(len(got["Messages"]), 10)
            sqs.delete_message(QueueUrl=full, ReceiptHandle=got["Messages"][0]["ReceiptHandle"])
            sqs.purge_queue(QueueUrl=full)
            sqs.delete_queue(QueueUrl=spare)
            # The space has come back: sends work again.
            sqs.send_message(QueueUrl=full, MessageBody="after")
            self.assertGreater(self.fill(sqs, full), 10)
        finally:
            server.stop()

        # Full when it stopped: after a restart the same calls still work.
        server = self.server()
        try:
            sqs = server.client("sqs")
            full = sqs.get_queue_url(QueueName="full")["QueueUrl"]
            got = sqs.receive_message(QueueUrl=full, MaxNumberOfMessages=10)
            self.assertEqual(len(got["Messages"]), 10)
            sqs.purge_queue(QueueUrl=full)
            sqs.delete_queue(QueueUrl=full)
            self.assertNotIn("QueueUrls", sqs.list_queues())
            sqs.create_queue(QueueName="fresh")
        finally:
            server.stop()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int([l for l in f if l.startswith("VmRSS:")][0].split()[1])


@unittest.skipUnless(sys.platform.startswith("linux"), "reads /proc")
class OversizedBodies(unittest.TestCase):
    """SQS takes no body beyond its catalogue limit (16 MiB)."""

    def exchange(self, head, body_parts, port):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(head)
        sent = 0
        try:
            for p in body_parts:
                s.sendall(p)
                sent += len(p)
        except OSError:
            pass
        s.settimeout(30)
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        s.close()
        return data, sent

    def test_bodies_beyond_the_service_limit_are_refused_before_they_are_read(self):
        with Server() as server:
            def head(extra):
                return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
                        f"X-Amz-Target: AmazonSQS.SendMessage\r\nContent-Type: application/x-amz-json-1.0\r\n"
                        f"Authorization: {SIGNED_SQS}\r\nConnection: close\r\n{extra}\r\n").encode()

            # In memory the services' databases are migrated while the port
            # already answers; a reset opens every one of them, so that what
            # start-up still had to do is not counted as the bodies' growth.
            status, _, _ = server.request("POST", "/velk-api/reset")
            self.assertEqual(status, 200)
            before = rss_kib(server.proc.pid)
            # Four concurrent 400 MiB bodies used to be read and copied whole.
            started = time.monotonic()
            for _ in range(4):
                reply, sent = self.exchange(head("Content-Length: 419430400\r\n"), [], server.port)
                self.assertTrue(reply.startswith(b"HTTP/1.1 400"), reply[:100])
                self.assertIn(b"request body too large", reply[-200:])
            self.assertLess(time.monotonic() - started, 5)
            # Without a length the body is cut off at the limit.
            chunk = b"%x\r\n%s\r\n" % (1 << 20, b"a" * (1 << 20))
            reply, sent = self.exchange(head("Transfer-Encoding: chunked\r\n"), [chunk] * 96, server.port)
            self.assertTrue(reply.startswith(b"HTTP/1.1 400"), reply[:100])
            grown = rss_kib(server.proc.pid) - before
            print(f"\nRSS growth after oversized SQS bodies: {grown} KiB", file=sys.stderr)
            self.assertLess(grown, 64 * 1024)

            # A body within the limit reaches SQS, which answers for itself.
            sqs = server.client("sqs")
            url = sqs.create_queue(QueueName="big")["QueueUrl"]
            body = json.dumps({"QueueUrl": url, "MessageBody": "x" * (3 << 20)}).encode()
            reply, _ = self.exchange(head(f"Content-Length: {len(body)}\r\n"), [body], server.port)
            self.assertTrue(reply.startswith(b"HTTP/1.1 400"), reply[:100])
            self.assertIn(b"InvalidParameterValue", reply)
            # Services without a limit of their own keep the server's.
            reply, _ = self.exchange(
                f"PUT /bucket/key HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nConnection: close\r\n"
                f"Content-Length: {8 << 20}\r\n\r\n".encode(), [b"b" * (8 << 20)], server.port)
            self.assertNotIn(b"request body too large", reply)


class ReceiptGrowth(unittest.TestCase):
    def test_receipts_go_with_their_messages(self):
        with Server(ephemeral=False) as server:
            sqs = server.client("sqs")
            db = os.path.join(server.data_dir, "sqs.db")
            url = sqs.create_queue(QueueName="receipts")["QueueUrl"]
            other = sqs.create_queue(QueueName="receipts-other")["QueueUrl"]
            for i in range(10):
                sqs.send_message(QueueUrl=url, MessageBody=f"m{i}")
            handles = []
            # Every receive issues a handle; visibility 0 lets each message
            # be received again at once.
            for _ in range(5):
                got = sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10, VisibilityTimeout=0)
                handles += [m["ReceiptHandle"] for m in got.get("Messages", [])]
            self.assertGreaterEqual(len(handles), 10)
            self.assertEqual(count_rows(db, "receipts"), len(handles))

            # Any handle of a live message still works.
            sqs.delete_message(QueueUrl=url, ReceiptHandle=handles[0])
            for h in handles:
                sqs.delete_message(QueueUrl=url, ReceiptHandle=h)
            self.assertEqual(count_rows(db, "receipts"), 0)

            # A handle whose message is gone still succeeds, changing nothing;
            # one this queue never issued does not.
            sqs.delete_message(QueueUrl=url, ReceiptHandle=handles[-1])
            for bad in [handles[0][:-1] + ("0" if handles[0][-1] != "0" else "1"), "garbage"]:
                with self.assertRaises(botocore.exceptions.ClientError) as cm:
                    sqs.delete_message(QueueUrl=url, ReceiptHandle=bad)
                self.assertEqual(cm.exception.response["Error"]["Code"], "ReceiptHandleIsInvalid")
            with self.assertRaises(botocore.exceptions.ClientError) as cm:
                sqs.delete_message(QueueUrl=other, ReceiptHandle=handles[0])
            self.assertEqual(cm.exception.response["Error"]["Code"], "ReceiptHandleIsInvalid")

            # Purge and queue deletion take the receipts of their messages.
            for i in range(5):
                sqs.send_message(QueueUrl=url, MessageBody=f"p{i}")
                sqs.send_message(QueueUrl=other, MessageBody=f"o{i}")
            sqs.receive_message(QueueUrl=url, MaxNumberOfMessages=10)
            sqs.receive_message(QueueUrl=other, MaxNumberOfMessages=10)
            self.assertGreater(count_rows(db, "receipts"), 0)
            sqs.purge_queue(QueueUrl=url)
            sqs.delete_queue(QueueUrl=other)
            self.assertEqual(count_rows(db, "receipts"), 0)


if __name__ == "__main__":
    unittest.main()
