"""WebSocket clients that do not read what they are sent: the server stops
reading them once what they have not taken reaches its bound, so its memory
stays bounded whatever they send; one that reads late gets every answer in
order; one stuck past the idle timeout is closed. And the bytes a client
writes with its handshake open the WebSocket stream.

A flooding client sets a small receive buffer, never reads, and writes until
the server has read all it wrote or has read nothing for a while (2 s), as
the kernel's queues of the connection show. How long that while is decides
only how much is written, never the outcome: the bound holds at every
moment, and the server's memory is read once the client has stopped."""
import re
import struct
import threading
import unittest

from harness import Server, ServerTestCase, assert_peak_growth_below, reset_peak_memory
from wsflood import binary, flood, open_socket, queues, repeated, text

MIB = 1024 * 1024
# The growth a flooding connection may cause.
GROWTH_BOUND = 64 * MIB

SETUP = r'''
velk.lambda.function_("big", {handler = function(event) return string.rep("y", 200000) end})
'''

CONNECT = bytes.fromhex("101000044d5154540402003c0004666c6f6f")  # ClientId "floo", keep-alive 60 s
CONNACK = bytes.fromhex("20020000")


def topic_socket(port, extra=b""):
    """A topic socket past its greeting, and its reader."""
    sock, reader = open_socket(port, "/velk-api/ws", extra=extra)
    op, hello = reader.message()
    assert b'"type":"ready"' in hello, hello
    return sock, reader


def mqtt_publish(qos, packet_id=1, payload=b"p" * 16):
    body = b"\x00\x01a" + (struct.pack("!H", packet_id) if qos else b"") + payload
    return bytes([0x30 | (qos << 1), len(body)]) + body


def mqtt_messages(packet, total):
    """Binary messages of 1 MiB of `packet` back to back, `total` bytes in all."""
    message = binary(packet * (MIB // len(packet)))
    return repeated(message, max(1, total // len(message)), per_chunk=1)


class Backpressure(ServerTestCase):
    setup_script = SETUP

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
                    self.assertIsNotNone(queues(sock), f"{name}: the server ended the connection")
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
        sock, reader = topic_socket(self.server.port)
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
                sock, reader = topic_socket(self.server.port, extra)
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
                self.assertRegex(line, r"the client took nothing for [\d.]+ s \(the idle timeout is 2 s\)")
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
            sock, reader = topic_socket(server.port, text('{"action":"subscribe","topic":"a"}'))
            with sock:
                self.assertEqual(reader.message(), (0x1, b'{"topic":"a","type":"subscribed"}'))


if __name__ == "__main__":
    unittest.main()
