"""Topic sockets (/velk-api/ws, /velk-api/iot/ws) and IoT Publish from boto3,
the aws CLI and raw requests."""
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import boto3
import botocore.exceptions
from botocore.config import Config

from harness import ServerTestCase, Server, aws_cli, raw_request
from wsclient import WebSocket, HandshakeRefused, BINARY, CLOSE, PONG, PING


class TopicSocket:
    def __init__(self, port, path="/velk-api/ws", **kw):
        self.ws = WebSocket(port, path, **kw)
        ready = json.loads(self.ws.recv_text())
        assert ready["type"] == "ready", ready
        self.id = ready["connectionId"]

    def command(self, **cmd):
        self.ws.send_text(json.dumps(cmd))
        return json.loads(self.ws.recv_text())

    def subscribe(self, topic):
        assert self.command(action="subscribe", topic=topic) == {"topic": topic, "type": "subscribed"}

    def next(self):
        return json.loads(self.ws.recv_text())

    def close(self):
        self.ws.close()


class TopicSocketTest(ServerTestCase):
    def setUp(self):
        self.iot = self.server.client("iot-data")

    def test_ready_and_command_replies(self):
        s = TopicSocket(self.server.port, "/velk-api/iot/ws")
        self.assertRegex(s.id, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        cases = [
            ("not json", {"message": "Expected a JSON object", "type": "error"}),
            ('{"topic":"a"}', {"message": "Missing string field: action", "type": "error"}),
            ('{"action":"subscribe"}', {"message": "Missing string field: topic", "type": "error"}),
            ('{"action":"subscribe","topic":"a/#/b"}', {"message": "Invalid topic filter", "type": "error"}),
            ('{"action":"join","topic":"a"}', {"message": "action must be subscribe or unsubscribe", "type": "error"}),
            ('{"action":"subscribe","topic":"a//b"}', {"topic": "a//b", "type": "subscribed"}),
        ]
        for text, reply in cases:
            with self.subTest(text=text):
                s.ws.send_text(text)
                self.assertEqual(s.next(), reply)
        s.ws.send_binary(b"\x01\x02")
        self.assertEqual(s.next(), {"message": "Send subscription commands as JSON text", "type": "error"})
        # Still open: a ping is answered with the same payload.
        s.ws.send_frame(PING, b"hi")
        self.assertEqual(s.ws.recv(), (PONG, b"hi"))
        s.close()

    def test_publish_reaches_matching_sockets_once(self):
        a = TopicSocket(self.server.port)
        b = TopicSocket(self.server.port)
        a.subscribe("room/#")
        a.subscribe("room/1")
        b.subscribe("room/+/x")
        self.iot.publish(topic="room/1", qos=1, payload=b'{"t":21}')
        self.assertEqual(a.next(), {"payload": {"data": '{"t":21}', "encoding": "utf-8"}, "qos": 1,
                                    "topic": "room/1", "type": "message"})
        self.iot.publish(topic="room/2/x", payload=b"\xff\x00")
        expected = {"payload": {"data": "/wA=", "encoding": "base64"}, "qos": 0, "topic": "room/2/x",
                    "type": "message"}
        self.assertEqual(a.next(), expected)  # one copy, not one per matching filter
        self.assertEqual(b.next(), expected)
        self.assertEqual(a.command(action="unsubscribe", topic="room/#"), {"topic": "room/#", "type": "unsubscribed"})
        self.iot.publish(topic="room/2/x", payload=b"later")
        self.iot.publish(topic="room/1", payload=b"direct")
        self.assertEqual(a.next()["payload"]["data"], "direct")
        self.assertEqual(b.next()["payload"]["data"], "later")
        a.close()
        b.close()

    def test_publish_refusals(self):
        cases = [
            (dict(topic="a/#"), "Invalid MQTT topic name"),
            (dict(topic="a" * 257), "Invalid MQTT topic name"),
            (dict(topic="a", retain=True), "Retained messages are not supported"),
        ]
        for kw, message in cases:
            with self.subTest(kw=kw):
                with self.assertRaises(botocore.exceptions.ClientError) as e:
                    self.iot.publish(payload=b"x", **kw)
                self.assertEqual(e.exception.response["Error"]["Code"], "InvalidRequestException")
                self.assertEqual(e.exception.response["Error"]["Message"], message)
                self.assertEqual(e.exception.response["ResponseMetadata"]["HTTPStatusCode"], 400)
        with self.assertRaises(botocore.exceptions.ClientError) as e:
            self.iot.publish(topic="abc", payload=b"x" * 1048567)
        self.assertEqual(e.exception.response["Error"]["Message"], "Publish exceeds the local MQTT packet size limit")
        self.iot.publish(topic="abc", payload=b"x" * 1048566)  # topic plus payload 1,048,569 bytes

    def test_publish_from_the_cli(self):
        s = TopicSocket(self.server.port)
        s.subscribe("cli/t")
        done = aws_cli(self.server.endpoint, "iot-data", "publish", "--topic", "cli/t", "--payload", "hello")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(s.next()["payload"], {"data": "hello", "encoding": "utf-8"})
        s.close()

    def test_publishing_to_the_topic_of_a_closed_socket_succeeds(self):
        # Whether the closed socket's entry is gone yet or not: a publish
        # removes what it finds closed, so no client can tell the two apart.
        # That the socket's own task removes it is checked in process
        # (tests/server/websocket_cleanup_test.cpp).
        s = TopicSocket(self.server.port)
        s.subscribe("gone")
        live = TopicSocket(self.server.port)
        live.subscribe("gone")
        s.close()
        for n in range(3):
            self.iot.publish(topic="gone", payload=str(n).encode())
        self.assertEqual([live.next()["payload"]["data"] for _ in range(3)], ["0", "1", "2"])
        live.close()

    def test_topic_sockets_refuse_other_origins(self):
        with self.assertRaises(HandshakeRefused) as e:
            WebSocket(self.server.port, "/velk-api/ws", {"Origin": "http://evil.example"})
        self.assertEqual(e.exception.status, 403)
        port = self.server.port
        # A page under a rebound or container host name is refused by its Origin.
        for host in (f"evil.example:{port}", f"velk:{port}"):
            with self.subTest(host=host), self.assertRaises(HandshakeRefused) as e:
                WebSocket(port, "/velk-api/ws", {"Origin": f"http://{host}"}, host=host)
            self.assertEqual(e.exception.status, 403)
        s = TopicSocket(port, headers={"Origin": f"http://127.0.0.1:{port}"})
        s.close()
        # A program (no Origin) is served under every host name no remote
        # site can rebind: another container's, a LAN address; not under
        # another name.
        for host in (f"velk:{port}", f"192.168.1.20:{port}", "[fe80::1]:5070"):
            with self.subTest(host=host):
                s = TopicSocket(port, "/velk-api/iot/ws", host=host)
                s.subscribe("any/host")
                s.close()
        with self.assertRaises(HandshakeRefused) as e:
            TopicSocket(port, "/velk-api/iot/ws", host="evil.example")
        self.assertEqual(e.exception.status, 403)

    def test_loopback_origins_of_any_port(self):
        # A web app served from this machine may connect; no other page may.
        for origin in ("http://127.0.0.1:3000", "http://localhost:8080", "https://localhost", "http://[::1]:5173",
                       "http://127.0.0.2", "HTTP://LOCALHOST:1"):
            with self.subTest(origin=origin):
                TopicSocket(self.server.port, headers={"Origin": origin}).close()
        for origin in ("http://evil.example", "http://127.0.0.1.evil.example", "http://localhost.evil.example:3000",
                       "null", "file://", "http://127.0.0.1:3000/x", "ftp://127.0.0.1", "http://user@127.0.0.1",
                       "http://127.0.0.1:x"):
            with self.subTest(origin=origin):
                with self.assertRaises(HandshakeRefused) as e:
                    WebSocket(self.server.port, "/velk-api/ws", {"Origin": origin})
                self.assertEqual(e.exception.status, 403)

    def test_close_codes_outside_the_protocol_are_answered_1002(self):
        # RFC 6455 (7.4): the defined codes are echoed; any other is a
        # protocol error.
        for code, answer in [(5000, 1002), (65535, 1002), (1005, 1002), (1006, 1002), (0, 1002), (999, 1002),
                             (1004, 1002), (1015, 1002), (2999, 1002), (1000, 1000), (1001, 1001), (3000, 3000),
                             (4999, 4999)]:
            with self.subTest(code=code):
                s = TopicSocket(self.server.port)
                s.ws.send_frame(CLOSE, struct.pack("!H", code) + b"bye")
                self.assertEqual(s.ws.expect_closed(), answer)
                s.ws.sock.close()

    def test_handshake_keys_must_be_16_bytes_of_base64(self):
        keys = ["", "abc", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ==x",
                base64.b64encode(b"x" * 15).decode(), base64.b64encode(b"x" * 17).decode(),
                "!" * 22 + "==", "dGhlIHNhbXBsZSBub25jZR=="]  # unused bits set
        for path in ("/velk-api/ws", "/mqtt"):
            for key in keys:
                with self.subTest(path=path, key=key):
                    head = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\nConnection: Upgrade\r\n"
                            f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n")
                    status, _, body = raw_request(self.server.port, head.encode(), timeout=30)
                    self.assertEqual(status, 400, body)
                    self.assertIn(b"Sec-WebSocket-Key", body)

    def test_bad_frames_close_only_their_connection(self):
        keep = TopicSocket(self.server.port)
        keep.subscribe("k")
        bad = TopicSocket(self.server.port)
        bad.ws.send_frame(0x1, b'{"action":"subscribe","topic":"x"}', mask=False)  # unmasked
        self.assertEqual(bad.ws.expect_closed(), 1002)
        bad2 = TopicSocket(self.server.port)
        bad2.ws.send_frame(0x1, b"\xff\xfe")  # text that is not UTF-8
        self.assertEqual(bad2.ws.expect_closed(), 1007)
        bad3 = TopicSocket(self.server.port)
        bad3.ws.send_frame(0x3, b"")  # reserved opcode
        self.assertEqual(bad3.ws.expect_closed(), 1002)
        self.iot.publish(topic="k", payload=b"still here")
        self.assertEqual(keep.next()["payload"]["data"], "still here")
        keep.close()

    def test_non_handshakes(self):
        status, _, _ = self.server.request("GET", "/velk-api/ws")
        self.assertEqual(status, 400)
        bad_version = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "8",
                       "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        self.assertEqual(self.server.request("GET", "/mqtt", bad_version)[0], 400)


class ShutdownTest(unittest.TestCase):
    def test_sigterm_closes_live_sockets(self):
        server = Server().start()
        try:
            sockets = [TopicSocket(server.port) for _ in range(3)]
            server.proc.send_signal(signal.SIGTERM)
            for s in sockets:
                self.assertEqual(s.ws.expect_closed(), 1001)
            self.assertEqual(server.proc.wait(timeout=30), 0)
        finally:
            server.close()

    def test_sigterm_beside_clients_that_stopped_reading(self):
        # A topic socket and an MQTT session stop reading while messages are
        # pushed to them until their socket buffers and send queues are full
        # (PostToConnection then answers 429); SIGTERM still ends the server
        # promptly and cleanly.
        with tempfile.TemporaryDirectory(prefix="velk-stall-") as d:
            setup = os.path.join(d, "setup.lua")
            with open(setup, "w") as f:
                f.write('velk.mqtt.on_connect(function(event) print("mqtt-connection " .. event.connection_id) end)')
            server = Server("--setup", setup).start()
            try:
                push = boto3.client("apigatewaymanagementapi", endpoint_url=server.endpoint + "/dev",
                                    region_name="us-east-1", aws_access_key_id="test", aws_secret_access_key="test",
                                    config=Config(retries={"max_attempts": 1}))
                topic = TopicSocket(server.port)
                mqtt = WebSocket(server.port, "/mqtt")
                body = b"\x00\x04MQTT\x04\x02\x00\x3c\x00\x01s"
                mqtt.send_binary(bytes([0x10, len(body)]) + body)
                self.assertEqual(mqtt.recv_binary(), bytes.fromhex("20020000"))
                line = server.wait_for_lines(r"mqtt-connection \S+")[0]
                mqtt_id = re.search(r"mqtt-connection (\S+)", line).group(1)
                # Not UTF-8: an MQTT client takes it as a binary message.
                chunk = b"\xff" * 131072
                for connection_id in (topic.id, mqtt_id):
                    for sent in range(100000):
                        try:
                            push.post_to_connection(ConnectionId=connection_id, Data=chunk)
                        except botocore.exceptions.ClientError as e:
                            self.assertEqual(e.response["Error"]["Code"], "LimitExceededException")
                            break
                    self.assertGreaterEqual(sent, 128)
                started = time.monotonic()
                server.proc.send_signal(signal.SIGTERM)
                try:
                    code = server.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.fail("velk-server did not exit within 5 s of SIGTERM")
                self.assertEqual(code, 0)
                self.assertLess(time.monotonic() - started, 5)
                topic.ws.sock.close()
                mqtt.sock.close()
            finally:
                server.close()


if __name__ == "__main__":
    unittest.main()
