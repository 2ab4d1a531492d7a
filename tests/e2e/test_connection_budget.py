"""Plain connections within the descriptor budget: silent ones, half-sent
headers, idle keep-alive connections and HTTP/2 sessions with no stream open
beyond the descriptor limit leave health and AWS calls answering (the
oldest waiting ones are closed, a session after its GOAWAY); past a
budget spent on busy connections, a new one is answered 503 and closed (in
HTTP/2's own frames when it opened with HTTP/2's preface); a connection that
sends nothing is closed after the header timeout."""
import os
import resource
import socket
import sys
import time
import unittest

try:
    import h2  # noqa: F401
except ImportError:
    # Debian's python3-h2 (scripts/setup), installed for the system's interpreter.
    sys.path.append("/usr/lib/python3/dist-packages")
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.errors  # noqa: E402
import h2.events  # noqa: E402

from h2frames import PREFACE, frame, header_block_frames, health_block, plain_field, plain_string
from harness import Server, read_answer, sanitized

HEALTH = b"GET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# The HTTP/2 preface and an empty SETTINGS frame: the connection is then an
# HTTP/2 session, which waits for a request while it has no stream open.
HTTP2_START = PREFACE + frame(4, 0, 0)
EMPTY_SETTINGS = frame(4, 0, 0)


def http2_busy(port):
    """An HTTP/2 session with one stream open: a POST whose 100-byte body
    never comes, so that the session is busy for as long as the client
    keeps it."""
    block = (b"\x83\x86\x84" + b"\x01" + plain_string(f"127.0.0.1:{port}".encode()) +
             plain_field(b"content-length", b"100"))
    return HTTP2_START + header_block_frames(1, block, end_stream=False)


def http2_frames(data):
    """The (type, stream) of each whole frame in `data`."""
    out, at = [], 0
    while at + 9 <= len(data):
        n = int.from_bytes(data[at:at + 3], "big")
        out.append((data[at + 3], int.from_bytes(data[at + 5:at + 9], "big") & 0x7FFFFFFF))
        at += 9 + n
    return out


def read_to_end(s):
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
    except ConnectionResetError:
        return data


def limit_descriptors(soft, hard):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


