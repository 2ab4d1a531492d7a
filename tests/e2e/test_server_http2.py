"""HTTP/2 with prior knowledge on the server's one port: curl's own HTTP/2
for a server route and a signed S3 call, and hostile clients written with
the h2 library (Debian's python3-h2): rapid reset, a CONTINUATION flood,
more streams than allowed (before and after the SETTINGS ack), a window
never opened, oversized headers (plain, and a block that names one large
table entry over and over), a body over its service's limit, a header block
dribbled past the header timeout (from its frame's first byte), a
connection that sends only its preface (the header timeout from its first
byte), frames out of place (a client's PUSH_PROMISE, another frame inside a
header block), an idle connection, the stop signal beside open streams and
beside a client that stopped reading. Each hostile case samples the
server's memory."""
import hashlib
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import unittest

from h2frames import (PREFACE, TABLE_ENTRY, bomb_block, frame, header_block_frames, health_block,  # noqa: E402
                      plain_field, plain_string)
from harness import Server, assert_peak_memory_below, sanitized

try:
    import h2  # noqa: F401
except ImportError:
    # Debian's python3-h2 (scripts/setup) is pure Python, installed for the
    # system's interpreter; the one running these tests may be another build
    # of the same version.
    sys.path.append("/usr/lib/python3/dist-packages")
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.errors  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402
import h2.settings  # noqa: E402
import hpack  # noqa: E402
import hyperframe.frame  # noqa: E402
from botocore.auth import S3SigV4Auth, SigV4Auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402

