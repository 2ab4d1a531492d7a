"""WebSocket clients at their bound of unsent messages: one that takes bytes,
however slowly, is never closed for it and gets every reply in order; one
that takes nothing for the idle timeout is closed with 1008 whatever filled
its queue (its own replies, PostToConnection, MQTT or topic deliveries), and
its socket ends, a reset when the close cannot reach it; one held to its
allowance of the shared budget goes on once others give the budget back.

Every client sets a small receive buffer, so that the bytes it reads are
what opens its TCP window: each read of a few KiB lets velk's side send more,
which the client's side acknowledges at once. What velk sees as taken is
those acknowledgements, never the client's reading itself.

A slow client reads 2 KiB every eighth of a second (`SLOW_READ`), which
its 4 KiB buffer turns into an acknowledgement every 6 KiB or so, some
three a second. That is slower than one 200 KB reply per idle timeout (6 s
for the slow clients), so a rule that counts whole messages closes it well
before its slow part ends. It passes however slow the machine: velk closes a
client only after a whole idle timeout in which the client's system
acknowledged no byte, which the kernels do on their own as the client reads;
only the test itself not being run for some 5 s on end, forty of its read
intervals, could fail it. Every other wait is for the server's log line or
the socket's state, with a generous limit."""
import json
import os
import re
import socket
import struct
import tempfile
import threading
import time
import unittest

import sys

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError

from harness import Server
from wsflood import Reader, binary, open_socket, tcp_queues, text

# The idle timeout of the clients that read nothing (short, so that their
# tests end soon) and of the slow ones (long beside their reads).
IDLE = 2
SLOW_IDLE = 6
# How long a slow reader waits between reads, and how much it reads.
SLOW_READ = 0.125
SLOW_BYTES = 2048
# The limit of every wait for the server.
LIMIT = 60
ESTABLISHED = 1

SETUP = r'''
velk.lambda.function_("big", {handler = function(event)
    return string.match(event.body, '"n":(%d+)') .. ":" .. string.rep("y", 200000)
end})
'''

# The line of a client closed for taking nothing, and what it says waited.
STUCK = r"closing WebSocket connection_id={} with 1008: the client took nothing for [\d.]+ s \(the idle timeout is {} s\)"
WAITED = re.compile(r"while (\d+) messages \((\d+) bytes\) waited to be sent to it: (\d+) replies, "
                    r"(\d+) pushes or deliveries")

CONNECT = bytes.fromhex("101000044d5154540402003c0004666c6f6f")  # ClientId "floo", keep-alive 60 s
CONNACK = bytes.fromhex("20020000")


def big_reply(n):
    """The reply of the `big` route to message n, as it arrives: the
    function's answer as JSON text."""
    return json.dumps(f"{n}:" + "y" * 200000).encode()


def tcp_state(sock):
    """The kernel's state of the client's side of the connection (1:
    ESTABLISHED)."""
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]


def held_by_server(ports):
    """The bytes the server's side of a connection still holds unsent (an
    orphan the server has closed included); None once the kernel has let
    that side go. `ports`: the client's and the server's port."""
    queued = tcp_queues(ports[1], ports[0])
    return None if queued is None else queued[0]


def mqtt_subscribe(topic, packet_id=1):
    t = topic.encode()
    body = struct.pack("!H", packet_id) + struct.pack("!H", len(t)) + t + b"\x00"
    return bytes([0x82, len(body)]) + body


def create_stage(server, api_name, routes):
    """A WebSocket API named `api_name` on `server` with a route for each
    function of `routes` (its key the function's name), deployed as stage
    `dev`; the stage's path."""
    api = server.client("apigatewayv2")
    api_id = api.create_api(Name=api_name, ProtocolType="WEBSOCKET",
                            RouteSelectionExpression="$request.body.action")["ApiId"]
    for name in routes:
        integration = api.create_integration(
            ApiId=api_id, IntegrationType="AWS_PROXY",
            IntegrationUri=f"arn:aws:lambda:us-east-1:123456789012:function:{name}")["IntegrationId"]
        route = api.create_route(ApiId=api_id, RouteKey=name, Target="integrations/" + integration)
        api.create_route_response(ApiId=api_id, RouteId=route["RouteId"], RouteResponseKey="$default")
    api.create_stage(ApiId=api_id, StageName="dev", AutoDeploy=True)
    return f"/{api_id}/dev"


