"""WebSocket clients that do not read what they are sent: the server stops
reading them once what they have not taken reaches its bound, so its memory
stays bounded whatever they send; one that reads late gets every answer in
order; one stuck past the idle timeout is closed. And the bytes a client
writes with its handshake open the WebSocket stream.

A flooding client sets a small receive buffer, never reads, and writes until
it has written its all or its socket stays unwritable (the server has
stopped reading it) for a while. How long that while is decides only how
much is written, never the outcome: the bound holds at every moment, and
the server's memory is read once the client has stopped."""
import base64
import os
import re
import selectors
import socket
import struct
import tempfile
import threading
import time
import unittest

import boto3
from botocore.config import Config

from harness import Server, assert_peak_growth_below, reset_peak_memory

MIB = 1024 * 1024
# The growth a flooding connection may cause.
GROWTH_BOUND = 64 * MIB
# A socket that stays unwritable this long counts as no longer read (see
# above: this sets how much is written, not whether the test passes).
STALL = 2.0

SETUP = r'''
velk.lambda.function_("big", {handler = function(event) return string.rep("y", 200000) end})
'''

CONNECT = bytes.fromhex("101000044d5154540402003c0004666c6f6f")  # ClientId "floo", keep-alive 60 s
CONNACK = bytes.fromhex("20020000")


def frame(op, payload):
    """A client frame, masked with the all-zero key (its bytes stay as they are)."""
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | op, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | op, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | op, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


def text(s):
    return frame(0x1, s.encode() if isinstance(s, str) else s)


def binary(b):
    return frame(0x2, b)


def handshake(path, protocol=None):
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: Upgrade", "Upgrade: websocket",
             "Sec-WebSocket-Version: 13", f"Sec-WebSocket-Key: {key}"]
    if protocol:
        lines.append(f"Sec-WebSocket-Protocol: {protocol}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class Reader:
    """Server frames off a socket: (opcode, payload) a message at a time."""

    def __init__(self, sock, data=b""):
        self.sock = sock
        self.buf = data

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("the server closed the connection")
            self.buf += chunk

    def head(self):
        """The handshake's answer head, up to its blank line."""
        while b"\r\n\r\n" not in self.buf:
            self._need(len(self.buf) + 1)
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        return head

    def message(self):
        self._need(2)
        op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        at = 2
        if n == 126:
            self._need(4)
            n, at = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._need(at + n)
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return op, payload


def open_socket(port, path, rcvbuf=None, protocol=None, extra=b""):
    """A WebSocket on `path`, its handshake written together with `extra`;
    (socket, reader) once the 101 is read."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    s.sendall(handshake(path, protocol) + extra)
    r = Reader(s)
    head = r.head()
    assert head.startswith(b"HTTP/1.1 101 "), head
    if path == "/velk-api/ws" and not rcvbuf:
        # A topic socket greets its client first.
        op, hello = r.message()
        assert b'"type":"ready"' in hello, hello
    return s, r


def queues(sock):
    """(bytes the client has not sent, bytes the server has not read) on the
    connection of `sock`, from the kernel's table of TCP sockets."""
    here, there = sock.getsockname()[1], sock.getpeername()[1]
    out = [None, None]
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote = int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16)
                tx, rx = (int(x, 16) for x in fields[4].split(":"))
                if (local, remote) == (here, there):
                    out[0] = tx
                elif (local, remote) == (there, here):
                    out[1] = rx
    assert None not in out, f"no kernel entry for the connection {here} -> {there}"
    return tuple(out)