MiB = 1024 * 1024


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def signed_headers(port, service, target, body, path="/", content_type="application/x-amz-json-1.0"):
    """The header fields of a SigV4-signed JSON call, as HTTP/2 fields."""
    url = f"http://127.0.0.1:{port}{path}"
    req = AWSRequest(method="POST", url=url, data=body,
                     headers={"Content-Type": content_type, "X-Amz-Target": target})
    SigV4Auth(Credentials("test", "test"), service, "us-east-1").add_auth(req)
    fields = [(":method", "POST"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"), (":path", path)]
    fields += [(k.lower(), v) for k, v in req.headers.items() if k.lower() != "host"]
    return fields


def signed_s3_get(port, path):
    """The header fields of a SigV4-signed S3 GET of `path`."""
    req = AWSRequest(method="GET", url=f"http://127.0.0.1:{port}{path}")
    S3SigV4Auth(Credentials("test", "test"), "s3", "us-east-1").add_auth(req)
    return request_fields(port, "GET", path, [(k.lower(), v) for k, v in req.headers.items() if k.lower() != "host"])


def request_block(port, method, path="/velk-api/health"):
    """A request's header block from static-table names only."""
    methods = {"GET": b"\x82", "POST": b"\x83"}
    return (methods[method] + b"\x86" + b"\x04" + plain_string(path.encode()) +
            b"\x01" + plain_string(f"127.0.0.1:{port}".encode()))


def request_fields(port, method, path, extra=()):
    return [(":method", method), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"), (":path", path),
            *extra]


class Pumped:
    """A client whose `pump` reads once and takes in what came (False at
    the end of the connection)."""

    def send_raw(self, data):
        self.sock.sendall(data)

    def receive(self):
        """Reads once into `pending`; False at the end of the connection."""
        try:
            data = self.sock.recv(256 * 1024)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        if not data:
            self.eof = True
            return False
        self.pending += data
        return True

    def until(self, done, what):
        while not done():
            if not self.pump():
                if done():
                    return
                raise AssertionError(f"the connection ended before {what}")

    def until_closed(self):
        while self.pump():
            pass


class H2Client(Pumped):
    """One HTTP/2 connection driven by hand: what the server sends is kept
    per stream (status, body, reset code) and for the connection (GOAWAY)."""

    def __init__(self, port, settings=None, connect=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.status = {}
        self.headers = {}
        # Interim (1xx) statuses per stream, in the order they came.
        self.interim = {}
        self.bodies = {}
        self.ended = set()
        self.resets = {}
        self.goaway = None
        self.eof = False
        self.pending = b""
        self.auto_window = True
        if connect:
            self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        if not self.receive():
            return False
        events = []
        # One frame at a time: h2 treats the connection as over once it has
        # a GOAWAY, but the streams it leaves open are still answered after
        # it, so each GOAWAY's state is undone before the next frame.
        while len(self.pending) >= 9:
            length = int.from_bytes(self.pending[:3], "big")
            if len(self.pending) < 9 + length:
                break
            frame, self.pending = self.pending[:9 + length], self.pending[9 + length:]
            try:
                events += self.conn.receive_data(frame)
            except h2.exceptions.ProtocolError:
                pass
            if self.conn.state_machine.state == h2.connection.ConnectionState.CLOSED:
                self.conn.state_machine.state = h2.connection.ConnectionState.CLIENT_OPEN
        for e in events:
            if isinstance(e, h2.events.InformationalResponseReceived):
                self.interim.setdefault(e.stream_id, []).append(int(dict(e.headers)[":status"]))
            elif isinstance(e, h2.events.ResponseReceived):
                hs = dict(e.headers)
                self.status[e.stream_id] = int(hs[":status"])
                self.headers[e.stream_id] = hs
            elif isinstance(e, h2.events.DataReceived):
                self.bodies.setdefault(e.stream_id, bytearray()).extend(e.data)
                if self.auto_window and e.flow_controlled_length:
                    try:
                        self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                    except h2.exceptions.StreamClosedError:
                        pass
            elif isinstance(e, h2.events.StreamEnded):
                self.ended.add(e.stream_id)
            elif isinstance(e, h2.events.StreamReset):
                self.resets[e.stream_id] = e.error_code
            elif isinstance(e, h2.events.ConnectionTerminated):
                self.goaway = e
        try:
            self.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        return True

    def get(self, path, extra=(), fields=None):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, fields or request_fields(self.port_of(), "GET", path, extra), end_stream=True)
        self.flush()
        return sid

    def port_of(self):
        return self.sock.getpeername()[1]

    def answered(self, sid):
        return sid in self.ended or sid in self.resets

    def close(self):
        self.sock.close()


class RawClient(Pumped):
    """One HTTP/2 connection whose header blocks the test writes byte for
    byte; the server's frames are read one by one (statuses, resets, the
    GOAWAY as (error code, last stream id))."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.decoder = hpack.Decoder()
        self.status, self.resets, self.ended = {}, {}, set()
        self.goaway = None
        self.pending = b""
        self.sock.sendall(PREFACE + frame(0x4, 0, 0))

    def pump(self):
        if not self.receive():
            return False
        while len(self.pending) >= 9 and len(self.pending) >= 9 + int.from_bytes(self.pending[:3], "big"):
            n = int.from_bytes(self.pending[:3], "big")
            kind, flags, sid = self.pending[3], self.pending[4], int.from_bytes(self.pending[5:9], "big")
            payload, self.pending = self.pending[9:9 + n], self.pending[9 + n:]
            if kind == 0x1:
                status = dict(self.decoder.decode(payload)).get(":status")
                if status and int(status) >= 200:
                    self.status[sid] = int(status)
            if kind in (0x0, 0x1) and flags & 0x1:
                self.ended.add(sid)
            if kind == 0x0 and payload:
                self.send_raw(frame(0x8, 0, 0, len(payload).to_bytes(4, "big")))
            elif kind == 0x3:
                self.resets[sid] = int.from_bytes(payload, "big")
            elif kind == 0x7:
                self.goaway = (int.from_bytes(payload[4:8], "big"), int.from_bytes(payload[:4], "big"))
            elif kind == 0x4 and not flags & 0x1:
                self.send_raw(frame(0x4, 0x1, 0))
        return True

    def answered(self, sid):
        return sid in self.status or sid in self.resets

    def close(self):
        self.sock.close()


def cpu_seconds(pid):
    """The process's CPU time so far (user and system)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Http2TestCase(unittest.TestCase):
    server_args = ("--idle-timeout", "2")

    @classmethod
    def setUpClass(cls):
        cls.server = Server(*cls.server_args, ephemeral=False, env={"SPDLOG_LEVEL": "debug"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def client(self, **kw):
        c = H2Client(self.server.port, **kw)
        self.addCleanup(c.close)
        return c

    def raw_client(self):
        c = RawClient(self.server.port)
        self.addCleanup(c.close)
        return c

    def assert_serves_on(self, c, sid):
        """The connection `c` still answers, a health request as stream `sid`."""
        c.send_raw(frame(0x1, 0x5, sid, health_block(self.server.port)))
        c.until(lambda: sid in c.ended, "the next answer")
        self.assertEqual(c.status[sid], 200)
        self.assertIsNone(c.goaway)

    def assert_served(self):
        """The server still answers, on a connection of its own."""
        c = self.client()
        sid = c.get("/velk-api/health")
        c.until(lambda: sid in c.ended, "the health answer")
        self.assertEqual(c.status[sid], 200)

    def assert_memory_within(self, before, growth, when):
        # AddressSanitizer keeps freed memory aside (256 MiB by default).
        if sanitized(self.server.proc.pid):
            growth += 256 * MiB
        self.assertLess(rss(self.server.proc.pid) - before, growth, when)
        assert_peak_memory_below(self, self.server.proc.pid, 400 * MiB, when)


class Curl(Http2TestCase):
    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_prior_knowledge_reaches_a_server_route_and_s3(self):
        base = self.server.endpoint
        out = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-w", "\n%{http_version} %{http_code}",
                              base + "/velk-api/health"], capture_output=True, text=True, timeout=60).stdout
        self.assertTrue(out.endswith("\n2 200"), out)
        self.assertIn('"services"', out)
        sign = ["--aws-sigv4", "aws:amz:us-east-1:s3", "--user", "test:test"]
        run = lambda *a, **kw: subprocess.run(["curl", "-s", "--http2-prior-knowledge", *sign, *a],  # noqa: E731
                                              capture_output=True, timeout=60, **kw)
        made = run("-X", "PUT", "-w", "%{http_version} %{http_code}", base + "/curl-h2")
        self.assertEqual(made.stdout, b"2 200")
        put = run("-T", "-", "-w", "%{http_version} %{http_code}", base + "/curl-h2/k", input=b"over h2\n")
        self.assertEqual(put.stdout, b"2 200")
        got = run(base + "/curl-h2/k")
        self.assertEqual(got.stdout, b"over h2\n")

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_upgrade_h2c_is_answered_in_http_1_1(self):
        out = subprocess.run(["curl", "-s", "--http2", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                              self.server.endpoint + "/velk-api/health"], capture_output=True, text=True,
                             timeout=60).stdout
        self.assertEqual(out, "1.1 200")

    def test_trace_records_http2_calls(self):
        c = self.client()
        body = b'{"QueueName": "h2-traced"}'
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, signed_headers(self.server.port, "sqs", "AmazonSQS.CreateQueue", body))
        c.conn.send_data(sid, body, end_stream=True)
        c.flush()
        c.until(lambda: sid in c.ended, "the CreateQueue answer")
        self.assertEqual(c.status[sid], 200, bytes(c.bodies.get(sid, b"")))
        self.assertIn(b"h2-traced", bytes(c.bodies[sid]))
        status, _, trace = self.server.request("GET", "/velk-api/trace")
        self.assertEqual(status, 200)
        self.assertIn(b"CreateQueue", trace)


class Hostile(Http2TestCase):
    def test_rapid_reset_ends_in_enhance_your_calm(self):
        before = rss(self.server.proc.pid)
        c = self.client()
        for _ in range(3000):
            sid = c.conn.get_next_available_stream_id()
            c.conn.send_headers(sid, request_fields(self.server.port, "GET", "/velk-api/health"), end_stream=True)
            c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
            if sid % 101 == 0:
                try:
                    c.flush()
                except (BrokenPipeError, ConnectionResetError):
                    break
        try:
            c.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        c.until_closed()
        self.assertIsNotNone(c.goaway, "no GOAWAY")
        self.assertEqual(c.goaway.error_code, h2.errors.ErrorCodes.ENHANCE_YOUR_CALM)
        self.assert_served()
        self.assert_memory_within(before, 32 * MiB, "after a rapid reset")

    def test_continuation_flood_is_cut(self):
        before = rss(self.server.proc.pid)
        c = self.client()
        encoder = hpack.Encoder()
        block = encoder.encode(request_fields(self.server.port, "GET", "/velk-api/health"))
        head = hyperframe.frame.HeadersFrame(1, data=block, flags=["END_STREAM"])
        filler = encoder.encode([("x-filler", "f" * 1000)])
        flood = b"".join(hyperframe.frame.ContinuationFrame(1, data=filler).serialize() for _ in range(2000))
        try:
            c.send_raw(head.serialize() + flood)
        except (BrokenPipeError, ConnectionResetError):
            pass
        # A header block of 2 MB that never ends: the server gives up on the
        # connection instead of decoding it all.
        c.until_closed()
        self.assertNotIn(1, c.status, "a request was answered from an endless header block")
        # Its GOAWAY may be lost: a socket closed with a flood still arriving
        # is reset, and a reset may overtake the last bytes sent.
        if c.goaway is not None:
            self.assertEqual(c.goaway.error_code, h2.errors.ErrorCodes.ENHANCE_YOUR_CALM)
        self.assert_served()
        self.assert_memory_within(before, 32 * MiB, "after a CONTINUATION flood")

    def test_streams_beyond_one_hundred_are_refused(self):
        before = rss(self.server.proc.pid)
        c = self.client(connect=False)
        # All at once, before the server's SETTINGS can be read: the limit is
        # the server's to keep.
        sids = []
        for _ in range(200):
            sid = c.conn.get_next_available_stream_id()
            c.conn.send_headers(sid, request_fields(self.server.port, "GET", "/velk-api/health"))
            sids.append(sid)
        c.flush()
        c.until(lambda: len(c.resets) >= 100, "100 refusals")
        self.assertEqual(sorted(c.resets), sids[100:])
        self.assertEqual(set(c.resets.values()), {h2.errors.ErrorCodes.REFUSED_STREAM})
        # The first hundred are served once their requests end.
        for sid in sids[:100]:
            c.conn.end_stream(sid)
        c.flush()
        c.until(lambda: all(sid in c.ended for sid in sids[:100]), "the hundred answers")
        self.assertEqual({c.status[s] for s in sids[:100]}, {200})
        self.assert_memory_within(before, 32 * MiB, "after 200 streams")

    def test_the_101st_stream_is_refused_alone_with_and_without_the_settings_ack(self):
        cases = {"before the SETTINGS ack": False, "after the SETTINGS ack": True}
        for name, acknowledged in cases.items():
            with self.subTest(name):
                c = self.client(connect=acknowledged)
                if acknowledged:
                    # The server's SETTINGS read, and acknowledged ahead of the streams.
                    c.until(lambda: c.conn.remote_settings.max_concurrent_streams == 100, "the server's SETTINGS")
                # h2 would keep to the limit itself.
                c.conn.remote_settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] = 1000
                c.conn.remote_settings.acknowledge()
                sids = []
                for _ in range(101):
                    sid = c.conn.get_next_available_stream_id()
                    c.conn.send_headers(sid, request_fields(self.server.port, "GET", "/velk-api/health"))
                    sids.append(sid)
                c.flush()
                c.until(lambda: sids[100] in c.resets, "the refusal")
                self.assertEqual(c.resets, {sids[100]: h2.errors.ErrorCodes.REFUSED_STREAM})
                # The hundred go on, on the same connection.
                for sid in sids[:100]:
                    c.conn.end_stream(sid)
                c.flush()
                c.until(lambda: all(sid in c.ended for sid in sids[:100]), "the hundred answers")
                self.assertEqual({c.status[s] for s in sids[:100]}, {200})
                self.assertIsNone(c.goaway)

    def test_a_window_never_opened_holds_no_more_than_it_and_is_closed(self):
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="h2-window")
        size = 64 * MiB
        s3.put_object(Bucket="h2-window", Key="big", Body=b"w" * size)
        before = rss(self.server.proc.pid)
        c = self.client(settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        c.auto_window = False
        sid = c.get("/h2-window/big", fields=signed_s3_get(self.server.port, "/h2-window/big"))
        # The answer's header comes; its body cannot, and nothing moves until
        # the idle timeout closes the connection.
        c.until_closed()
        self.assertEqual(c.status.get(sid), 200)
        self.assertEqual(len(c.bodies.get(sid, b"")), 0)
        self.assert_memory_within(before, 16 * MiB, "beside a client that never opened its window")

    def test_oversized_headers_are_refused_and_the_connection_serves_on(self):
        before = rss(self.server.proc.pid)
        c = self.client()
        big = [(f"x-big-{i}", "b" * 4000) for i in range(20)]
        sid = c.get("/velk-api/health", big)
        c.until(lambda: c.answered(sid), "the answer to oversized headers")
        self.assertEqual(c.status.get(sid), 431)
        again = c.get("/velk-api/health")
        c.until(lambda: again in c.ended, "the next answer")
        self.assertEqual(c.status[again], 200)
        self.assert_memory_within(before, 16 * MiB, "after oversized headers")

    def test_a_field_past_the_limit_costs_its_stream_only(self):
        # Strings longer than 64 KiB, as sent: past what nghttp2's decoder
        # takes, so they reach it shortened; the connection's HPACK table
        # stays as the client's is.
        cases = {
            "value": plain_field(b"x-big", b"b" * 70000),
            "name": plain_field(b"x" * 70000, b"v"),
            "value, indexed": plain_field(b"x-big", b"b" * 70000, kind=0x40),
            "many fields": b"".join(plain_field(b"x-b%d" % i, b"b" * 1000) for i in range(70)),
            # more than a list of 64 KiB holds (each counts 32 bytes more)
            "more fields than the limit holds": plain_field(b"a", b"") * 3000,
        }
        for name, fields in cases.items():
            with self.subTest(name):
                c = self.raw_client()
                c.send_raw(header_block_frames(1, health_block(self.server.port) + fields))
                c.until(lambda: c.answered(1), "the answer")
                self.assertEqual(c.status.get(1), 431)
                self.assert_serves_on(c, 3)
        self.assert_served()

    def test_a_block_naming_one_large_entry_again_and_again_costs_its_stream_only(self):
        before = rss(self.server.proc.pid)
        c = self.raw_client()
        port = self.server.port
        c.send_raw(frame(0x1, 0x5, 1, health_block(port) + TABLE_ENTRY))
        c.until(lambda: 1 in c.ended, "the first answer")
        bomb = bomb_block(port)
        for sid in (3, 5, 7):
            c.send_raw(header_block_frames(sid, bomb))
            c.until(lambda: c.answered(sid), "the answer to the bomb")
            self.assertEqual(c.resets.get(sid), h2.errors.ErrorCodes.ENHANCE_YOUR_CALM)
            self.assertNotIn(sid, c.status)
        # The table is whole: the entry still answers to its index.
        c.send_raw(frame(0x1, 0x5, 9, health_block(port) + bytes([0x80 | 62])))
        c.until(lambda: 9 in c.ended, "the answer naming the entry once")
        self.assertEqual(c.status[9], 200)
        self.assert_serves_on(c, 11)
        self.assert_memory_within(before, 32 * MiB, "after header bombs")

    def test_a_body_over_the_limit_is_refused_and_reset(self):
        before = rss(self.server.proc.pid)
        c = self.client()
        limit = 16 * MiB  # SQS's
        cases = {"declared": True, "undeclared": False}
        for name, declared in cases.items():
            with self.subTest(name):
                fields = signed_headers(self.server.port, "sqs", "AmazonSQS.SendMessage", b"")
                fields = [f for f in fields if f[0] != "content-length"]
                if declared:
                    fields.append(("content-length", str(limit + 1)))
                sid = c.conn.get_next_available_stream_id()
                c.conn.send_headers(sid, fields)
                c.flush()
                piece = b"x" * 16384
                sent = 0
                while not c.answered(sid) and sent <= limit:
                    window = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size)
                    if window <= 0:
                        c.pump()
                        continue
                    c.conn.send_data(sid, piece[:window])
                    sent += window
                    c.flush()
                c.until(lambda: c.answered(sid) and sid in c.status, "the refusal")
                # The answer HTTP/1.1 gives, in the service's protocol.
                self.assertEqual(c.status[sid], 400)
                self.assertIn(b"RequestEntityTooLarge", bytes(c.bodies.get(sid, b"")))
                c.until(lambda: sid in c.resets, "the reset")
                # Refused as soon as the body passed the limit: no more than a
                # window beyond it was sent.
                self.assertLess(sent, limit + 2 * MiB, "the body was read on past its limit")
        self.assert_served()
        self.assert_memory_within(before, 48 * MiB, "after bodies over the limit")

    def test_malformed_frames_are_connection_errors_with_their_code(self):
        cases = {
            # A SETTINGS frame whose length is not a multiple of six.
            "frame size": (b"\x00\x00\x05\x04\x00\x00\x00\x00\x00" + b"\x00" * 5,
                           h2.errors.ErrorCodes.FRAME_SIZE_ERROR),
            # DATA on stream 0.
            "protocol": (b"\x00\x00\x01\x00\x00\x00\x00\x00\x00" + b"x", h2.errors.ErrorCodes.PROTOCOL_ERROR),
            # A header block that refers to table index 0.
            "compression": (b"\x00\x00\x01\x01\x05\x00\x00\x00\x01" + b"\x80",
                            h2.errors.ErrorCodes.COMPRESSION_ERROR),
        }
        for name, (frame, code) in cases.items():
            with self.subTest(name):
                c = self.client()
                c.send_raw(frame)
                c.until_closed()
                self.assertIsNotNone(c.goaway, "no GOAWAY")
                self.assertEqual(c.goaway.error_code, code)
        self.assert_served()

    def test_frames_out_of_place_are_protocol_errors(self):
        port = self.server.port
        head = health_block(port)
        cases = {
            # A client never pushes: PUSH_PROMISE on stream 1, promising 2.
            "push promise": frame(0x1, 0x5, 1, head) + frame(0x5, 0x4, 1, (2).to_bytes(4, "big") + head),
            # DATA of stream 1 between the HEADERS of stream 3 and its
            # CONTINUATION.
            "data inside a header block": (frame(0x1, 0x4, 1, request_block(port, "POST")) +
                                           frame(0x1, 0x1, 3, head[:4]) + frame(0x0, 0x1, 1, b"x") +
                                           frame(0x9, 0x4, 3, head[4:])),
            # A HEADERS frame of another stream inside the block.
            "headers inside a header block": frame(0x1, 0x1, 1, head[:4]) + frame(0x1, 0x5, 3, head),
        }
        for name, data in cases.items():
            with self.subTest(name):
                c = self.raw_client()
                c.send_raw(data)
                c.until_closed()
                self.assertIsNotNone(c.goaway, "no GOAWAY")
                self.assertEqual(c.goaway[0], h2.errors.ErrorCodes.PROTOCOL_ERROR)
        self.assert_served()

    def test_settings_and_ping_floods_are_bounded(self):
        before = rss(self.server.proc.pid)
        c = self.client()
        ping = hyperframe.frame.PingFrame(0, opaque_data=b"12345678").serialize()
        settings = hyperframe.frame.SettingsFrame(0, settings={4: 65535}).serialize()
        # Sent and never read: the acknowledgements pile up only to a bound.
        try:
            for _ in range(20000):
                c.send_raw(ping + settings)
        except (BrokenPipeError, ConnectionResetError):
            pass
        c.until_closed()
        self.assert_served()
        self.assert_memory_within(before, 32 * MiB, "after a PING and SETTINGS flood")


