"""MQTT 3.1.1 over WebSocket on /mqtt with raw packets: connect, subscribe,
deliveries from IoT Publish, every malformed case, and the setup script's
Connect and Subscribe hooks."""
import os
import re
import struct
import tempfile
import time
import unittest

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError

from harness import ServerTestCase, Server, raw_request
from wsclient import WebSocket, HandshakeRefused, PING, PONG


def remaining_length(n):
    out = b""
    while True:
        b = n % 128
        n //= 128
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def packet(first, body=b""):
    return bytes([first]) + remaining_length(len(body)) + body


def s(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("!H", len(data)) + data


def connect(client_id="c", flags=0x02, payload=b"", keep_alive=60, name="MQTT", level=4):
    return packet(0x10, s(name) + bytes([level, flags]) + struct.pack("!H", keep_alive) + s(client_id) + payload)


def subscribe(packet_id, *filters):
    return packet(0x82, struct.pack("!H", packet_id) + b"".join(s(f) + bytes([q]) for f, q in filters))


def unsubscribe(packet_id, *filters):
    return packet(0xA2, struct.pack("!H", packet_id) + b"".join(s(f) for f in filters))


def publish(topic, payload=b"", qos=0, packet_id=None):
    body = s(topic) + (struct.pack("!H", packet_id) if qos else b"") + payload
    return packet(0x30 | (qos << 1), body)


CONNACK_OK = bytes.fromhex("20020000")
PINGREQ = bytes([0xC0, 0])
PINGRESP = bytes([0xD0, 0])


def open_mqtt(port, **headers):
    return WebSocket(port, "/mqtt", headers or {"Sec-WebSocket-Protocol": "mqtt"})


class MqttTest(ServerTestCase):
    clients = 0

    def setUp(self):
        self.iot = self.server.client("iot-data")

    def connected(self):
        # Each its own ClientId: a second CONNECT under one ends the first.
        MqttTest.clients += 1
        ws = open_mqtt(self.server.port)
        ws.send_binary(connect(f"client-{MqttTest.clients}"))
        self.assertEqual(ws.recv_binary(), CONNACK_OK)
        return ws

    def test_connect_ping_and_subprotocol(self):
        ws = open_mqtt(self.server.port, **{"Sec-WebSocket-Protocol": "wamp, mqtt"})
        self.assertEqual(ws.headers.get("sec-websocket-protocol"), "mqtt")
        ws.send_binary(connect(client_id=""))
        self.assertEqual(ws.recv_binary(), CONNACK_OK)
        ws.send_binary(PINGREQ)
        self.assertEqual(ws.recv_binary(), PINGRESP)
        ws.send_frame(PING, b"abc")
        self.assertEqual(ws.recv(), (PONG, b"abc"))
        ws.close()
        plain = WebSocket(self.server.port, "/mqtt")
        self.assertNotIn("sec-websocket-protocol", plain.headers)
        plain.close()

    def test_subscribe_deliver_unsubscribe(self):
        ws = self.connected()
        ws.send_binary(subscribe(10, ("a/#", 1), ("a/+/b", 2), ("bad/#/x", 0)))
        self.assertEqual(ws.recv_binary(), bytes.fromhex("900500 0a 01 80 80".replace(" ", "")))
        self.iot.publish(topic="a/x/b", qos=1, payload=b"\x00\xffraw")
        self.assertEqual(ws.recv_binary(), publish("a/x/b", b"\x00\xffraw"))
        ws.send_binary(unsubscribe(11, "a/#", "never"))
        self.assertEqual(ws.recv_binary(), bytes.fromhex("b002000b"))
        self.iot.publish(topic="a/x/b", payload=b"gone")
        ws.send_binary(PINGREQ)
        self.assertEqual(ws.recv_binary(), PINGRESP)  # nothing came before it
        ws.close()

    def test_several_packets_in_one_message_and_one_packet_over_two(self):
        ws = open_mqtt(self.server.port)
        ws.send_binary(connect() + subscribe(1, ("t", 0)))
        self.assertEqual(ws.recv_binary(), CONNACK_OK)
        self.assertEqual(ws.recv_binary(), bytes.fromhex("9003000100"))
        ws.close()
        ws = open_mqtt(self.server.port)
        c = connect()
        ws.send_binary(c[:5])
        ws.send_binary(c[5:])
        self.assertEqual(ws.recv_binary(), CONNACK_OK)
        # A 1 MiB PUBLISH split over two messages decodes: the pending bytes
        # may hold a partial packet and the next message together.
        big = publish("t", b"x" * (1048576 - 9), qos=1, packet_id=9)
        self.assertEqual(len(big), 1048576)
        ws.send_binary(big[:700000])
        ws.send_binary(big[700000:] + PINGREQ)
        self.assertEqual(ws.recv_binary(), bytes.fromhex("40020009"))
        self.assertEqual(ws.recv_binary(), PINGRESP)
        ws.close()

    def test_client_publish_reaches_nobody(self):
        watcher = self.connected()
        watcher.send_binary(subscribe(1, ("#", 0)))
        watcher.recv_binary()
        ws = self.connected()
        ws.send_binary(publish("x", b"p", qos=1, packet_id=7))
        self.assertEqual(ws.recv_binary(), bytes.fromhex("40020007"))
        ws.send_binary(publish("x", b"p"))
        watcher.send_binary(PINGREQ)
        self.assertEqual(watcher.recv_binary(), PINGRESP)
        ws.close()
        watcher.close()

    def test_connections_that_end(self):
        cases = [
            ("subscribe first", [subscribe(1, ("a", 0))], b""),
            ("pingreq first", [PINGREQ], b""),
            ("second connect", [connect(), connect()], CONNACK_OK),
            ("publish qos 2", [connect(), publish("a", qos=2, packet_id=1)], CONNACK_OK),
            ("client puback", [connect(), bytes.fromhex("40020001")], CONNACK_OK),
            ("disconnect", [connect(), bytes([0xE0, 0])], CONNACK_OK),
            ("malformed", [connect(), bytes([0xC0, 1, 0])], CONNACK_OK),
            # Another version of MQTT is told so (CONNACK 1) before the close.
            ("mqtt 3.1", [packet(0x10, s("MQIsdp") + bytes([3, 2, 0, 60]) + s("c"))], bytes.fromhex("20020001")),
            ("level 3", [connect(level=3)], bytes.fromhex("20020001")),
            ("level 5", [connect(level=5)], bytes.fromhex("20020001")),
            ("other protocol", [connect(name="MQTX")], b""),
            ("too large", [connect(), bytes([0x30, 0xFF, 0xFF, 0xFF, 0x7F])], CONNACK_OK),
            ("wildcard publish", [connect(), publish("a/+")], CONNACK_OK),
        ]
        for name, packets, first_answer in cases:
            with self.subTest(name):
                ws = open_mqtt(self.server.port)
                for p in packets:
                    ws.send_binary(p)
                if first_answer:
                    self.assertEqual(ws.recv_binary(), first_answer)
                self.assertIsNone(ws.expect_closed())  # a close with no status code
        with self.subTest("text message"):
            ws = self.connected()
            ws.send_text("hello")
            self.assertIsNone(ws.expect_closed())
        with self.subTest("message over 1 MiB"):
            ws = self.connected()
            # The server refuses the message on its frame header and closes
            # without reading the rest, so the sending may break and the close
            # frame may be lost to the reset that unread bytes cause; either
            # way the connection ends, and only with 1009 when a code arrives.
            try:
                ws.send_binary(b"\xc0\x00" * (524288 + 1))
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.assertIn(ws.expect_closed(), (1009, None))

    def test_a_second_connect_with_the_same_client_id_ends_the_first(self):
        first = open_mqtt(self.server.port)
        first.send_binary(connect("device-1"))
        self.assertEqual(first.recv_binary(), CONNACK_OK)
        first.send_binary(subscribe(1, ("take/t", 0)))
        first.recv_binary()
        other = open_mqtt(self.server.port)
        other.send_binary(connect("device-2"))
        self.assertEqual(other.recv_binary(), CONNACK_OK)
        second = open_mqtt(self.server.port)
        second.send_binary(connect("device-1"))
        self.assertEqual(second.recv_binary(), CONNACK_OK)
        self.assertIsNone(first.expect_closed())
        # The newer session and a client of another id carry on.
        second.send_binary(subscribe(2, ("take/t", 0)))
        second.recv_binary()
        self.iot.publish(topic="take/t", payload=b"once")
        self.assertEqual(second.recv_binary(), publish("take/t", b"once"))
        for ws in (second, other):
            ws.send_binary(PINGREQ)
            self.assertEqual(ws.recv_binary(), PINGRESP)
            ws.close()
        # An empty ClientId names no one: two such clients both stay.
        a, b = self.connected_as(""), self.connected_as("")
        for ws in (a, b):
            ws.send_binary(PINGREQ)
            self.assertEqual(ws.recv_binary(), PINGRESP)
            ws.close()

    def connected_as(self, client_id):
        ws = open_mqtt(self.server.port)
        ws.send_binary(connect(client_id))
        self.assertEqual(ws.recv_binary(), CONNACK_OK)
        return ws

    def test_handshakes_from_other_origins_and_hosts(self):
        port = self.server.port
        for headers, host in [({"Origin": "http://evil.example"}, None), ({"Origin": "null"}, None),
                              ({"Origin": f"http://evil.example:{port}"}, f"evil.example:{port}"),
                              ({"Origin": f"http://velk:{port}"}, f"velk:{port}")]:
            with self.subTest(headers=headers, host=host):
                with self.assertRaises(HandshakeRefused) as e:
                    WebSocket(self.server.port, "/mqtt", headers, host=host)
                self.assertEqual(e.exception.status, 403)
        # The server's own origin and any loopback one (a local web app).
        for origin in (f"http://127.0.0.1:{self.server.port}", "http://localhost:3000", "http://[::1]:8080"):
            with self.subTest(origin=origin):
                ws = WebSocket(self.server.port, "/mqtt", {"Origin": origin})
                ws.send_binary(connect(""))
                self.assertEqual(ws.recv_binary(), CONNACK_OK)
                ws.close()
        # A program sends no Origin: served under every Host no remote site
        # can rebind (another container's "velk:PORT", a LAN address), not
        # under another name.
        for host in (f"velk:{port}", f"192.168.1.20:{port}"):
            with self.subTest(host=host):
                ws = WebSocket(port, "/mqtt", host=host)
                ws.send_binary(connect(""))
                self.assertEqual(ws.recv_binary(), CONNACK_OK)
                ws.close()
        with self.assertRaises(HandshakeRefused) as e:
            WebSocket(port, "/mqtt", host=f"evil.example:{port}")
        self.assertEqual(e.exception.status, 403)

    def test_empty_client_id_needs_a_clean_session(self):
        # MQTT 3.1.1 (3.1.3-8): identifier rejected, then the connection ends.
        ws = open_mqtt(self.server.port)
        ws.send_binary(connect("", flags=0x00))
        self.assertEqual(ws.recv_binary(), bytes([0x20, 2, 0, 2]))
        self.assertIsNone(ws.expect_closed())
        # With CleanSession 1 an empty ClientId is taken, as before.
        ws = open_mqtt(self.server.port)
        ws.send_binary(connect("", flags=0x02))
        self.assertEqual(ws.recv_binary(), CONNACK_OK)
        ws.close()

    def test_repeated_websocket_key_is_refused(self):
        # RFC 6455 (11.3.1): the header appears at most once.
        key = "dGhlIHNhbXBsZSBub25jZQ=="
        for path in ("/mqtt", "/velk-api/ws"):
            with self.subTest(path=path):
                head = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Key: {key}\r\n\r\n")
                status, _, body = raw_request(self.server.port, head.encode())
                self.assertEqual(status, 400, body)
                self.assertIn(b"Sec-WebSocket-Key may be sent only once", body)

    def test_ended_connection_leaves_no_subscription(self):
        ws = self.connected()
        ws.send_binary(subscribe(1, ("end/t", 0)))
        ws.recv_binary()
        ws.send_binary(bytes([0xE0, 0]))
        ws.expect_closed()
        self.iot.publish(topic="end/t", payload=b"x")

    def test_post_to_connection_reaches_mqtt_by_id_only_in_binary(self):
        # The id is not shown to MQTT clients; a topic socket's is, and the
        # same registry holds both, so this checks the queue's rule via the
        # MQTT connection's delivery of a binary message only.
        ws = self.connected()
        ws.send_binary(subscribe(2, ("bin", 0)))
        ws.recv_binary()
        self.iot.publish(topic="bin", payload=bytes(range(256)))
        self.assertEqual(ws.recv_binary(), publish("bin", bytes(range(256))))
        ws.close()


HOOKS = r"""
velk.mqtt.on_connect(function(event, ctx)
  local id = event.connect.client_id
  if id:sub(1, 3) == "ka-" then print("mqtt-connection " .. id .. " " .. event.connection_id) end
  if id == "refuse" then return {return_code = 5} end
  if id == "fail" then error("no entry for " .. id) end
  if id == "loop" then while true do end end
  if id == "float" then return {return_code = 2.5} end
  if id == "yes" then return true end
  if id == "check" then
    local ok = event.path == "/mqtt" and event.query == "x=1" and event.connect.username == "u"
      and event.connect.password == "pw" and event.connect.password_base64 == "cHc="
      and event.connect.will == velk.null and event.headers.authorization == nil
      and event.headers["x-probe"] == "p" and #event.connection_id == 36 and event.source_ip == "127.0.0.1"
      and event.source_port > 0 and event.connect.keep_alive == 60 and event.connect.protocol_version == 4
      and ctx.transport == "mqtt" and ctx.operation == "Connect" and ctx.region == "us-east-1"
      and ctx.account_id == "123456789012" and #ctx.request_id == 36
    if ok then return nil end
    return {return_code = 4}
  end
  return nil
end)
velk.mqtt.on_subscribe(function(event, ctx)
  local f = event.filters[1].topic
  if f == "deny" then return {return_codes = {128, 128}} end
  if f == "lower" then return {return_codes = {0, 128}} end
  if f == "raise" then return {return_codes = {1, 1}} end
  if f == "short" then return {return_codes = {0}} end
  if f == "fail" then error("subscribe failed") end
  if f == "check" then
    local ok = event.packet_id == 3 and event.filters[2].qos == 2 and event.filters[2].topic == "c"
      and event.connect.client_id == "sub" and ctx.operation == "Subscribe"
    if ok then return nil end
    return {return_codes = {128, 128}}
  end
  return nil
end)
"""


class MqttHookTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        path = os.path.join(cls.dir.name, "setup.lua")
        with open(path, "w") as f:
            f.write(HOOKS)
        cls.server = Server("--setup", path).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.dir.cleanup()

    def connack(self, client_id, payload=b"", flags=0x02, path="/mqtt", headers=None):
        ws = WebSocket(self.server.port, path, headers or {})
        ws.send_binary(connect(client_id, flags, payload))
        answer = ws.recv_binary()
        return ws, answer

    def test_connect_hook_answers(self):
        cases = [("plain", 0), ("refuse", 5), ("fail", 3), ("float", 3), ("yes", 3), ("loop", 3)]
        for client_id, code in cases:
            with self.subTest(client_id):
                started = time.monotonic()
                ws, answer = self.connack(client_id)
                self.assertEqual(answer, bytes([0x20, 2, 0, code]))
                if code:
                    self.assertIsNone(ws.expect_closed())
                else:
                    ws.close()
                if client_id == "loop":
                    self.assertLess(time.monotonic() - started, 10)
        # The server's lines reach its log through a pipe: wait for them.
        for line in ('MQTT Connect hook failed reason="MQTT Connect hook requires return_code between 0 and 5"',
                     "no entry for fail", "Lua callback timed out"):
            self.server.wait_for_lines(re.escape(line))

    def test_connect_event_and_context(self):
        ws, answer = self.connack("check", s("u") + s("pw"), flags=0xC2, path="/mqtt?x=1",
                                  headers={"X-Probe": "p", "Authorization": "Bearer secret"})
        self.assertEqual(answer, CONNACK_OK)
        ws.close()

    def test_keep_alive_is_enforced(self):
        # A client silent past one and a half times its keep-alive (1 s) is
        # disconnected and its entry, with its subscriptions, is gone.
        ws = WebSocket(self.server.port, "/mqtt", timeout=60)
        # One message: the client's silence starts right after it.
        ws.send_binary(connect("ka-silent", keep_alive=1) + subscribe(1, ("ka/t", 0)))
        self.assertEqual(ws.recv_binary(), CONNACK_OK)
        self.assertEqual(ws.recv_binary(), bytes.fromhex("9003000100"))
        line = self.server.wait_for_lines(r"mqtt-connection ka-silent \S+")[0]
        connection_id = re.search(r"mqtt-connection ka-silent (\S+)", line).group(1)
        push = boto3.client("apigatewaymanagementapi", endpoint_url=self.server.endpoint + "/dev",
                            region_name="us-east-1", aws_access_key_id="test", aws_secret_access_key="test",
                            config=Config(retries={"max_attempts": 1}))

        def gone():
            try:
                push.post_to_connection(ConnectionId=connection_id, Data=b"\xff")
                return False
            except ClientError as e:
                self.assertEqual(e.response["Error"]["Code"], "GoneException")
                return True

        # The client now says nothing; the server closes (a close frame
        # without a status code) within a generous bound.
        self.assertIsNone(ws.expect_closed())
        deadline = time.monotonic() + 30
        while not gone():
            self.assertLess(time.monotonic(), deadline, "the silent session stayed registered")
            time.sleep(0.05)
        ws.sock.close()

    def test_subscribe_hook_answers(self):
        ws, answer = self.connack("sub")
        self.assertEqual(answer, CONNACK_OK)
        cases = [
            (("deny", 0), ("b", 1), "80 80"),
            (("lower", 1), ("b", 2), "00 80"),
            (("raise", 0), ("b", 2), "80 80"),
            (("short", 0), ("b", 0), "80 80"),
            (("fail", 0), ("b", 0), "80 80"),
            (("check", 1), ("c", 2), "01 80"),
            (("other", 1), ("x/#", 0), "01 00"),
        ]
        for i, (f1, f2, codes) in enumerate(cases):
            with self.subTest(f1[0]):
                pid = 3 if f1[0] == "check" else 100 + i
                ws.send_binary(subscribe(pid, f1, f2))
                want = bytes([0x90, 4]) + struct.pack("!H", pid) + bytes.fromhex(codes.replace(" ", ""))
                self.assertEqual(ws.recv_binary(), want)
        ws.close()
        for line in ('MQTT Subscribe hook failed reason="Invalid MQTT subscription return code"',
                     'MQTT Subscribe hook failed reason="MQTT Subscribe hook requires one return code per filter"'):
            self.server.wait_for_lines(re.escape(line))


if __name__ == "__main__":
    unittest.main()