def flood(sock, chunks, on_progress=None, until=None):
    """Writes the byte strings of `chunks` without reading, until the server
    has read them all or has read nothing more for STALL seconds (or, with
    `until`, until that is true); (bytes written, bytes the server read, all
    bytes of `chunks`)."""
    sock.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_WRITE)
    sent = total = 0
    chunks = iter(chunks)
    view = memoryview(b"")
    read, since = -1, time.monotonic()
    try:
        while True:
            if not view:
                chunk = next(chunks, None)
                if chunk is not None:
                    view = memoryview(chunk)
                    total += len(chunk)
            if view:
                try:
                    n = sock.send(view)
                    view = view[n:]
                    sent += n
                    if on_progress:
                        on_progress(sent)
                    continue
                except BlockingIOError:
                    pass
            unsent, unread = queues(sock)
            now_read = sent - unsent - unread
            if not view and now_read == sent:
                return sent, now_read, total
            if now_read != read:
                read, since = now_read, time.monotonic()
            if until() if until else now_read == read and time.monotonic() - since >= STALL:
                # Count what is left unwritten too.
                for chunk in chunks:
                    total += len(chunk)
                return sent, now_read, total
            sel.select(timeout=0.05)
    finally:
        sel.close()
        sock.setblocking(True)


def repeated(message, count, per_chunk=1000):
    """`count` copies of `message` in chunks of `per_chunk`."""
    whole, rest = divmod(count, per_chunk)
    block = message * per_chunk
    for _ in range(whole):
        yield block
    if rest:
        yield message * rest


def mqtt_publish(qos, packet_id=1, payload=b"p" * 16):
    body = b"\x00\x01a" + (struct.pack("!H", packet_id) if qos else b"") + payload
    return bytes([0x30 | (qos << 1), len(body)]) + body


