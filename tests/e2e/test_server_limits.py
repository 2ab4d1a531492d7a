"""The front under hostile load: stalled and idle connections, running out of
file descriptors, oversized header material, and the admin guard against
doubled headers. Timeouts are shortened on the command line so that no test
waits long."""
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time
import unittest

from h2frames import header_block_frames, plain_field, plain_string
from harness import Server, ServerTestCase, assert_no_sanitizer_report, sanitized


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_until_closed(sock, limit_s):
    """Everything the server sends until it closes; None if still open after `limit_s`."""
    sock.settimeout(limit_s)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    except socket.timeout:
        return None
    except ConnectionResetError:
        return data


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply and reply.startswith(b"HTTP/1.1 ") else None


HEALTH = b"GET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# The HTTP/2 preface and an empty SETTINGS frame.
HTTP2_START = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])


def http2_busy(port):
    """An HTTP/2 session with a stream open (a POST whose 100-byte body never
    comes): busy, so never closed to make room."""
    block = (b"\x83\x86\x84" + b"\x01" + plain_string(f"127.0.0.1:{port}".encode()) +
             plain_field(b"content-length", b"100"))
    return HTTP2_START + header_block_frames(1, block, end_stream=False)


@unittest.skipUnless(sys.platform.startswith("linux"), "reads /proc")
class StalledConnections(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--header-timeout", "0.5", "--idle-timeout", "1").start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.server.port), timeout=5)

    def test_half_a_header_is_closed_after_the_header_timeout(self):
        with self.connect() as s:
            s.sendall(b"GET /velk-api/health HTTP/1.1\r\nHost: 127.")
            started = time.monotonic()
            self.assertIsNotNone(read_until_closed(s, 4), "a half-sent header kept the connection open")
            self.assertLess(time.monotonic() - started, 3)

    def test_a_header_trickled_byte_by_byte_is_closed_too(self):
        # Each byte arrives well inside the idle timeout, but the header as a
        # whole takes longer than the header timeout.
        with self.connect() as s:
            started = time.monotonic()
            closed = False
            for byte in HEALTH[:-2]:
                try:
                    s.sendall(bytes([byte]))
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                time.sleep(0.05)
                if time.monotonic() - started > 3:
                    break
            if not closed:
                self.assertIsNotNone(read_until_closed(s, 2))
            self.assertLess(time.monotonic() - started, 4)

    def test_silent_connections_are_closed_after_the_idle_timeout(self):
        cases = {
            "never sent anything": b"",
            "after a keep-alive answer": HEALTH,
        }
        for name, first in cases.items():
            with self.subTest(name), self.connect() as s:
                s.sendall(first)
                data = read_until_closed(s, 4)
                self.assertIsNotNone(data, "an idle connection stayed open")
                if first:
                    self.assertEqual(status_of(data), 200)

    def test_a_stalled_body_is_closed(self):
        with self.connect() as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nAction=")
            self.assertIsNotNone(read_until_closed(s, 4), "a stalled body kept the connection open")

    def test_keep_alive_still_serves_several_requests(self):
        with self.connect() as s:
            for _ in range(3):
                s.sendall(HEALTH)
                data = b""
                while b'"version"' not in data:
                    data += s.recv(65536)
                self.assertEqual(status_of(data), 200)

    def test_a_long_poll_is_not_idle(self):
        sqs = self.server.client("sqs")
        url = sqs.create_queue(QueueName="limits-poll")["QueueUrl"]
        started = time.monotonic()
        got = sqs.receive_message(QueueUrl=url, WaitTimeSeconds=2)
        self.assertGreaterEqual(time.monotonic() - started, 1.9)
        self.assertEqual(got.get("Messages", []), [])


def sockets_on_port(port):
    """The kernel's view of the TCP sockets on `port`, for a failure message."""
    try:
        out = subprocess.run(["ss", "-tanoi", f"( sport = :{port} or dport = :{port} )"], capture_output=True,
                             text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError) as e:
        return f"(ss failed: {e!r})"
    try:
        with open("/proc/net/netstat") as f:
            counters = [l for l in f.read().splitlines() if l.startswith("TcpExt:")]
    except OSError:
        counters = []
    return out[-6000:] + "\n" + "\n".join(counters)


@unittest.skipUnless(sys.platform.startswith("linux"), "reads /proc and sets a descriptor limit")
class OutOfDescriptors(unittest.TestCase):
    def test_accept_backs_off_logs_little_and_recovers(self):
        interval = 0.5
        server = Server("--idle-timeout", "60", "--accept-log-interval", str(interval))
        held = []
        try:
            server.start()
            if sanitized(server.proc.pid):
                # The sanitizer runtime opens descriptors of its own (a pipe
                # to tell whether memory can be read) and, with none left,
                # reports the objects it checks as faults and stops the server.
                self.skipTest("the sanitizer needs descriptors the test takes away")
            # The connection budget is sized from the limit at start; taken
            # down to a few more than are open once the server serves (its
            # I/O threads' pollers made, told by the budget's line, and a
            # request answered), the limit runs out long before the budget
            # does, as when other files take descriptors.
            server.wait_for_lines(r"at most \d+ connections at once")
            status, _, _ = server.request("GET", "/velk-api/health")
            self.assertEqual(status, 200)
            open_now = len(os.listdir(f"/proc/{server.proc.pid}/fd"))
            resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (open_now + 8, open_now + 8))
            # More connections than the server has descriptors: the kernel
            # queues the rest, and every accept beyond the limit fails. Each
            # is an HTTP/2 session with a stream open, which waits for no
            # request and so is not closed to give its descriptor back.
            for i in range(120):
                try:
                    s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
                    s.sendall(http2_busy(server.port))
                    held.append(s)
                except OSError as e:
                    # Seen once, never reproduced: keep what tells why.
                    self.fail(f"connect {i + 1} of 120 failed: {e!r}\n"
                              f"sockets on the port:\n{sockets_on_port(server.port)}\n"
                              f"server log:\n{server.output()[-8000:]}")
            # The second report counts the failures since the first: pauses
            # of 10, 20, 40 ... ms fit a few into the interval, a loop that
            # spins thousands.
            first_seen = time.monotonic()
            reports = server.wait_for_lines("accept failed", count=2)
            failures = [int(re.search(r"failures_since_last_report=(\d+)", l).group(1)) for l in reports]
            pauses = [int(re.search(r"retry_in_ms=(\d+)", l).group(1)) for l in reports]
            self.assertEqual(failures[0], 1, reports)
            self.assertLessEqual(failures[1], 20, "the accept loop spins while out of descriptors:\n" + reports[1])
            self.assertLess(pauses[0], pauses[1], reports)

            for s in held:
                s.close()
            held.clear()
            started = time.monotonic()
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", server.port), timeout=2) as s:
                        s.sendall(HEALTH)
                        s.settimeout(2)
                        if status_of(s.recv(4096)) == 200:
                            break
                except OSError:
                    pass
                self.assertLess(time.monotonic() - started, 10, "health did not answer after connections closed")
                time.sleep(0.05)
            lines = [l for l in server.output().splitlines() if "accept failed" in l]
            # At most one line per interval (and the one that opened it).
            allowed = 2 + int((time.monotonic() - first_seen) / interval)
            self.assertLessEqual(len(lines), allowed, "\n".join(lines[:5]))
            self.assertIn("Too many open files", lines[0])
            self.assertLess(os.path.getsize(server.log_path), 64 * 1024)
        finally:
            for s in held:
                s.close()
            server.close()