def peak(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


class Floods(Http2TestCase):
    def test_priority_and_window_update_floods_cost_nothing_kept(self):
        cases = {
            # Priorities of streams never opened: none is kept.
            "priority": lambda i: hyperframe.frame.PriorityFrame(2 * i + 1, depends_on=2 * i + 3,
                                                                 stream_weight=16).serialize(),
            "window update": lambda i: hyperframe.frame.WindowUpdateFrame(0, window_increment=1).serialize(),
        }
        for name, frame in cases.items():
            with self.subTest(name):
                before = rss(self.server.proc.pid)
                c = self.client()
                for start in range(0, 50000, 1000):
                    c.send_raw(b"".join(frame(i) for i in range(start, start + 1000)))
                # Frames are taken in order: the answer comes after all of them.
                sid = c.conn.get_next_available_stream_id()
                c.conn.send_headers(sid, request_fields(self.server.port, "GET", "/velk-api/health"),
                                    end_stream=True)
                c.flush()
                c.until(lambda: sid in c.ended, "the answer after the flood")
                self.assertEqual(c.status[sid], 200)
                self.assert_memory_within(before, 16 * MiB, f"after a {name} flood")

    def test_connect_reaches_the_dispatcher_and_extended_connect_is_malformed(self):
        c = self.client()
        c.conn.config.validate_outbound_headers = False
        c.conn.config.normalize_outbound_headers = False
        authority = f"127.0.0.1:{self.server.port}"
        plain = c.conn.get_next_available_stream_id()
        c.conn.send_headers(plain, [(":method", "CONNECT"), (":authority", authority)], end_stream=True)
        # WebSockets over HTTP/2 are not offered (no SETTINGS_ENABLE_CONNECT_PROTOCOL),
        # so a :protocol makes the request malformed.
        extended = c.conn.get_next_available_stream_id()
        c.conn.send_headers(extended, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                                       (":path", "/mqtt"), (":authority", authority)], end_stream=True)
        c.flush()
        c.until(lambda: c.answered(plain) and c.answered(extended), "both answers")
        self.assertEqual(c.status.get(plain), 400)
        self.assertIn(b"cannot route", bytes(c.bodies.get(plain, b"")))
        self.assertEqual(c.resets.get(extended), h2.errors.ErrorCodes.PROTOCOL_ERROR)
        self.assertNotIn(extended, c.status)


