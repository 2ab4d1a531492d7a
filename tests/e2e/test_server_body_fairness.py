"""The body memory (--http-body-memory) cannot be held for nothing and serves
waiting bodies in order:
- a client that declares large bodies and trickles them, over HTTP/2 or
  HTTP/1.1, gives its memory back and is answered 503: mid-size calls of
  SQS, DynamoDB and S3 beside it are answered within 15 s;
- a body that cannot have memory within the bound (the budget held by a
  body that does keep arriving) is answered 503 in its service's error form
  (S3's SlowDown, ServiceUnavailable elsewhere), never dropped;
- a body larger than the whole budget, beside a stream of small ones that
  keeps it full, is admitted before the ones that came after it;
- HTTP/2 bodies that wait for their turn to hear 100 (the connection tells
  at most 4 MiB of declared bodies to go on at once) are never refused for
  that wait, while other bodies wait for the budget;
- the rate a body holding memory must keep while others wait is
  --http-body-min-rate: uploads at 40 and 16 KiB/s are served under the
  default and refused under a rate above theirs."""
import http.client
import json
import select
import socket
import sys
import threading
import time
import unittest

import boto3
from botocore.config import Config

from harness import Server
from test_server_http2 import H2Client, request_fields

try:
    import h2  # noqa: F401
except ImportError:
    sys.path.append("/usr/lib/python3/dist-packages")

KiB = 1024
MiB = 1024 * KiB
AUTH = {
    "s3": ("AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/s3/aws4_request, SignedHeaders=host, "
           "Signature=0"),
    "dynamodb": ("AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/dynamodb/aws4_request, "
                 "SignedHeaders=host, Signature=0"),
    "sqs": ("AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/sqs/aws4_request, SignedHeaders=host, "
            "Signature=0"),
}
# The bound the calls beside a hog are answered within.
ANSWERED_WITHIN = 15


def dynamodb_put_head(length):
    return {"content-type": "application/x-amz-json-1.0", "x-amz-target": "DynamoDB_20120810.PutItem",
            "authorization": AUTH["dynamodb"], "x-amz-date": "20260101T000000Z", "content-length": str(length)}


def s3_put_head(length):
    return {"authorization": AUTH["s3"], "x-amz-date": "20260101T000000Z",
            "x-amz-content-sha256": "UNSIGNED-PAYLOAD", "content-length": str(length)}


def http1_head(method, path, port, fields):
    return (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" +
            "".join(f"{k}: {v}\r\n" for k, v in fields.items()) + "\r\n").encode()


def recv_some(sock, most):
    """Up to `most` bytes from `sock`; b"" at its end or on an error."""
    try:
        return sock.recv(most)
    except OSError:
        return b""


def read_http1_interim(sock):
    """The status of the first answer head on `sock` (an interim 100, or the
    final answer's), reading no further than its end; None when it closed
    first."""
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        got = recv_some(sock, 1)
        if not got:
            return None
        data += got
    return int(data.split(b" ", 2)[1])


