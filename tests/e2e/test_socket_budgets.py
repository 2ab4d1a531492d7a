"""Upgraded sockets within budgets: silent WebSockets of every kind beyond
the descriptor limit leave health and AWS calls answering, at low limits as
well, where the WebSockets' whole share still leaves HTTP one; /mqtt without
CONNECT, a silent stage socket, and a topic socket or an MQTT client without
keep-alive that stops answering pings are closed (short periods set on the
command line)."""
import base64
import json
import os
import re
import resource
import socket
import struct
import time
import unittest

from harness import Server
from wsclient import WebSocket, Closed, PING, PONG, CLOSE

HANDSHAKE = ("GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n")


def open_silent(port, path):
    """A socket after its handshake's answer head: (socket, status, body)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(HANDSHAKE.format(path=path, port=port, key=key).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    if status != 101:
        length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
        want = int(length[0].split(b":")[1]) if length else 0
        while len(rest) < want:
            chunk = s.recv(4096)
            if not chunk:
                break
            rest += chunk
        s.close()
    return s, status, rest


def stage_api(server):
    api = server.client("apigatewayv2")
    api_id = api.create_api(Name="idle", ProtocolType="WEBSOCKET", RouteSelectionExpression="$request.body.a")["ApiId"]
    api.create_stage(ApiId=api_id, StageName="dev", AutoDeploy=True)
    return api_id


def limit_descriptors(soft, hard):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


class DescriptorBudgetTest(unittest.TestCase):
    def test_silent_sockets_beyond_the_limit_leave_http_answering(self):
        # This process holds every socket it opens.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 2048:
            self.skipTest(f"needs 2048 descriptors, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(4096, hard)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        # The server starts at a soft limit of 512 under a hard one of 1024:
        # more than 512 sockets open only if it raised the soft limit. The
        # periods are long: every socket stays for the whole test.
        server = Server("--mqtt-connect-timeout", "600", "--topic-ping-interval", "600")
        server.preexec_fn = limit_descriptors(512, 1024)
        server.start()
        self.addCleanup(server.close)
        api_id = stage_api(server)
        sqs = server.client("sqs")
        queue = sqs.create_queue(QueueName="still-answered")["QueueUrl"]
        paths = ["/mqtt", "/velk-api/ws", f"/{api_id}/dev"]
        held, refused = [], {}
        started = time.monotonic()
        self.addCleanup(lambda: [s.close() for s in held])
        for i in range(1100):
            path = paths[i % 3]
            s, status, body = open_silent(server.port, path)
            if status == 101:
                held.append(s)
            else:
                self.assertEqual(status, 503, body)
                self.assertIn(b"no descriptor left for another WebSocket", body)
                refused[path] = refused.get(path, 0) + 1
            if i % 100 == 99:
                status, _, _ = server.request("GET", "/velk-api/health")
                self.assertEqual(status, 200, i)
        self.assertGreater(len(held), 600)
        self.assertLess(len(held), 1024)
        self.assertEqual(sorted(refused), sorted(paths))
        # With every WebSocket taken: health, an AWS call and a new HTTP
        # connection each are answered.
        status, _, body = server.request("GET", "/velk-api/health")
        self.assertEqual(status, 200, body)
        sqs.send_message(QueueUrl=queue, MessageBody="m")
        self.assertEqual(sqs.receive_message(QueueUrl=queue)["Messages"][0]["Body"], "m")
        self.assertEqual(sqs.list_queues()["QueueUrls"], [queue])
        # One warning a minute, however many refusals.
        server.wait_for_lines(r"refusing WebSocket handshakes")
        warnings = sum("refusing WebSocket handshakes" in l for l in server.output().splitlines())
        self.assertLessEqual(warnings, 2 + int((time.monotonic() - started) / 60))
        # Sockets that end give their share back.
        for s in held[:30]:
            s.close()
        del held[:30]
        deadline = time.monotonic() + 60
        while True:
            s, status, _ = open_silent(server.port, "/mqtt")
            if status == 101:
                held.append(s)
                break
            self.assertLess(time.monotonic(), deadline, "no share came back")
            time.sleep(0.05)


class HttpShareTest(unittest.TestCase):
    """At every descriptor limit, WebSockets holding all of their share leave
    HTTP connections for health and AWS calls."""

    def test_http_is_answered_with_every_websocket_share_held(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 2048:
            self.skipTest(f"needs 2048 descriptors, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(4096, hard)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        for limit in (256, 300, 512, 1024):
            with self.subTest(limit=limit):
                server = Server("--mqtt-connect-timeout", "600", "--topic-ping-interval", "600")
                server.preexec_fn = limit_descriptors(limit, limit)
                server.start()
                self.addCleanup(server.close)
                line = server.wait_for_lines(r"descriptor limit \d+: ")[0]
                m = re.search(r"descriptor limit (\d+): (\d+) for connections, of which at most (\d+) WebSockets "
                              r"and the rest, at least (\d+), kept for HTTP; (\d+) for files", line)
                self.assertIsNotNone(m, line)
                told, connections, websockets, http, files = map(int, m.groups())
                self.assertEqual((told, connections - websockets, connections + files), (limit, http, limit))
                self.assertGreater(http, 0)
                sqs = server.client("sqs")
                queue = sqs.create_queue(QueueName="answered")["QueueUrl"]
                held = []
                self.addCleanup(lambda held=held: [s.close() for s in held])
                paths = ["/mqtt", "/velk-api/ws"]
                while True:
                    s, status, body = open_silent(server.port, paths[len(held) % 2])
                    if status != 101:
                        self.assertEqual(status, 503, body)
                        self.assertIn(b"no descriptor left for another WebSocket", body)
                        break
                    held.append(s)
                    self.assertLessEqual(len(held), websockets)
                self.assertEqual(len(held), websockets)
                status, _, body = server.request("GET", "/velk-api/health")
                self.assertEqual(status, 200, body)
                sqs.send_message(QueueUrl=queue, MessageBody="m")
                self.assertEqual(sqs.receive_message(QueueUrl=queue)["Messages"][0]["Body"], "m")
                for s in held:
                    s.close()
                server.close()


class SilencePeriodsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Short, but long beside what a client here does between two lines
        # (answer a ping, send CONNECT after the handshake): the tests wait
        # on the closes themselves.
        cls.server = Server("--mqtt-connect-timeout", "3", "--stage-idle-timeout", "0.5",
                            "--topic-ping-interval", "3").start()
        cls.api_id = stage_api(cls.server)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def assert_pinged_then_cut(self, ws):
        """A socket that answers the pings is kept (three span more than
        twice the interval); once it stops answering, the server cuts it."""
        for _ in range(3):
            fin, op, payload = ws.recv_frame()
            self.assertEqual(op, PING)
            ws.send_frame(PONG, payload)
        ended = False
        deadline = time.monotonic() + 30
        while not ended:
            self.assertLess(time.monotonic(), deadline)
            try:
                fin, op, payload = ws.recv_frame()
                ended = op == CLOSE
            except (Closed, ConnectionResetError):
                ended = True

    def test_mqtt_without_connect_is_closed(self):
        port = self.server.port
        connected = WebSocket(port, "/mqtt", timeout=30)
        # CONNECT, ClientId "kept", CleanSession, keep-alive 0 (no limit).
        body = struct.pack("!H", 4) + b"MQTT" + bytes([4, 0x02]) + struct.pack("!H", 0) + struct.pack("!H", 4) + b"kept"
        connected.send_binary(bytes([0x10, len(body)]) + body)
        self.assertEqual(connected.recv_binary(), bytes.fromhex("20020000"))
        silent = WebSocket(port, "/mqtt", timeout=30)
        # Half a CONNECT does not stop the clock either.
        dribbling = WebSocket(port, "/mqtt", timeout=30)
        dribbling.send_binary(bytes([0x10, len(body)]) + body[:3])
        self.assertIsNone(silent.expect_closed())
        self.assertIsNone(dribbling.expect_closed())
        # The client that sent CONNECT in time is still served.
        connected.send_binary(bytes([0xC0, 0]))
        self.assertEqual(connected.recv_binary(), bytes([0xD0, 0]))
        connected.close()

    def test_silent_stage_socket_is_closed_going_away(self):
        ws = WebSocket(self.server.port, f"/{self.api_id}/dev", timeout=30)
        self.assertEqual(json.loads(ws.recv_text())["type"], "ready")
        self.assertEqual(ws.expect_closed(), 1001)

    def test_topic_socket_is_pinged_and_cut_when_it_stops_answering(self):
        ws = WebSocket(self.server.port, "/velk-api/ws", timeout=30)
        self.assertEqual(json.loads(ws.recv_text())["type"], "ready")
        # A subscriber that only listens answers the pings and is kept.
        self.assert_pinged_then_cut(ws)

    def test_mqtt_without_keep_alive_is_pinged_and_cut_when_it_stops_answering(self):
        ws = WebSocket(self.server.port, "/mqtt", timeout=30)
        # CONNECT, keep-alive 0: MQTT itself would never cut this client.
        body = struct.pack("!H", 4) + b"MQTT" + bytes([4, 0x02]) + struct.pack("!H", 0) + struct.pack("!H", 5) + b"quiet"
        ws.send_binary(bytes([0x10, len(body)]) + body)
        self.assertEqual(ws.recv_binary(), bytes.fromhex("20020000"))
        self.assert_pinged_then_cut(ws)


if __name__ == "__main__":
    unittest.main()