class StageServer(unittest.TestCase):
    """One server for the class, at the class's idle timeout (and its
    further options `args`), with the setup script `setup` and an API stage
    with a route for each function of `routes`: `big` answers each message
    with 200 KB."""
    idle = IDLE
    args = ()
    setup = SETUP
    routes = ("big",)

    @classmethod
    def setUpClass(cls):
        cls.setup_dir = tempfile.TemporaryDirectory(prefix="velk-setup-")
        path = os.path.join(cls.setup_dir.name, "setup.lua")
        with open(path, "w") as f:
            f.write(cls.setup)
        cls.server = Server("--idle-timeout", str(cls.idle), "--setup", path, *cls.args).start()
        cls.stage = create_stage(cls.server, "stuck", cls.routes)
        cls.management = boto3.client(
            "apigatewaymanagementapi", endpoint_url=f"{cls.server.endpoint}{cls.stage}", region_name="us-east-1",
            aws_access_key_id="test", aws_secret_access_key="test", config=Config(retries={"max_attempts": 1}))
        cls.iot = cls.server.client("iot-data")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.setup_dir.cleanup()

    def stuck(self, connection_id=None):
        """The pattern of the line of a client closed for taking nothing."""
        return STUCK.format(re.escape(connection_id) if connection_id else r"\S+", self.idle)

    def stage_socket(self):
        """A stage socket with a small receive buffer; (socket, reader, connection id)."""
        sock, reader = open_socket(self.server.port, self.stage, rcvbuf=4096)
        op, ready = reader.message()
        self.assertEqual(op, 0x1)
        return sock, reader, json.loads(ready)["connectionId"]

    def topic_subscriber(self, topic):
        """A topic socket with a small receive buffer, subscribed to `topic`;
        (socket, reader)."""
        sock, reader = open_socket(self.server.port, "/velk-api/ws", rcvbuf=4096)
        self.assertIn(b'"type":"ready"', reader.message()[1])
        sock.sendall(text(f'{{"action":"subscribe","topic":"{topic}"}}'))
        self.assertEqual(reader.message(), (0x1, f'{{"topic":"{topic}","type":"subscribed"}}'.encode()))
        return sock, reader

    def topic_socket(self, topic):
        """The socket of a `topic_subscriber`."""
        return self.topic_subscriber(topic)[0]

    def mqtt_subscriber(self, topic, connect=CONNECT):
        """An MQTT client with a small receive buffer, connected with
        `connect` and subscribed to `topic`; (socket, reader)."""
        sock, reader = open_socket(self.server.port, "/mqtt", rcvbuf=4096, protocol="mqtt")
        sock.sendall(binary(connect) + binary(mqtt_subscribe(topic)))
        self.assertEqual(reader.message(), (0x2, CONNACK))
        self.assertEqual(reader.message(), (0x2, b"\x90\x03\x00\x01\x00"))
        return sock, reader

    @staticmethod
    def ask_big(sock, count=100):
        sock.sendall(b"".join(text(f'{{"action":"big","n":{n}}}') for n in range(count)))

    def post(self, connection_id, data):
        """PostToConnection: its status."""
        try:
            self.management.post_to_connection(ConnectionId=connection_id, Data=data)
            return 200
        except ClientError as e:
            return e.response["ResponseMetadata"]["HTTPStatusCode"]

    def posts_until_full(self, connection_id, most):
        """PostToConnection of 128 KiB until it answers 429: how many were taken."""
        taken = 0
        while True:
            status = self.post(connection_id, b"p" * 131072)
            if status == 429:
                return taken
            self.assertEqual(status, 200)
            taken += 1
            self.assertLess(taken, most)

    def wait_until_ended(self, sock, ports, what):
        """Waits until the client's side of the connection has left
        ESTABLISHED (it has had velk's close, its FIN, or a reset) and the
        kernel holds nothing more that velk sent on it."""
        end = time.monotonic() + LIMIT
        while tcp_state(sock) == ESTABLISHED:
            if time.monotonic() > end:
                self.fail(f"{what}: the client's socket is still ESTABLISHED {LIMIT} s after the line")
            time.sleep(0.05)
        while held := held_by_server(ports):
            if time.monotonic() > end:
                self.fail(f"{what}: the system still holds {held} bytes velk sent on the closed connection")
            time.sleep(0.05)

    def closed_for_taking_nothing(self, sock, connection_id, since, what):
        """Waits for the line of a client closed for taking nothing and for
        its socket to end; (bytes, replies, pushes) it says waited. A stage
        client's PostToConnection answers 410 then."""
        filled = time.monotonic()
        ports = sock.getsockname()[1], sock.getpeername()[1]
        line = self.server.wait_for_lines(self.stuck(connection_id), since=since, timeout=LIMIT)[0]
        logged = time.monotonic()
        self.wait_until_ended(sock, ports, what)
        # Figures for the README, never checked against a clock.
        print(f"{what}: closed {logged - filled:.1f} s after it was filled, its socket ended "
              f"{time.monotonic() - logged:.1f} s later: {line.strip()}", file=sys.stderr)
        waited = WAITED.search(line)
        self.assertIsNotNone(waited, line)
        messages, size, replies, pushes = (int(x) for x in waited.groups())
        self.assertEqual(messages, replies + pushes, line)
        if connection_id:
            self.assertEqual(self.post(connection_id, b"late"), 410)
        return size, replies, pushes, line