def read_http1_answer(sock):
    """(status, body) of the answer on `sock`; None when it closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = recv_some(sock, 65536)
        if not got:
            return None
        data += got
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(body) < length:
        got = recv_some(sock, 65536)
        if not got:
            break
        body += got
    return int(head.split(b" ", 2)[1]), body


class Http2Hog(threading.Thread):
    """One HTTP/2 connection with `streams` DynamoDB PutItem streams of
    `size` bytes declared, each sent a byte at a time, one a second, for as
    long as the server lets it; what each stream was answered is kept."""

    def __init__(self, port, streams, size):
        super().__init__(daemon=True)
        self.c = H2Client(port)
        self.sids = []
        for _ in range(streams):
            sid = self.c.conn.get_next_available_stream_id()
            self.c.conn.send_headers(sid, request_fields(port, "POST", "/", list(dynamodb_put_head(size).items())))
            self.sids.append(sid)
        self.c.flush()
        self.stop = threading.Event()

    def run(self):
        self.c.sock.settimeout(1)
        while not self.stop.is_set() and not all(self.c.answered(s) for s in self.sids):
            for sid in self.sids:
                if not self.c.answered(sid):
                    try:
                        self.c.conn.send_data(sid, b"{")
                    except Exception:
                        pass
            try:
                self.c.flush()
                self.c.pump()
            except socket.timeout:
                pass
            except OSError:
                break

    def answers(self):
        return {sid: (self.c.status.get(sid), bytes(self.c.bodies.get(sid, b""))) for sid in self.sids
                if sid in self.c.status}

    def close(self):
        self.stop.set()
        self.join(30)
        self.c.close()


class Http1Hog(threading.Thread):
    """`connections` HTTP/1.1 DynamoDB PutItems of `size` bytes declared,
    each sent a byte a second; each connection's answer is kept."""

    def __init__(self, port, connections, size):
        super().__init__(daemon=True)
        self.socks = []
        for _ in range(connections):
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            s.sendall(http1_head("POST", "/", port, dynamodb_put_head(size)))
            self.socks.append(s)
        self.got = {}
        self.stop = threading.Event()
        self.readers = [threading.Thread(target=self.read, args=(i,), daemon=True) for i in range(connections)]
        for r in self.readers:
            r.start()

    def read(self, i):
        self.got[i] = read_http1_answer(self.socks[i])

    def run(self):
        while not self.stop.wait(1) and len(self.got) < len(self.socks):
            for i, s in enumerate(self.socks):
                if i not in self.got:
                    try:
                        s.sendall(b"{")
                    except OSError:
                        pass

    def answers(self):
        return {i: a for i, a in self.got.items() if a is not None}

    def close(self):
        self.stop.set()
        self.join(30)
        for s in self.socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for r in self.readers:
            r.join(30)