class LargeBodies(Http2TestCase):
    def test_a_100_mib_upload_goes_to_disk_as_it_arrives_and_streams_back(self):
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="h2-large")
        pid = self.server.proc.pid
        before = peak(pid)
        c = self.client()
        total = 100 * MiB
        piece = hashlib.sha256(b"seed").digest() * 512  # 16 KiB
        sent_hash = hashlib.sha256()
        auth = ("AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/s3/aws4_request, SignedHeaders=host, "
                "Signature=0")
        fields = request_fields(self.server.port, "PUT", "/h2-large/big",
                                [("authorization", auth), ("x-amz-date", "20260101T000000Z"),
                                 ("x-amz-content-sha256", "UNSIGNED-PAYLOAD"), ("content-length", str(total))])
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, fields)
        c.flush()
        sent = 0
        while sent < total:
            window = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, total - sent)
            if window <= 0:
                c.pump()
                continue
            chunk = piece[:window]
            sent_hash.update(chunk)
            sent += len(chunk)
            c.conn.send_data(sid, chunk, end_stream=sent == total)
            c.flush()
        c.until(lambda: sid in c.ended, "the PutObject answer")
        self.assertEqual(c.status[sid], 200, bytes(c.bodies.get(sid, b"")))
        get = c.get("/h2-large/big", fields=signed_s3_get(self.server.port, "/h2-large/big"))
        got = hashlib.sha256()
        length = 0
        while get not in c.ended:
            if not c.pump():
                break
            body = c.bodies.pop(get, b"")
            got.update(body)
            length += len(body)
        self.assertEqual(c.status[get], 200)
        self.assertEqual(length, total)
        self.assertEqual(got.hexdigest(), sent_hash.hexdigest())
        # Neither way was the object held whole.
        self.assertLess(peak(pid) - before, 48 * MiB + (256 * MiB if sanitized(pid) else 0))