def raise_own_limit(test, needed):
    """This process holds every socket it opens."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        test.skipTest(f"needs {needed} descriptors, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, needed), hard))
    test.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


def closed_by_server(s):
    """Whether the server ended the connection: end of stream (or a reset)
    after whatever it still sent."""
    try:
        while s.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True


class LowDescriptorLimitTest(unittest.TestCase):
    def start(self, *args):
        # Timers far longer than the test: every close seen here is the
        # budget's.
        server = Server("--header-timeout", "600", "--idle-timeout", "600", *args)
        server.preexec_fn = limit_descriptors(1024, 1024)
        server.start()
        self.addCleanup(server.close)
        return server

    def connect(self, server):
        return socket.create_connection(("127.0.0.1", server.port), timeout=60)

    def test_connections_of_every_kind_beyond_the_limit_leave_http_answering(self):
        raise_own_limit(self, 4096)
        server = self.start()
        sqs = server.client("sqs")
        queue = sqs.create_queue(QueueName="still-answered")["QueueUrl"]
        held = {"silent": [], "half a header": [], "idle after a request": []}
        self.addCleanup(lambda: [s.close() for kind in held.values() for s in kind])
        for i in range(1100):
            held["silent"].append(self.connect(server))
            half = self.connect(server)
            half.sendall(HEALTH[:30])
            held["half a header"].append(half)
            idle = self.connect(server)
            idle.sendall(HEALTH)
            self.assertEqual(status_of(read_answer(idle)), 200, i)
            held["idle after a request"].append(idle)
            if i % 50 == 49:
                status, _, body = server.request("GET", "/velk-api/health")
                self.assertEqual(status, 200, (i, body))
        sqs.send_message(QueueUrl=queue, MessageBody="m")
        self.assertEqual(sqs.receive_message(QueueUrl=queue)["Messages"][0]["Body"], "m")
        # The first of each kind waited longest: the server closed it.
        for kind, sockets in held.items():
            with self.subTest(kind):
                self.assertTrue(closed_by_server(sockets[0]))
        server.wait_for_lines(r"closing connections waiting for a request, oldest first")
        # The newest are still served: an idle one answers its next request.
        newest = held["idle after a request"][-1]
        newest.sendall(HEALTH)
        self.assertEqual(status_of(read_answer(newest)), 200)

    def test_idle_http2_sessions_beyond_the_budget_are_closed_to_make_room(self):
        raise_own_limit(self, 4096)
        server = self.start()
        sqs = server.client("sqs")
        queue = sqs.create_queue(QueueName="still-answered")["QueueUrl"]
        sessions = []
        self.addCleanup(lambda: [s.close() for s in sessions])
        # Only the preface and SETTINGS: no stream is ever opened.
        for i in range(1100):
            s = self.connect(server)
            s.sendall(HTTP2_START)
            first = s.recv(65536)
            self.assertTrue(first, i)
            self.assertEqual(first[3], 4, (i, first[:40]))
            sessions.append(s)
            if i % 50 == 49:
                status, _, body = server.request("GET", "/velk-api/health")
                self.assertEqual(status, 200, (i, body))
        sqs.send_message(QueueUrl=queue, MessageBody="m")
        self.assertEqual(sqs.receive_message(QueueUrl=queue)["Messages"][0]["Body"], "m")
        # The session that waited longest was told to go away, then closed.
        self.assertIn(7, [kind for kind, _ in http2_frames(read_to_end(sessions[0]))])
        server.wait_for_lines(r"closing connections waiting for a request, oldest first")
        # The newest is still served: a request on it is answered.
        newest = sessions[-1]
        newest.sendall(header_block_frames(1, health_block(server.port)))
        got = b""
        while (1, 1) not in http2_frames(got):
            chunk = newest.recv(65536)
            self.assertTrue(chunk, got)
            got += chunk

    def test_past_a_budget_of_busy_connections_a_connection_is_answered_503(self):
        raise_own_limit(self, 4096)
        server = self.start()
        sessions = []
        self.addCleanup(lambda: [s.close() for s in sessions])
        refused = None
        # HTTP/2 sessions with a stream open wait for no request: none of
        # them is closed to make room, and the budget (below 1024) is spent
        # on them.
        for _ in range(1100):
            s = self.connect(server)
            s.sendall(http2_busy(server.port))
            first = s.recv(65536)
            self.assertTrue(first, "an HTTP/2 connection closed without an answer")
            self.assertEqual(first[3], 4, "an HTTP/2 connection did not start with SETTINGS")
            if first.startswith(EMPTY_SETTINGS):
                # The refusal, in HTTP/2: velk's own SETTINGS are never empty.
                refused = first + read_to_end(s)
                s.close()
                break
            sessions.append(s)
        self.assertIsNotNone(refused, f"{len(sessions)} HTTP/2 connections held, none refused")
        self.assertGreater(len(sessions), 500)
        self.assertLess(len(sessions), 1024)
        self.assertEqual(http2_frames(refused), [(4, 0), (7, 0)], refused)
        goaway = refused[len(EMPTY_SETTINGS) + 9:]
        self.assertEqual(goaway[:8], b"\0\0\0\0\0\0\0\x0b", "GOAWAY: no stream taken, ENHANCE_YOUR_CALM")
        self.assertEqual(goaway[8:], b"velk has no descriptor left for another connection")
        # A plain request is answered 503, whole.
        with self.connect(server) as s:
            s.sendall(HEALTH)
            answer = read_answer(s)
            self.assertEqual(status_of(answer), 503, answer)
            self.assertTrue(closed_by_server(s))
        server.wait_for_lines(r"refusing connections with 503")
        # Connections that end give their share back.
        for s in sessions[:20]:
            s.close()
        del sessions[:20]
        deadline = time.monotonic() + 60
        while True:
            status, _, _ = server.request("GET", "/velk-api/health")
            if status == 200:
                break
            self.assertLess(time.monotonic(), deadline, "no share came back")
            time.sleep(0.05)
        sqs = server.client("sqs")
        self.assertIn("QueueUrl", sqs.create_queue(QueueName="after-the-refusals"))


class RefusedHttp2Test(unittest.TestCase):
    def test_every_refused_http2_connection_hears_http2(self):
        # New HTTP/2 connections, each with a stream open (so that none is
        # closed to make room), at a low limit: those past the budget are
        # refused, and every one of them in HTTP/2's framing, as an HTTP/2
        # client (here the h2 library) reads it.
        raise_own_limit(self, 1024)
        server = Server("--header-timeout", "600", "--idle-timeout", "600")
        server.preexec_fn = limit_descriptors(256, 256)
        server.start()
        self.addCleanup(server.close)
        opened = []
        self.addCleanup(lambda: [s.close() for s in opened])
        served, refused = 0, 0
        # One at a time, each read up to its first SETTINGS before the next
        # opens: a session is then busy with its stream, and none is closed
        # to make room for the next.
        for i in range(300):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=60)
            opened.append(s)
            client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            client.initiate_connection()
            client.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1"),
                                    (":path", "/velk-api/health"), ("content-length", "100")])
            s.sendall(client.data_to_send())
            settings, ended = None, None
            while ended is None and settings in (None, {}):
                data = s.recv(65536)
                self.assertFalse(data.startswith(b"HTTP/1.1"), (i, data[:100]))
                if not data:
                    break
                for event in client.receive_data(data):
                    if isinstance(event, h2.events.RemoteSettingsChanged):
                        settings = dict(event.changed_settings)
                    if isinstance(event, h2.events.ConnectionTerminated):
                        ended = event
            self.assertIsNotNone(settings, (i, "closed without SETTINGS", server.output()[-2000:]))
            if ended is None and settings:
                served += 1
                continue
            refused += 1
            self.assertIsNotNone(ended, (i, "closed without a GOAWAY"))
            self.assertEqual(settings, {}, i)
            self.assertEqual(ended.error_code, h2.errors.ErrorCodes.ENHANCE_YOUR_CALM, i)
            self.assertEqual(ended.last_stream_id, 0, i)
            self.assertEqual(ended.additional_data, b"velk has no descriptor left for another connection")
            self.assertEqual(read_to_end(s), b"", i)
            s.close()
        print(f"\n{served} HTTP/2 connections served, {refused} refused", file=sys.stderr)
        self.assertGreater(served, 0)
        self.assertGreater(refused, 0)
        server.wait_for_lines(r"refusing connections with 503")


@unittest.skipUnless(sys.platform.startswith("linux"), "reads /proc and lowers a running server's limit")
class OutOfDescriptorsTest(unittest.TestCase):
    def test_waiting_connections_give_their_descriptors_back(self):
        server = Server("--header-timeout", "600", "--idle-timeout", "600").start()
        self.addCleanup(server.close)
        if sanitized(server.proc.pid):
            self.skipTest("the sanitizer needs descriptors the test takes away")
        # The budget is sized at start; the limit, taken down to a few more
        # than are open once the server serves, runs out first, as when
        # other files take the descriptors.
        server.wait_for_lines(r"at most \d+ connections at once")
        self.assertEqual(server.request("GET", "/velk-api/health")[0], 200)
        open_now = len(os.listdir(f"/proc/{server.proc.pid}/fd"))
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (open_now + 8, open_now + 8))
        silent = [socket.create_connection(("127.0.0.1", server.port), timeout=60) for _ in range(40)]
        self.addCleanup(lambda: [s.close() for s in silent])
        # Accepting fails for want of descriptors: the silent connections,
        # oldest first, make room, and health is answered.
        status, _, body = server.request("GET", "/velk-api/health")
        self.assertEqual(status, 200, body)
        self.assertTrue(closed_by_server(silent[0]))
        server.wait_for_lines(r"closing connections waiting for a request, oldest first")


class SilentConnectionTest(unittest.TestCase):
    def test_a_connection_that_sends_nothing_has_the_header_timeout(self):
        server = Server("--header-timeout", "0.5", "--idle-timeout", "600").start()
        self.addCleanup(server.close)
        with socket.create_connection(("127.0.0.1", server.port), timeout=60) as idle:
            idle.sendall(HEALTH)
            self.assertEqual(status_of(read_answer(idle)), 200)
            with socket.create_connection(("127.0.0.1", server.port), timeout=60) as silent:
                self.assertTrue(closed_by_server(silent))
            # The idle one has now been silent for longer than the header
            # timeout: between requests it has the idle timeout.
            idle.sendall(HEALTH)
            self.assertEqual(status_of(read_answer(idle)), 200)


if __name__ == "__main__":
    unittest.main()