def mqtt_messages(packet, total):
    """Binary messages of 1 MiB of `packet` back to back, `total` bytes in all."""
    message = binary(packet * (MIB // len(packet)))
    return repeated(message, max(1, total // len(message)), per_chunk=1)


class Backpressure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velk-wsflood-")
        setup = os.path.join(cls.tmp.name, "setup.lua")
        with open(setup, "w") as f:
            f.write(SETUP)
        cls.server = Server("--setup", setup).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.tmp.cleanup()

    def healthy(self):
        status, _, _ = self.server.request("GET", "/velk-api/health")
        self.assertEqual(status, 200)

    def stage_path(self):
        if not hasattr(type(self), "stage"):
            api = self.server.client("apigatewayv2")
            api_id = api.create_api(Name="flood", ProtocolType="WEBSOCKET",
                                    RouteSelectionExpression="$request.body.action")["ApiId"]
            integration = api.create_integration(
                ApiId=api_id, IntegrationType="AWS_PROXY",
                IntegrationUri="arn:aws:apigateway:us-east-1:lambda:path/2015-03-31/functions/"
                               "arn:aws:lambda:us-east-1:123456789012:function:big/invocations")["IntegrationId"]
            route = api.create_route(ApiId=api_id, RouteKey="big", Target="integrations/" + integration)
            api.create_route_response(ApiId=api_id, RouteId=route["RouteId"], RouteResponseKey="$default")
            api.create_stage(ApiId=api_id, StageName="dev", AutoDeploy=True)
            type(self).stage = f"/{api_id}/dev"
        return type(self).stage

    def test_flooding_clients_that_never_read(self):
        # (name, path, subprotocol, opening messages, the flood, whether
        # each message is answered)
        cases = [
            ("MQTT, PINGREQ in 1 MiB messages", "/mqtt", "mqtt", binary(CONNECT),
             mqtt_messages(b"\xc0\x00", 48 * MIB), True),
            ("MQTT, QoS 1 PUBLISH", "/mqtt", "mqtt", binary(CONNECT), mqtt_messages(mqtt_publish(1), 48 * MIB),
             True),
            ("MQTT, QoS 0 PUBLISH", "/mqtt", "mqtt", binary(CONNECT), mqtt_messages(mqtt_publish(0), 48 * MIB),
             False),
            ("topic socket, 2,000,000 messages", "/velk-api/ws", None, b"", repeated(text("x"), 2000000), True),
            ("API stage, 200 KB answers", None, None, b"", repeated(text('{"action":"big"}'), 8000), True),
        ]
        pid = self.server.proc.pid
        for name, path, protocol, opening, messages, answered in cases:
            with self.subTest(name):
                before = reset_peak_memory(pid)
                sock, reader = open_socket(self.server.port, path or self.stage_path(), rcvbuf=4096,
                                           protocol=protocol)
                if opening:
                    sock.sendall(opening)
                    self.assertEqual(reader.message(), (0x2, CONNACK))
                checked = [0]

                def check(sent):
                    # The health check is answered throughout.
                    if sent - checked[0] >= 4 * MIB:
                        checked[0] = sent
                        self.healthy()
                try:
                    sent, read, total = flood(sock, messages, check)
                    self.healthy()
                    assert_peak_growth_below(self, pid, before, GROWTH_BOUND,
                                             f"{name}: {sent} bytes written, {read} read")
                    if answered:
                        # The answers it does not take stop the server reading it.
                        self.assertLess(read, total, name)
                finally:
                    sock.close()
                self.healthy()

    def test_a_client_that_reads_late_gets_every_answer_in_order(self):
        count = 10000
        sock, reader = open_socket(self.server.port, "/velk-api/ws")
        messages = b"".join(text(f'{{"action":"subscribe","topic":"t/{i}"}}') for i in range(count))
        sent, _, _ = flood(sock, [messages])
        # What could not be written before the server stopped reading goes
        # while the answers are read.
        rest = threading.Thread(target=sock.sendall, args=(messages[sent:],))
        rest.start()
        try:
            for i in range(count):
                self.assertEqual(reader.message(), (0x1, f'{{"topic":"t/{i}","type":"subscribed"}}'.encode()), i)
        finally:
            rest.join()
            sock.close()

    def test_messages_written_with_the_handshake(self):
        subscribe = text('{"action":"subscribe","topic":"with/handshake"}')
        answer = (0x1, b'{"topic":"with/handshake","type":"subscribed"}')
        # One frame; many, well past one read of the front; one cut across
        # the end of that write, its rest written after the 101.
        many = 500
        for name, extra, later, answers in [
            ("one frame", subscribe, b"", 1),
            ("many frames", subscribe * many, b"", many),
            ("a frame cut short", subscribe + subscribe[:9], subscribe[9:], 2),
        ]:
            with self.subTest(name):
                sock, reader = open_socket(self.server.port, "/velk-api/ws", extra=extra)
                try:
                    if later:
                        sock.sendall(later)
                    for _ in range(answers):
                        self.assertEqual(reader.message(), answer)
                finally:
                    sock.close()
        sock, reader = open_socket(self.server.port, "/mqtt", protocol="mqtt",
                                   extra=binary(CONNECT) + binary(b"\xc0\x00"))
        try:
            self.assertEqual(reader.message(), (0x2, CONNACK))
            self.assertEqual(reader.message(), (0x2, b"\xd0\x00"))
        finally:
            sock.close()


class StuckClients(unittest.TestCase):
    def test_a_client_stuck_past_the_idle_timeout_is_closed(self):
        with Server("--idle-timeout", "2") as server:
            sock, _ = open_socket(server.port, "/velk-api/ws", rcvbuf=4096)
            try:
                stuck = r"closing WebSocket connection_id=\S+ with 1008"
                flood(sock, repeated(text("x"), 2000000),
                      until=lambda: re.search(stuck, server.output()) is not None)
                line = server.wait_for_lines(stuck)[0]
                self.assertIn("the client took nothing for 2 s", line)
                # Its socket ends: reading now reaches its end.
                sock.settimeout(60)
                try:
                    while sock.recv(1 << 20):
                        pass
                except ConnectionResetError:
                    pass
            finally:
                sock.close()
            status, _, _ = server.request("GET", "/velk-api/health")
            self.assertEqual(status, 200)
            # Pushes to it are gone with it; a new client is served.
            sock, reader = open_socket(server.port, "/velk-api/ws", extra=text('{"action":"subscribe","topic":"a"}'))
            with sock:
                self.assertEqual(reader.message(), (0x1, b'{"topic":"a","type":"subscribed"}'))


if __name__ == "__main__":
    unittest.main()