class LargeAnswers(Http2TestCase):
    """An answer whose header fields no HTTP/2 header block of the server's
    holds is answered at once, a 500 in its service's form without them
    (or its stream reset), never left unsent; the connection serves on."""

    def test_an_object_with_3000_metadata_fields_is_answered_500_and_the_connection_serves_on(self):
        auth = ("AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/s3/aws4_request, SignedHeaders=host, "
                "Signature=0")
        self.server.client("s3").create_bucket(Bucket="h2-meta")
        # Too many fields for a signed request's own header: sent by hand.
        meta = "".join(f"x-amz-meta-{i:x}: v\r\n" for i in range(3000))
        put = (f"PUT /h2-meta/object HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\n"
               f"x-amz-content-sha256: UNSIGNED-PAYLOAD\r\nContent-Length: 2\r\nConnection: close\r\n{meta}\r\nhi")
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
            s.sendall(put.encode())
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:300])

        c = self.client()
        get = request_fields(self.server.port, "GET", "/h2-meta/object",
                             [("authorization", auth), ("x-amz-content-sha256", "UNSIGNED-PAYLOAD")])
        big = c.get("/h2-meta/object", fields=get)
        beside = c.get("/velk-api/health")
        # Within the idle timeout (2 s of silence): unanswered, the stream
        # would wait for the connection's idle GOAWAY.
        c.until(lambda: c.answered(big) and beside in c.ended, "the answer to the GET or its reset")
        self.assertIsNone(c.goaway)
        self.assertEqual(c.status[beside], 200)
        if big in c.resets:
            self.assertEqual(c.resets[big], h2.errors.ErrorCodes.INTERNAL_ERROR)
        else:
            self.assertEqual(c.status[big], 500)
            self.assertFalse([k for k in c.headers[big] if k.startswith("x-amz-meta-")])
            body = bytes(c.bodies.get(big, b""))
            self.assertIn(b"<Code>InternalError</Code>", body)
            self.assertIn(b"too large for an HTTP/2 header block", body)
        self.server.wait_for_lines(r"HTTP/2 answer.s header fields take \d+ bytes.*answered 500")
        again = c.get("/h2-meta/object", fields=get[:4] + [("authorization", auth), ("range", "bytes=0-0")])
        c.until(lambda: c.answered(again), "the next answer")
        after = c.get("/velk-api/health")
        c.until(lambda: after in c.ended, "the next health answer")
        self.assertEqual(c.status[after], 200)
        self.assertIsNone(c.goaway)

    def test_a_small_header_block_in_nine_frames_is_answered(self):
        # The bound is on the frames, whatever the block's size: nine
        # frames of a few bytes each are served, and the connection goes on.
        port = self.server.port
        c = self.raw_client()
        c.send_raw(frame(0x1, 0x1, 1, health_block(port)) +
                   b"".join(frame(0x9, 0x0, 1, plain_field(b"x-f", b"f")) for _ in range(7)) +
                   frame(0x9, 0x4, 1, plain_field(b"x-f", b"f")))
        c.until(lambda: 1 in c.ended, "the answer of a block in nine frames")
        self.assertEqual(c.status[1], 200)
        self.assert_serves_on(c, 3)

    def test_a_header_block_of_more_than_nine_frames_ends_the_connection(self):
        # What the README says a large request header block costs: nghttp2
        # takes at most 8 CONTINUATIONs, and a block of more, which the
        # guard passes on as it came, ends the connection, its streams in
        # flight with it.
        port = self.server.port
        cases = {
            "ten frames of small fields": (
                [frame(0x1, 0x0, 3, health_block(port))] +
                [frame(0x9, 0x0, 3, plain_field(b"x-f", b"f")) for _ in range(8)] +
                [frame(0x9, 0x4, 3, plain_field(b"x-f", b"f"))], h2.errors.ErrorCodes.ENHANCE_YOUR_CALM),
            "one field of 160 KiB": (
                [header_block_frames(3, health_block(port) + plain_field(b"x-big", b"b" * (160 * 1024)))],
                h2.errors.ErrorCodes.COMPRESSION_ERROR),
        }
        for name, (frames, code) in cases.items():
            with self.subTest(name):
                c = self.raw_client()
                c.send_raw(frame(0x1, 0x4, 1, request_block(port, "POST")))  # a body that never comes
                c.send_raw(b"".join(frames))
                c.until_closed()
                self.assertEqual(c.goaway[0], code)
                self.assertFalse(c.answered(1) or c.answered(3))
        self.assert_served()