class TricklingHogs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--http-body-memory", "16", "--idle-timeout", "60",
                            env={"SPDLOG_LEVEL": "debug"}).start()
        # The SDK's own retries, as a user has them.
        config = Config(retries={"mode": "standard"}, read_timeout=60)
        make = lambda name: boto3.client(name, endpoint_url=cls.server.endpoint, region_name="us-east-1",  # noqa
                                         aws_access_key_id="test", aws_secret_access_key="test", config=config)
        cls.sqs, cls.ddb, cls.s3 = make("sqs"), make("dynamodb"), make("s3")
        cls.queue = cls.sqs.create_queue(QueueName="beside-hog")["QueueUrl"]
        cls.ddb.create_table(TableName="beside-hog", AttributeDefinitions=[{"AttributeName": "pk",
                                                                          "AttributeType": "S"}],
                             KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}], BillingMode="PAY_PER_REQUEST")
        cls.s3.create_bucket(Bucket="beside-hog")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def mid_size_calls(self, tag):
        """A 200 KB SQS message, a 300 KB DynamoDB item and a 1 MiB S3 PUT,
        side by side: how long each took to succeed, or the error it got."""
        calls = {
            "sqs": lambda: self.sqs.send_message(QueueUrl=self.queue, MessageBody="m" * (200 * 1000)),
            "dynamodb": lambda: self.ddb.put_item(TableName="beside-hog",
                                                  Item={"pk": {"S": tag}, "v": {"S": "d" * (300 * 1000)}}),
            "s3": lambda: self.s3.put_object(Bucket="beside-hog", Key=tag, Body=b"s" * MiB),
        }
        took = {}

        def run(name, fn):
            t = time.monotonic()
            try:
                fn()
                took[name] = time.monotonic() - t
            except Exception as e:  # noqa: BLE001 -- reported by the assertion below
                took[name] = e

        threads = [threading.Thread(target=run, args=item, daemon=True) for item in calls.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        return took

    def check_hog(self, start_hog):
        mark = self.server.lines_printed()
        # Five bodies of 4 MiB: four hold the whole budget, one waits.
        hog = start_hog(self.server.port, 5, 4 * MiB)
        hog.start()
        self.addCleanup(hog.close)
        self.server.wait_for_lines(r"request body waits for memory", since=mark)
        took = self.mid_size_calls("beside")
        for name, t in took.items():
            self.assertIsInstance(t, float, f"{name}: {t}")
            self.assertLess(t, ANSWERED_WITHIN, name)
        # Bodies that held the budget were answered busy, in DynamoDB's
        # error form, stream by stream or connection by connection, never
        # dropped: as many as the waiting calls needed (the others may hold
        # their memory on while no one waits).
        answers = hog.answers()
        self.assertGreaterEqual(len(answers), 1, answers)
        for status, body in answers.values():
            self.assertEqual(status, 503, body)
            self.assertEqual(json.loads(body)["__type"].rsplit("#", 1)[-1], "ServiceUnavailable")
        hog.close()
        after = self.mid_size_calls("after")
        for name, t in after.items():
            self.assertIsInstance(t, float, f"{name}: {t}")
        print(f"\n  beside the hog: {({k: round(v, 2) for k, v in took.items()})}; "
              f"once it is gone: {({k: round(v, 2) for k, v in after.items()})}", file=sys.stderr)
        self.assertEqual(self.ddb.get_item(TableName="beside-hog", Key={"pk": {"S": "beside"}})["Item"]["v"]["S"],
                         "d" * (300 * 1000))

    def test_a_trickling_http2_client_gives_its_memory_back(self):
        self.check_hog(Http2Hog)

    def test_trickling_http1_connections_give_their_memory_back(self):
        self.check_hog(Http1Hog)


class AdmissionBound(unittest.TestCase):
    def setUp(self):
        self.server = Server("--http-body-memory", "16", "--idle-timeout", "60").start()
        self.addCleanup(self.server.close)
        self.server.client("s3").create_bucket(Bucket="bound")

    def test_a_body_that_cannot_have_memory_in_time_is_answered_busy_in_its_services_form(self):
        port = self.server.port
        # A DynamoDB body that takes the whole budget and keeps arriving,
        # 64 KiB a quarter second, well above the rate it must keep.
        holder = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.addCleanup(holder.close)
        holder.sendall(http1_head("POST", "/", port, {**dynamodb_put_head(16 * MiB), "expect": "100-continue"}))
        # Its 100 says it holds the budget: only then do the others come.
        self.assertEqual(read_http1_interim(holder), 100)
        stop = threading.Event()
        self.addCleanup(stop.set)

        def keep_arriving():
            while not stop.wait(0.25):
                try:
                    holder.sendall(b" " * (64 * KiB))
                except OSError:
                    return

        threading.Thread(target=keep_arriving, daemon=True).start()
        # An SQS message over HTTP/1.1 and an S3 PUT over HTTP/2 wait.
        sqs_body = json.dumps({"QueueUrl": "http://x/000000000000/q", "MessageBody": "m" * (200 * 1000)}).encode()
        sqs = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.addCleanup(sqs.close)
        sqs_answer = {}

        def send_sqs():
            sqs.sendall(http1_head("POST", "/", port, {
                "content-type": "application/x-amz-json-1.0", "x-amz-target": "AmazonSQS.SendMessage",
                "authorization": AUTH["sqs"], "x-amz-date": "20260101T000000Z",
                "content-length": str(len(sqs_body))}))
            try:
                sqs.sendall(sqs_body)
            except OSError:
                pass
            sqs_answer["got"] = read_http1_answer(sqs)

        sender = threading.Thread(target=send_sqs, daemon=True)
        sender.start()
        c = H2Client(port)
        self.addCleanup(c.close)
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, request_fields(port, "PUT", "/bound/k", list(s3_put_head(MiB).items()) +
                                                [("expect", "100-continue")]))
        c.conn.send_data(sid, b"b" * min(c.conn.max_outbound_frame_size, c.conn.local_flow_control_window(sid)))
        c.flush()
        c.until(lambda: sid in c.status, "the S3 answer")
        self.assertEqual(c.status[sid], 503)
        c.until(lambda: c.answered(sid), "the end of the S3 answer")
        self.assertIn(b"<Code>SlowDown</Code>", bytes(c.bodies.get(sid, b"")))
        # Its body never had memory: it was never told to go on.
        self.assertNotIn(sid, c.interim)
        sender.join(60)
        self.assertIsNotNone(sqs_answer.get("got"), "the SQS call was dropped without an answer")
        status, body = sqs_answer["got"]
        self.assertEqual(status, 503, body)
        self.assertEqual(json.loads(body)["__type"].rsplit("#", 1)[-1], "ServiceUnavailable")
        # Once the holder is gone, the same PUT hears its 100 and is stored.
        stop.set()
        holder.close()
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, request_fields(port, "PUT", "/bound/k", list(s3_put_head(MiB).items()) +
                                                [("expect", "100-continue")]))
        c.flush()
        c.until(lambda: sid in c.interim, "the interim 100")
        self.assertEqual(c.interim[sid], [100])
        body = b"k" * MiB
        sent = 0
        while sent < len(body):
            n = min(c.conn.max_outbound_frame_size, c.conn.local_flow_control_window(sid), len(body) - sent)
            if n <= 0:
                self.assertTrue(c.pump(), "the server closed the connection")
                continue
            c.conn.send_data(sid, body[sent:sent + n], end_stream=sent + n == len(body))
            sent += n
            c.flush()
        c.until(lambda: sid in c.ended, "the PUT's answer")
        self.assertEqual(c.status[sid], 200, bytes(c.bodies.get(sid, b"")))
        self.assertEqual(self.server.client("s3").get_object(Bucket="bound", Key="k")["Body"].read(), body)