@unittest.skipUnless(sys.platform.startswith("linux"), "reads /proc")
class OversizedHeaderMaterial(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def exchange(self, head, parts):
        """Sends `head` then the byte strings `parts` on a thread (the server
        may stop reading early); returns the reply and the bytes sent."""
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=20)
        sent = [0]

        def send():
            try:
                s.sendall(head)
                for p in parts:
                    s.sendall(p)
                    sent[0] += len(p)
            except OSError:
                pass

        t = threading.Thread(target=send)
        t.start()
        reply = read_until_closed(s, 20) or b""
        s.close()
        t.join()
        return reply, sent[0]

    def test_extensions_and_trailers_count_against_the_header_limit(self):
        chunked = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                   b"Content-Type: application/x-www-form-urlencoded\r\n\r\n")
        trailer_line = b"X-Pad: " + b"t" * 1000 + b"\r\n"

        def trailers(total):
            yield b"1\r\nA\r\n0\r\n"
            for _ in range(total // len(trailer_line)):
                yield trailer_line * 1
            yield b"\r\n"

        cases = {
            # 64 MiB of trailers: before the limits the server kept them all.
            "huge trailers": (trailers(64 * 1024 * 1024), 1),
            "trailers just past the header limit": (trailers(70 * 1024), 1),
            "one huge chunk extension": ([b"1;" + b"e" * (200 * 1024) + b"\r\nA\r\n0\r\n\r\n"], 1),
            "many chunks whose extensions add up": (
                [b"1;ext=" + b"e" * 1000 + b"\r\nA\r\n" for _ in range(100)] + [b"0\r\n\r\n"], 1),
        }
        before = rss_kib(self.server.proc.pid)
        for name, (parts, _) in cases.items():
            with self.subTest(name):
                reply, _ = self.exchange(chunked, parts)
                self.assertEqual(status_of(reply), 431, reply[:200])
        grown = rss_kib(self.server.proc.pid) - before
        print(f"\nRSS growth after oversized trailers and extensions: {grown} KiB", file=sys.stderr)
        self.assertLess(grown, 32 * 1024)

        # Small extensions and trailers are still fine.
        reply, _ = self.exchange(b"GET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n", [b"1;a=b\r\nA\r\n0\r\nX-T: 1\r\n\r\n"])
        self.assertEqual(status_of(reply), 200, reply[:200])


class TrailerTable(unittest.TestCase):
    """Header material of any size in a chunked body's trailer or chunk
    extension is bounded as it is read: past the header limit it is answered
    431, below it the request is answered, and the server serves on either
    way (a trailer field too large for the parser's own fields once ended
    the process)."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()
        cls.server.client("s3").create_bucket(Bucket="trailers")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def send(self, head, body):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)

        def write():
            try:
                s.sendall(head + body)
            except OSError:
                pass

        t = threading.Thread(target=write)
        t.start()
        try:
            reply = read_until_closed(s, 30)
        except ConnectionResetError:
            reply = None
        s.close()
        t.join()
        return reply

    def test_trailers_and_extensions_of_every_size(self):
        def trailer(*fields):
            return b"1\r\nA\r\n0\r\n" + b"".join(n + b": " + v + b"\r\n" for n, v in fields) + b"\r\n"

        cases = {
            # What fits beside the header is answered as usual.
            "a value of 60,000 bytes": (trailer((b"X-T", b"v" * 60000)), False),
            "a value of 65,533 bytes": (trailer((b"X-T", b"v" * 65533)), True),
            "a value of 65,534 bytes": (trailer((b"X-T", b"v" * 65534)), True),
            "a value of 70,000 bytes": (trailer((b"X-T", b"v" * 70000)), True),
            "a name of 70,000 bytes": (trailer((b"X" * 70000, b"v")), True),
            "forty fields of 2,000 bytes": (trailer(*[(b"X-T%d" % i, b"v" * 2000) for i in range(40)]), True),
            "a chunk extension of 70,000 bytes": (b"1;e=" + b"x" * 70000 + b"\r\nA\r\n0\r\n\r\n", True),
        }
        routes = {
            "the server's own route": b"POST /velk-api/health HTTP/1.1\r\n",
            "an S3 PUT": b"PUT /trailers/object HTTP/1.1\r\n",
        }
        for route, line in routes.items():
            head = line + (b"Host: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
                           b"Content-Type: application/octet-stream\r\n\r\n")
            for name, (body, refused) in cases.items():
                with self.subTest(route=route, case=name):
                    reply = self.send(head, body)
                    try:
                        health, _, _ = self.server.request("GET", "/velk-api/health")
                    except OSError:
                        health = None
                    if health is None:
                        # The port is gone with the process: the next row
                        # gets a server of its own.
                        code = self.server.proc.wait(60)
                        output = self.server.output()
                        self.server.close()
                        type(self).server = Server().start()
                        self.server.client("s3").create_bucket(Bucket="trailers")
                        self.fail(f"the server ended with {code}:\n{output[-2000:]}")
                    self.assertEqual(health, 200)
                    status = status_of(reply)
                    self.assertIsNotNone(status, reply)
                    if refused:
                        self.assertEqual(status, 431, reply[:200])
                    else:
                        self.assertNotIn(status, (431, 500), reply[:200])


class MalformedRequests(ServerTestCase):
    """A request head the HTTP parser refuses is answered 400 and the
    connection closed, instead of being dropped without a word."""

    def send(self, head):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as s:
            s.sendall(head)
            return read_until_closed(s, 5)

    def test_control_bytes_and_bad_header_names_are_answered_400(self):
        ok_target = b"/velk-api/health"
        cases = {
            "control byte in a header value": (ok_target, [b"X-A: a\x01b"]),
            "NUL in a header value": (ok_target, [b"X-A: a\x00b"]),
            "escape byte in a header value": (ok_target, [b"User-Agent: \x1b[31m"]),
            "DEL in a header value": (ok_target, [b"X-A: a\x7fb"]),
            "lone LF inside a header value": (ok_target, [b"X-A: a\nb: c"]),
            "control byte in the target": (b"/velk-api/he\x01alth", []),
            "DEL in the target": (b"/velk-api/\x7fhealth", []),
            "tab in the target": (b"/velk-api/he\talth", []),
            "blank in a header name": (ok_target, [b"X A: b"]),
            "blank before the colon": (ok_target, [b"X-A : b"]),
            "separator in a header name": (ok_target, [b"X(A): b"]),
            "at sign in a header name": (ok_target, [b"X@A: b"]),
            "empty header name": (ok_target, [b": b"]),
            "non-ASCII header name": (ok_target, [b"X-\xc3\xa9: b"]),
            "separator in the method": (ok_target, [], b"G(T"),
        }
        # A framing refusal says what is wrong with the framing (in the
        # error form of a service, for a head that routes to one).
        framing = {
            "Content-Length that is no number": (ok_target, [b"Content-Length: 1x"]),
            "two Content-Lengths that differ": (ok_target, [b"Content-Length: 1", b"Content-Length: 2"]),
        }
        says = {"Content-Length that is no number": b"the Content-Length is not a length in decimal digits",
                "two Content-Lengths that differ": b"the Content-Length fields give different lengths"}
        for name, (target, lines, *method) in {**cases, **framing}.items():
            with self.subTest(name):
                head = (method or [b"GET"])[0] + b" " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                head += b"".join(line + b"\r\n" for line in lines) + b"\r\n"
                reply = self.send(head)
                self.assertIsNotNone(reply, "the connection stayed open")
                self.assertEqual(status_of(reply), 400, reply)
                self.assertIn(b"\r\nConnection: close\r\n", reply)
                self.assertTrue(reply.endswith(says.get(name, b"malformed request\n")), reply)

    def test_legal_heads_are_still_served(self):
        for name, line in {"tab in a header value": b"X-A: a\tb",
                           "obs-text in a header value": b"X-A: caf\xc3\xa9",
                           "token characters in a name": b"X-!#$%&'*+.^_`|~: v"}.items():
            with self.subTest(name):
                reply = self.send(b"GET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + line +
                                  b"\r\nConnection: close\r\n\r\n")
                self.assertEqual(status_of(reply), 200, reply)
        # A malformed request ends only its own connection.
        self.assertEqual(status_of(self.send(HEALTH.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))), 200)


class AdminHeaderGuard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_doubled_host_or_origin_is_refused(self):
        cases = [
            # (path, extra header lines, status)
            ("/velk-api/health", [], 200),
            ("/velk-api/health", ["Host: 127.0.0.1"], 400),
            ("/velk-api/health", ["Host: evil.example"], 400),
            ("/rezu-api/health", ["Host: localhost"], 400),
            ("/velk-api/health", ["Origin: http://127.0.0.1", "Origin: http://127.0.0.1"], 400),
            ("/velk-api/reset", ["Origin: http://127.0.0.1", "Origin: http://evil.example"], 400),
            ("/velk-api/health", ["Origin: http://127.0.0.1"], 200),
        ]
        for path, extra, want in cases:
            with self.subTest(path=path, extra=extra):
                method = b"POST" if path.endswith("reset") else b"GET"
                head = method + b" " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                head += b"".join(e.encode() + b"\r\n" for e in extra)
                head += b"Content-Length: 0\r\nConnection: close\r\n\r\n"
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as s:
                    s.sendall(head)
                    reply = read_until_closed(s, 5)
                self.assertEqual(status_of(reply), want, reply)
                if want == 400:
                    # Two Hosts are refused for every path, before the guard
                    # of the server's own endpoints.
                    self.assertRegex(reply, rb"more than one Host or Origin header|only one Host header")


class OneServerPerDataDirectory(unittest.TestCase):
    def test_second_server_on_a_directory_in_use_exits_one(self):
        first = Server(ephemeral=False).start()
        try:
            import subprocess
            second = subprocess.run(
                [first.args[0], "--host", "127.0.0.1", "--port", "0", "--data-dir", first.data_dir],
                capture_output=True, text=True, timeout=20)
            assert_no_sanitizer_report(second.stdout + second.stderr)
            self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
            self.assertIn(f"data directory {first.data_dir} is in use by another velk-server", second.stderr)
            # The first one is unharmed.
            sqs = first.client("sqs")
            url = sqs.create_queue(QueueName="still-mine")["QueueUrl"]
            sqs.send_message(QueueUrl=url, MessageBody="x")
        finally:
            first.stop()
        # Once it has gone, the directory is free again.
        again = Server(ephemeral=False, data_dir=first.data_dir).start()
        try:
            self.assertIn("still-mine", again.client("sqs").list_queues()["QueueUrls"][0])
        finally:
            again.stop()
            first.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