class Timers(Http2TestCase):
    server_args = ("--idle-timeout", "4", "--header-timeout", "1")

    def test_a_dribbled_header_block_ends_with_a_goaway_at_the_header_timeout(self):
        c = self.raw_client()
        c.send_raw(frame(0x1, 0x5, 1, health_block(self.server.port)))
        c.until(lambda: 1 in c.ended, "the first answer")
        mark = self.server.lines_printed()
        block = health_block(self.server.port) + plain_field(b"x-slow", b"s" * 4000)
        head = frame(0x1, 0x5, 3, block)
        c.send_raw(head[:9])
        # A byte of the block at a time, each once the server has had a
        # moment to answer: it never completes, and the bytes that keep
        # coming do not hold the connection open.
        for byte in head[9:]:
            if select.select([c.sock], [], [], 0.2)[0]:
                break
            try:
                c.send_raw(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                break
        c.until_closed()
        self.assertEqual(c.goaway, (h2.errors.ErrorCodes.NO_ERROR, 1))
        self.assertNotIn(3, c.status)
        self.server.wait_for_lines(r"header block not complete within the header timeout", since=mark)

    def test_a_long_poll_past_the_idle_timeout_is_answered_and_waits_without_spinning(self):
        sqs = self.server.client("sqs")
        url = sqs.create_queue(QueueName="h2-timers")["QueueUrl"]
        c = self.client()
        body = ('{"QueueUrl": "%s", "WaitTimeSeconds": 8}' % url).encode()
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, signed_headers(self.server.port, "sqs", "AmazonSQS.ReceiveMessage", body))
        c.conn.send_data(sid, body, end_stream=True)
        c.flush()
        before = cpu_seconds(self.server.proc.pid)
        c.until(lambda: sid in c.ended, "the long poll's answer")
        self.assertEqual(c.status[sid], 200)
        # Silent for twice the idle timeout while the poll waits: the
        # connection's timer waits with it (a timer due again at once, over
        # and over, would have spun for four seconds).
        self.assertLess(cpu_seconds(self.server.proc.pid) - before, 0.5)

    def test_an_idle_connection_gets_a_goaway_with_its_last_stream(self):
        c = self.raw_client()
        for sid in (1, 3):
            c.send_raw(frame(0x1, 0x5, sid, health_block(self.server.port)))
            c.until(lambda: sid in c.ended, "the answer")
        mark = self.server.lines_printed()
        c.until_closed()
        self.assertEqual(c.goaway, (h2.errors.ErrorCodes.NO_ERROR, 3))
        self.server.wait_for_lines(r"HTTP/2 connection idle", since=mark)