class OrderOfAdmission(unittest.TestCase):
    def setUp(self):
        self.server = Server("--http-body-memory", "16", "--idle-timeout", "60").start()
        self.addCleanup(self.server.close)
        self.server.client("s3").create_bucket(Bucket="order")

    def test_a_body_larger_than_the_budget_goes_before_the_small_ones_after_it(self):
        port = self.server.port
        stop = threading.Event()
        small = {"answered": 0}
        body = b"s" * MiB

        def small_puts(n):
            # 1 MiB S3 PUTs one after another, as long as the test lasts.
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            while not stop.is_set():
                try:
                    conn.request("PUT", f"/order/small-{n}", body=body,
                                 headers={k: v for k, v in s3_put_head(MiB).items() if k != "content-length"})
                    conn.getresponse().read()
                    small["answered"] += 1
                except (OSError, http.client.HTTPException):
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.close()

        # Twenty-four in flight at once: the budget (16 MiB) stays full.
        loaders = [threading.Thread(target=small_puts, args=(n,), daemon=True) for n in range(24)]
        for t in loaders:
            t.start()
        self.addCleanup(lambda: [t.join(60) for t in loaders])
        self.addCleanup(stop.set)
        deadline = time.monotonic() + 60
        while small["answered"] < 48 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(small["answered"], 48, "the small bodies were not served")
        # A 20 MiB DynamoDB body: read whole (and refused by DynamoDB as an
        # item too large) while the small ones keep coming.
        large = b'{"TableName": "t", "Item": {"pk": {"S": "' + b"x" * (20 * MiB) + b'"}}}'
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.addCleanup(conn.close)
        during = small["answered"]
        conn.request("POST", "/", body=large, headers={k: v for k, v in dynamodb_put_head(len(large)).items()
                                                      if k != "content-length"})
        answer = conn.getresponse()
        data = answer.read()
        still_coming = not stop.is_set() and all(t.is_alive() for t in loaders)
        stop.set()
        self.assertTrue(still_coming)
        self.assertNotEqual(answer.status, 503, data)
        self.assertEqual(answer.status, 400, data)
        self.assertGreater(small["answered"], during)