class ClientsThatTakeNothing(StageServer):
    def test_a_client_that_takes_nothing_is_closed_whatever_filled_its_queue(self):
        def replies():
            sock, _, connection_id = self.stage_socket()
            self.ask_big(sock)
            return sock, connection_id

        def posts():
            sock, _, connection_id = self.stage_socket()
            self.posts_until_full(connection_id, 1000)
            return sock, connection_id

        def mqtt():
            sock, _ = self.mqtt_subscriber("fill/mqtt")
            for _ in range(300):
                self.iot.publish(topic="fill/mqtt", payload=b"m" * 100000)
            return sock, None

        def topics():
            sock = self.topic_socket("fill/topic")
            for _ in range(300):
                self.iot.publish(topic="fill/topic", payload=b"t" * 100000)
            return sock, None

        for name, fill, by_replies in [("own replies", replies, True), ("PostToConnection", posts, False),
                                       ("MQTT deliveries", mqtt, False), ("topic deliveries", topics, False)]:
            with self.subTest(name):
                since = self.server.lines_printed()
                sock, connection_id = fill()
                with sock:
                    _, replies_waiting, pushes, line = self.closed_for_taking_nothing(sock, connection_id, since,
                                                                                      name)
                    self.assertGreater(replies_waiting if by_replies else pushes, 0, line)
        status, _, _ = self.server.request("GET", "/velk-api/health")
        self.assertEqual(status, 200)


class SlowClients(StageServer):
    idle = SLOW_IDLE

    def test_a_slow_reader_gets_every_reply_in_order(self):
        since = self.server.lines_printed()
        sock, reader, _ = self.stage_socket()
        with sock:
            self.ask_big(sock)
            # Slower than one reply per idle timeout (a 200 KB reply in some
            # 12 s), for three idle timeouts.
            taken = bytearray()
            end = time.monotonic() + 3 * self.idle
            while time.monotonic() < end:
                try:
                    chunk = sock.recv(SLOW_BYTES)
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    break
                taken += chunk
                time.sleep(SLOW_READ)
            self.assertLess(len(taken), 3 * 200000, "read faster than one reply per idle timeout")
            print(f"slow reader: {len(taken)} bytes read in {3 * self.idle} s", file=sys.stderr)
            # Then fast: every reply, in order (what came before an end the
            # server forced is counted).
            reader = Reader(sock, reader.buf + bytes(taken))
            for n in range(100):
                try:
                    got = reader.message()
                except (EOFError, ConnectionResetError):
                    got = None
                if got != (0x1, big_reply(n)):
                    seen = "the connection ended" if got is None else f"opcode {got[0]:#x}: {got[1][:60]!r}"
                    self.fail(f"{n} of 100 replies in order, then {seen}:\n{self.server.output()[-2000:]}")
        self.assertFalse([l for l in self.server.lines[since:] if l and re.search(self.stuck(), l)])

    def test_a_client_held_by_the_shared_budget_goes_on_once_it_is_given_back(self):
        """Topic sockets hold the shared budget (a delivery counts once for
        each of them), reading slowly so that velk keeps them; a stage client
        is then held to its allowance. Once the topic sockets go, the stage
        client goes on to its own bound, and is closed there for taking
        nothing. Its one margin: the topic sockets' closing reaches the
        server within an idle timeout (6 s) of the stage client's last read,
        a few milliseconds of work."""
        since = self.server.lines_printed()
        hogs = [self.topic_socket("hog/all") for _ in range(24)]
        going = threading.Event()
        slow_readers = list(hogs)

        def read_slowly():
            while not going.is_set():
                for sock in list(slow_readers):
                    sock.recv(SLOW_BYTES)
                time.sleep(SLOW_READ)
        slow = threading.Thread(target=read_slowly)
        slow.start()
        try:
            # 24 clients of 128 deliveries of 120 KB: more than the 256 MiB
            # of the shared budget.
            for _ in range(140):
                self.iot.publish(topic="hog/all", payload=b"h" * 120000)
            sock, _, connection_id = self.stage_socket()
            with sock:
                # It reads slowly too while it is held, so that velk keeps
                # it until the budget is given back; then it reads nothing.
                slow_readers.append(sock)
                # Held to its allowance: it takes some 1 MiB of pushes, where
                # 128 would fit its own bound.
                self.assertLess(self.posts_until_full(connection_id, 128), 64, "the shared budget is not spent")
                # Its messages wait unread, the reader waiting for room.
                self.ask_big(sock)
                going.set()
                slow.join()
                for hog in hogs:
                    hog.close()
                hogs = []
                size, replies_waiting, _, line = self.closed_for_taking_nothing(
                    sock, connection_id, since, "the client held by the budget")
                # At its own bound, with its replies, not at its allowance.
                self.assertGreaterEqual(size, 16 * 1024 * 1024, line)
                self.assertGreater(replies_waiting, 0, line)
        finally:
            going.set()
            slow.join()
            for hog in hogs:
                hog.close()


if __name__ == "__main__":
    unittest.main()