class FirstByteTimers(Http2TestCase):
    # The idle timeout is far off: what ends these connections is the header
    # timeout, from their first byte.
    server_args = ("--idle-timeout", "60", "--header-timeout", "1")

    def wait_closed(self, c, within=30):
        c.sock.settimeout(within)
        try:
            c.until_closed()
        except socket.timeout:
            self.fail("the connection was not closed")

    def test_a_connection_that_sent_only_its_preface_ends_at_the_header_timeout(self):
        mark = self.server.lines_printed()
        c = self.raw_client()
        self.wait_closed(c)
        self.assertEqual(c.goaway, (h2.errors.ErrorCodes.NO_ERROR, 0))
        self.server.wait_for_lines(r"header block not complete within the header timeout", since=mark)

    def test_a_headers_frame_dribbled_from_its_first_byte_ends_at_the_header_timeout(self):
        c = self.raw_client()
        c.send_raw(frame(0x1, 0x5, 1, health_block(self.server.port)))
        c.until(lambda: 1 in c.ended, "the first answer")
        head = frame(0x1, 0x5, 3, health_block(self.server.port))
        # A byte every half second: the frame's own header (nine bytes)
        # would be whole after four seconds, the header timeout is one.
        sent = 0
        for byte in head:
            if select.select([c.sock], [], [], 0.5)[0]:
                break
            try:
                c.send_raw(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                break
            sent += 1
        self.wait_closed(c)
        self.assertEqual(c.goaway, (h2.errors.ErrorCodes.NO_ERROR, 1))
        self.assertLess(sent, 9, "the GOAWAY came only after the frame's header was whole")


class Stop(unittest.TestCase):
    def start(self):
        server = Server("--idle-timeout", "60", ephemeral=False, env={"SPDLOG_LEVEL": "debug"}).start()
        self.addCleanup(server.close)
        return server

    def test_stop_sends_goaway_and_finishes_streams_in_flight(self):
        server = self.start()
        sqs = server.client("sqs")
        url = sqs.create_queue(QueueName="h2-stop")["QueueUrl"]
        c = H2Client(server.port)
        self.addCleanup(c.close)
        polls = []
        mark = server.lines_printed()
        for _ in range(5):
            body = ('{"QueueUrl": "%s", "WaitTimeSeconds": 20}' % url).encode()
            sid = c.conn.get_next_available_stream_id()
            c.conn.send_headers(sid, signed_headers(server.port, "sqs", "AmazonSQS.ReceiveMessage", body))
            c.conn.send_data(sid, body, end_stream=True)
            polls.append(sid)
        c.flush()
        server.wait_for_lines(r"request parked", count=5, since=mark)
        server.proc.send_signal(signal.SIGTERM)
        c.until_closed()
        self.assertIsNotNone(c.goaway, "no GOAWAY at the stop")
        self.assertEqual(c.goaway.error_code, h2.errors.ErrorCodes.NO_ERROR)
        self.assertEqual({c.status.get(s) for s in polls}, {200})
        self.assertTrue(all(s in c.ended for s in polls))
        self.assertEqual(server.proc.wait(timeout=60), 0)

    def test_stop_beside_a_client_that_stopped_reading(self):
        server = self.start()
        s3 = server.client("s3")
        s3.create_bucket(Bucket="h2-stuck")
        s3.put_object(Bucket="h2-stuck", Key="big", Body=b"s" * (64 * MiB))
        c = H2Client(server.port, settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2 ** 31 - 1})
        self.addCleanup(c.close)
        before = rss(server.proc.pid)
        c.conn.increment_flow_control_window(2 ** 31 - 1 - 65535)
        c.auto_window = False
        sid = c.get("/h2-stuck/big", fields=signed_s3_get(server.port, "/h2-stuck/big"))
        # Read until the answer's header has come, then read no more.
        c.until(lambda: sid in c.status, "the answer's header")
        # The object goes out from its file as the client takes it: a
        # client that takes nothing holds a few socket buffers, not 64 MiB.
        self.assertLess(rss(server.proc.pid) - before, 32 * MiB + (256 * MiB if sanitized(server.proc.pid) else 0))
        # One signal: stop() would send a second, which ends the process at
        # once (130) when the first has not ended it yet.
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(server.proc.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main()