def queue_a_waiting_body(server, port):
    """A DynamoDB body of the whole budget (16 MiB) that sends its header
    with `Expect: 100-continue` and waits: while something else holds part
    of the budget it waits for memory, and other bodies with it. Returns its
    socket once the server has said it waits."""
    mark = server.lines_printed()
    waiter = socket.create_connection(("127.0.0.1", port), timeout=60)
    waiter.sendall(http1_head("POST", "/", port, {**dynamodb_put_head(16 * MiB), "expect": "100-continue"}))
    server.wait_for_lines(r"HTTP/1.1 request body waits for memory", since=mark)
    return waiter


class ContinueTurns(unittest.TestCase):
    def setUp(self):
        self.server = Server("--http-body-memory", "16", "--idle-timeout", "60",
                             env={"SPDLOG_LEVEL": "debug"}).start()
        self.addCleanup(self.server.close)
        self.s3 = self.server.client("s3")
        self.s3.create_bucket(Bucket="turns")

    def test_bodies_waiting_for_their_turn_to_hear_100_are_never_refused_for_it(self):
        port = self.server.port
        c = H2Client(port)
        self.addCleanup(c.close)
        # Six 1 MiB PUTs on one connection, each waiting for its 100: four
        # (4 MiB) hear it at once, the last two wait for their turn.
        bodies = {}
        for n in range(6):
            sid = c.conn.get_next_available_stream_id()
            c.conn.send_headers(sid, request_fields(port, "PUT", f"/turns/k{n}", list(s3_put_head(MiB).items()) +
                                                    [("expect", "100-continue")]))
            bodies[sid] = bytes([ord("a") + n]) * MiB
        c.flush()
        sids = list(bodies)
        first, rest = sids[:4], sids[4:]
        c.until(lambda: all(sid in c.interim for sid in first), "the first four 100s")
        # Another client's body waits for the budget meanwhile.
        waiter = queue_a_waiting_body(self.server, port)
        self.addCleanup(waiter.close)
        sent = dict.fromkeys(sids, 0)

        def send_some(sid, most):
            n = min(most, c.conn.max_outbound_frame_size, c.conn.local_flow_control_window(sid),
                    len(bodies[sid]) - sent[sid])
            if n > 0:
                c.conn.send_data(sid, bodies[sid][sent[sid]:sent[sid] + n],
                                 end_stream=sent[sid] + n == len(bodies[sid]))
                sent[sid] += n
                c.flush()
            return n

        def take_in(timeout):
            if select.select([c.sock], [], [], timeout)[0]:
                self.assertTrue(c.pump(), "the server closed the connection")

        # The four share a slow link, the first slowest: 4 MiB over about
        # ten seconds, well above the rate a body holding memory must keep,
        # while the last two wait longer than the grace a holder has.
        rate, started, total = 400 * KiB, time.monotonic(), 0
        shares = {first[0]: 8 * KiB, **{sid: 16 * KiB for sid in first[1:]}}
        while any(sent[sid] < MiB for sid in first):
            for sid in first:
                if sent[sid] >= MiB:
                    continue
                wait = started + total / rate - time.monotonic()
                if wait > 0:
                    take_in(wait)
                n = send_some(sid, shares[sid])
                if n == 0:
                    take_in(0.05)
                total += n
        took = time.monotonic() - started
        # The other client gives up: the budget is free again.
        waiter.close()
        c.until(lambda: all(sid in c.ended or sid in c.resets for sid in first), "the first four answers")
        c.until(lambda: all(sid in c.interim or c.answered(sid) for sid in rest), "the last two 100s")
        while not all(c.answered(sid) for sid in rest):
            if not any(sid in c.interim and sent[sid] < MiB and send_some(sid, 1 << 20) for sid in rest):
                take_in(1)
        statuses = {sid: c.status.get(sid) for sid in sids}
        self.assertEqual(statuses, dict.fromkeys(sids, 200),
                         {sid: bytes(c.bodies.get(sid, b""))[:300] for sid in sids if statuses[sid] != 200})
        self.assertGreater(took, 8, "the first four came too fast to keep the last two waiting")
        for n, sid in enumerate(sids):
            self.assertEqual(self.s3.get_object(Bucket="turns", Key=f"k{n}")["Body"].read(), bodies[sid])


class PacedUpload(threading.Thread):
    """An HTTP/1.1 S3 PUT of `seconds` at `rate` bytes a second, sent by the
    client on a fixed schedule (a late piece is sent as soon as it can be,
    never early), its answer read as it comes."""

    def __init__(self, port, key, rate, seconds):
        super().__init__(daemon=True)
        self.size = rate * seconds
        self.piece = rate // 4
        self.body = bytes([ord("a") + len(key) % 26]) * self.size
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.sendall(http1_head("PUT", f"/rate/{key}", port,
                                     {**s3_put_head(self.size), "expect": "100-continue"}))
        self.answer = None
        self.reader = threading.Thread(target=self.read, daemon=True)

    def heard_continue(self):
        return read_http1_interim(self.sock) == 100

    def read(self):
        self.answer = read_http1_answer(self.sock)

    def run(self):
        self.reader.start()
        started = time.monotonic()
        for k, at in enumerate(range(0, self.size, self.piece)):
            if self.answer is not None:
                break
            wait = started + k * 0.25 - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                self.sock.sendall(self.body[at:at + self.piece])
            except OSError:
                break
        self.reader.join(60)

    def close(self):
        self.sock.close()


class MinimumRate(unittest.TestCase):
    def uploads_beside_a_waiting_body(self, *args):
        """Uploads at 40 and 16 KiB/s of twelve seconds each while another
        body waits for memory: what each was answered, and the server's S3
        client."""
        server = Server("--http-body-memory", "16", "--idle-timeout", "60", *args,
                        env={"SPDLOG_LEVEL": "debug"}).start()
        self.addCleanup(server.close)
        s3 = server.client("s3")
        s3.create_bucket(Bucket="rate")
        uploads = {rate: PacedUpload(server.port, f"at-{rate}", rate * KiB, 12) for rate in (40, 16)}
        for u in uploads.values():
            self.addCleanup(u.close)
            # Its 100 says it holds its memory.
            self.assertTrue(u.heard_continue())
        for u in uploads.values():
            u.start()
        waiter = queue_a_waiting_body(server, server.port)
        self.addCleanup(waiter.close)
        for u in uploads.values():
            u.join(90)
        return uploads, s3

    def test_honest_slow_uploads_keep_the_default_rate(self):
        uploads, s3 = self.uploads_beside_a_waiting_body()
        for rate, u in uploads.items():
            self.assertIsNotNone(u.answer, f"{rate} KiB/s: no answer")
            self.assertEqual(u.answer[0], 200, f"{rate} KiB/s: {u.answer[1][:300]}")
            self.assertEqual(s3.get_object(Bucket="rate", Key=f"at-{rate}")["Body"].read(), u.body)

    def test_uploads_slower_than_the_rate_set_give_their_memory_back(self):
        uploads, _ = self.uploads_beside_a_waiting_body("--http-body-min-rate", "100")
        for rate, u in uploads.items():
            self.assertIsNotNone(u.answer, f"{rate} KiB/s: no answer")
            self.assertEqual(u.answer[0], 503, f"{rate} KiB/s: {u.answer[1][:300]}")
            self.assertIn(b"<Code>SlowDown</Code>", u.answer[1])


if __name__ == "__main__":
    unittest.main()
