"""WebSocket APIs on stages, driven by a small RFC 6455 client of these
tests and boto3: handshakes, $connect (refused and accepted), the ready
message, route selection and route responses, $disconnect, deployments
against autoDeploy, PostToConnection (text, binary, empty, the size limit,
410 after close, 429 while the connection waits on a slow integration),
bad frames, and one- and two-segment S3 paths that are no handshake."""
import base64
import hashlib
import json
import os
import socket
import struct
import tempfile
import time
import unittest

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError

from harness import Server

# "echo" answers its event; "record" keeps the last event in a file and
# answers nothing useful; "slow" waits for a gate file the test makes;
# "failing" raises; "refuse" answers a refusing proxy result.
SCRIPT = r'''
local dir = velk.vars.dir
local function py(code, ...) return {command = {"python3", "-c", code, ...}} end
velk.lambda.function_("echo", {handler = function(event) return event end})
velk.lambda.function_("failing", {handler = function() error("refused on purpose") end})
velk.lambda.function_("refuse", {handler = function() return {statusCode = 401} end})
velk.lambda.function_("record", {timeout = 60, executor = py([[
import json, os, sys
event = json.load(sys.stdin)
path = os.path.join(sys.argv[1], event["requestContext"]["eventType"] + "-" + event["requestContext"]["connectionId"])
with open(path + ".tmp", "w") as f:
    json.dump(event, f)
os.replace(path + ".tmp", path)
print("null")
]], dir)})
velk.lambda.function_("slow", {timeout = 60, executor = py([[
import json, os, sys, time
event = json.load(sys.stdin)
open(os.path.join(sys.argv[1], "slow-started"), "w").close()
while not os.path.exists(os.path.join(sys.argv[1], "slow-gate")):
    time.sleep(0.01)
print(json.dumps("slow done"))
]], dir)})
'''


class WsClient:
    """An RFC 6455 client: masked frames out, frames in."""

    def __init__(self, port, path, headers=None, timeout=30, version="1.1", host=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.key = key
        lines = [f"GET {path} HTTP/{version}"] + ([f"Host: 127.0.0.1:{port}"] if host else [])
        lines += ["Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13", f"Sec-WebSocket-Key: {key}"]
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, self.pending = data.partition(b"\r\n\r\n")
        status_line, *header_lines = head.decode().split("\r\n")
        self.status = int(status_line.split(" ")[1])
        self.headers = {}
        for line in header_lines:
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        self.body = b""
        if self.status != 101:
            length = int(self.headers.get("content-length", "0"))
            self.body = self.pending
            while len(self.body) < length:
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                self.body += chunk

    def send_frame(self, opcode, payload, masked=True, fin=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        mask_bit = 0x80 if masked else 0
        if n < 126:
            head += bytes([mask_bit | n])
        elif n < 65536:
            head += bytes([mask_bit | 126]) + struct.pack("!H", n)
        else:
            head += bytes([mask_bit | 127]) + struct.pack("!Q", n)
        if masked:
            mask = os.urandom(4)
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            head += mask
        self.sock.sendall(head + payload)

    def send_text(self, text):
        self.send_frame(1, text.encode())

    def send_binary(self, data):
        self.send_frame(2, data)

    def _read(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def recv_frame(self):
        """(opcode, payload) of the next frame; (None, b"") when the server
        closed the stream."""
        try:
            b0, b1 = self._read(2)
        except (ConnectionError, OSError):
            return None, b""
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read(8))[0]
        return b0 & 0x0F, self._read(n)

    def recv_message(self):
        """The next text or binary message: (opcode, payload); pings are
        answered, (8, ...) is a close and (None, b"") the end of the stream."""
        while True:
            op, data = self.recv_frame()
            if op == 9:
                self.send_frame(10, data)
                continue
            if op == 10:
                continue
            return op, data

    def recv_json(self):
        op, data = self.recv_message()
        assert op == 1, (op, data)
        return json.loads(data)

    def close(self):
        try:
            self.send_frame(8, struct.pack("!H", 1000))
        except OSError:
            pass
        self.sock.close()


def wait_for_file(path, timeout=60):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} never appeared")
        time.sleep(0.02)
    with open(path) as f:
        return f.read()


class WebSocketStages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velk-ws-")
        script = os.path.join(cls.tmp.name, "setup.lua")
        with open(script, "w") as f:
            f.write(SCRIPT)
        cls.server = Server("--setup", script, "--set", f"dir={cls.tmp.name}").start()
        cls.api = cls.server.client("apigatewayv2")
        cls.pushers = {}

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.tmp.cleanup()

    def make_api(self, routes, stage="dev", auto_deploy=True, expression="$request.body.action"):
        """An API whose `routes` map route keys to (function, has route response)."""
        api_id = self.api.create_api(Name="t", ProtocolType="WEBSOCKET", RouteSelectionExpression=expression)["ApiId"]
        integrations = {}
        for key, (function, response) in routes.items():
            if function not in integrations:
                integrations[function] = self.api.create_integration(
                    ApiId=api_id, IntegrationType="AWS_PROXY",
                    IntegrationUri=f"arn:aws:apigateway:us-east-1:lambda:path/2015-03-31/functions/"
                                   f"arn:aws:lambda:us-east-1:123456789012:function:{function}/invocations")["IntegrationId"]
            route = self.api.create_route(ApiId=api_id, RouteKey=key, Target="integrations/" + integrations[function])
            if response:
                self.api.create_route_response(ApiId=api_id, RouteId=route["RouteId"], RouteResponseKey="$default")
        if stage:
            self.api.create_stage(ApiId=api_id, StageName=stage, AutoDeploy=auto_deploy)
        return api_id

    def connect(self, path, headers=None):
        client = WsClient(self.server.port, path, headers)
        self.addCleanup(client.close)
        return client

    def ready(self, path, headers=None):
        client = self.connect(path, headers)
        self.assertEqual(client.status, 101, client.body)
        hello = client.recv_json()
        self.assertEqual(hello["type"], "ready")
        return client, hello["connectionId"]

    def post(self, api_id, connection_id, data, stage="dev"):
        """PostToConnection through boto3 at the stage's endpoint: (status,
        error code or None)."""
        key = (api_id, stage)
        if key not in self.pushers:
            self.pushers[key] = boto3.client(
                "apigatewaymanagementapi", endpoint_url=f"{self.server.endpoint}/{api_id}/{stage}",
                region_name="us-east-1", aws_access_key_id="test", aws_secret_access_key="test",
                config=Config(retries={"max_attempts": 1}))
        client = self.pushers[key]
        try:
            client.post_to_connection(ConnectionId=connection_id, Data=data)
            return 200, None
        except ClientError as e:
            return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]

    def test_unknown_stage_and_refused_connect(self):
        client = self.connect("/nope/dev")
        self.assertEqual((client.status, client.body), (404, b"Unknown WebSocket API or stage"))
        self.assertTrue(client.headers["content-type"].startswith("text/plain"))
        api_id = self.make_api({"$connect": ("failing", False)})
        mark = self.server.lines_printed()
        client = self.connect(f"/{api_id}/dev")
        self.assertEqual((client.status, client.body), (502, b"WebSocket connect integration failed"))
        self.server.wait_for_lines(r"API Gateway \$connect integration failed reason=", since=mark)
        # A stage named "$default" is the one-segment path's.
        self.assertEqual(self.connect(f"/{api_id}").status, 404)

    def test_refusing_payload_still_connects(self):
        api_id = self.make_api({"$connect": ("refuse", False)}, stage="$default")
        client, connection_id = self.ready(f"/{api_id}", {"Sec-WebSocket-Protocol": "chat"})
        self.assertNotIn("sec-websocket-protocol", client.headers)
        self.assertRegex(connection_id, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

    def test_routes_and_route_responses(self):
        api_id = self.make_api({"join": ("echo", True), "$default": ("echo", False), "$connect": ("record", False)})
        client, connection_id = self.ready(f"/{api_id}/dev?room=a+b", {"X-Forwarded-For": "10.0.0.1 , 10.0.0.2",
                                                                        "User-Agent": "ws-test"})
        connected = json.loads(wait_for_file(os.path.join(self.tmp.name, "CONNECT-" + connection_id)))
        self.assertEqual(connected["requestContext"]["routeKey"], "$connect")
        self.assertEqual(connected["queryStringParameters"], {"room": "a b"})
        client.send_text(json.dumps({"action": "join", "n": 1}))
        event = client.recv_json()
        rc = event["requestContext"]
        self.assertEqual((rc["routeKey"], rc["eventType"], rc["connectionId"]), ("join", "MESSAGE", connection_id))
        self.assertEqual((rc["apiId"], rc["stage"]), (api_id, "dev"))
        self.assertEqual(rc["identity"], {"sourceIp": "10.0.0.1", "userAgent": "ws-test"})
        self.assertEqual(json.loads(event["body"]), {"action": "join", "n": 1})
        self.assertFalse(event["isBase64Encoded"])
        # $default has no route response: nothing comes back, and the next
        # answer is the next join's.
        client.send_text("not json")
        client.send_binary(b"\xff\x00")
        client.send_text(json.dumps({"action": "join", "n": 2}))
        self.assertEqual(json.loads(client.recv_json()["body"])["n"], 2)

    def test_disconnect_runs_after_close(self):
        api_id = self.make_api({"$disconnect": ("record", False)})
        client, connection_id = self.ready(f"/{api_id}/dev")
        client.close()
        event = json.loads(wait_for_file(os.path.join(self.tmp.name, "DISCONNECT-" + connection_id)))
        self.assertEqual(event["requestContext"]["routeKey"], "$disconnect")
        self.assertNotIn("body", event)
        self.assertEqual(self.post(api_id, connection_id, b"x"), (410, "GoneException"))

    def test_deployments_against_auto_deploy(self):
        api_id = self.make_api({"join": ("echo", True)}, stage="manual", auto_deploy=False)
        self.assertEqual(self.connect(f"/{api_id}/manual").status, 404)
        self.api.create_deployment(ApiId=api_id, StageName="manual")
        self.api.create_stage(ApiId=api_id, StageName="auto", AutoDeploy=True)
        integ = self.api.get_integrations(ApiId=api_id)["Items"][0]["IntegrationId"]
        later = self.api.create_route(ApiId=api_id, RouteKey="later", Target="integrations/" + integ)
        self.api.create_route_response(ApiId=api_id, RouteId=later["RouteId"], RouteResponseKey="$default")
        manual, _ = self.ready(f"/{api_id}/manual")
        auto, _ = self.ready(f"/{api_id}/auto")
        auto.send_text('{"action":"later"}')
        self.assertEqual(auto.recv_json()["requestContext"]["routeKey"], "later")
        # The deployment's snapshot has no "later": the frame is dropped.
        manual.send_text('{"action":"later"}')
        manual.send_text('{"action":"join"}')
        self.assertEqual(manual.recv_json()["requestContext"]["routeKey"], "join")

    def test_post_to_connection(self):
        api_id = self.make_api({})
        client, connection_id = self.ready(f"/{api_id}/dev")
        self.assertEqual(self.post(api_id, connection_id, b"hello"), (200, None))
        self.assertEqual(client.recv_message(), (1, b"hello"))
        self.assertEqual(self.post(api_id, connection_id, b"\xff\x00"), (200, None))
        self.assertEqual(client.recv_message(), (2, b"\xff\x00"))
        self.assertEqual(self.post(api_id, connection_id, b""), (200, None))
        self.assertEqual(client.recv_message(), (1, b""))
        big = b"a" * 131072
        self.assertEqual(self.post(api_id, connection_id, big), (200, None))
        self.assertEqual(client.recv_message(), (1, big))
        self.assertEqual(self.post(api_id, connection_id, big + b"a"), (413, "PayloadTooLargeException"))
        self.assertEqual(self.post(api_id, "no-such-connection", b"x"), (410, "GoneException"))
        self.assertEqual(self.post(api_id, connection_id, b"x", stage="other"), (410, "GoneException"))
        client.close()
        deadline = time.monotonic() + 30
        while self.post(api_id, connection_id, b"x")[0] != 410:
            self.assertLess(time.monotonic(), deadline, "the closed connection stayed reachable")
            time.sleep(0.02)

    def test_full_queue_while_an_integration_runs(self):
        api_id = self.make_api({"slow": ("slow", True)})
        client, connection_id = self.ready(f"/{api_id}/dev")
        client.send_text('{"action":"slow"}')
        wait_for_file(os.path.join(self.tmp.name, "slow-started"))
        for i in range(128):
            self.assertEqual(self.post(api_id, connection_id, f"m{i}".encode()), (200, None), i)
        self.assertEqual(self.post(api_id, connection_id, b"one too many"), (429, "LimitExceededException"))
        open(os.path.join(self.tmp.name, "slow-gate"), "w").close()
        got = [client.recv_message() for _ in range(129)]
        self.assertEqual(got[0], (1, b'"slow done"'))
        self.assertEqual([m for _, m in got[1:]], [f"m{i}".encode() for i in range(128)])

    def test_bad_frames_end_only_their_connection(self):
        api_id = self.make_api({"join": ("echo", True)})
        bad, bad_id = self.ready(f"/{api_id}/dev")
        good, _ = self.ready(f"/{api_id}/dev")
        bad.send_frame(1, b'{"action":"join"}', masked=False)
        op, _ = bad.recv_message()
        self.assertIn(op, (8, None))
        good.send_text('{"action":"join"}')
        self.assertEqual(good.recv_json()["requestContext"]["routeKey"], "join")

    def test_frame_over_16_mib_ends_only_its_connection(self):
        api_id = self.make_api({"join": ("echo", True)})
        big, _ = self.ready(f"/{api_id}/dev")
        good, _ = self.ready(f"/{api_id}/dev")
        # Only the header of a masked binary frame announcing 16 MiB + 1: the
        # server refuses it on the header, before any payload.
        big.sock.sendall(bytes([0x82, 0x80 | 127]) + struct.pack("!Q", 16 * 1024 * 1024 + 1) + os.urandom(4))
        op, data = big.recv_message()
        self.assertEqual(op, 8)
        self.assertEqual(struct.unpack("!H", data[:2])[0], 1009)
        self.assertEqual(big.recv_frame(), (None, b""))
        good.send_text('{"action":"join"}')
        self.assertEqual(good.recv_json()["requestContext"]["routeKey"], "join")

    def test_message_over_16_mib_in_two_frames_is_taken(self):
        # Frames are bounded at 16 MiB, messages at 64 MiB: a message of two
        # frames, 16 MiB + 1 bytes in all, is read whole (no route takes a
        # binary message here, so it is dropped) and the connection goes on.
        api_id = self.make_api({"join": ("echo", True)})
        client, _ = self.ready(f"/{api_id}/dev")
        half = 8 * 1024 * 1024
        client.send_frame(2, b"\0" * half, fin=False)
        client.send_frame(0, b"\0" * (half + 1))
        client.send_text('{"action":"join"}')
        self.assertEqual(client.recv_json()["requestContext"]["routeKey"], "join")

    def test_handshakes_from_other_origins_and_hosts(self):
        api_id = self.make_api({"join": ("echo", True)})
        port = self.server.port
        # A browser always names its page: a page of another site is refused
        # whatever Host it reached the server under.
        for name, headers, host in [
            ("foreign origin", {"Origin": "http://evil.example"}, True),
            ("opaque origin", {"Origin": "null"}, True),
            ("rebound host, its own origin", {"Host": f"evil.example:{port}", "Origin": f"http://evil.example:{port}"},
             False),
            ("container host, its page", {"Host": f"velk:{port}", "Origin": f"http://velk:{port}"}, False),
            ("two origins", {"Origin": "http://localhost:3000\r\nOrigin: http://evil.example"}, True),
        ]:
            with self.subTest(name):
                client = self.connect(f"/{api_id}/dev", headers) if host else WsClient(port, f"/{api_id}/dev", headers,
                                                                                        host=False)
                self.addCleanup(client.close)
                self.assertIn(client.status, (400, 403) if name == "two origins" else (403,), client.body)
        # A program sends no Origin and is served under every host name no
        # remote site can rebind, its $connect's domainName the Host it sent
        # (a Host that is not printable ASCII, which no browser sends, counts
        # as none: "localhost"); not under another name.
        client = WsClient(port, f"/{api_id}/dev", {"Host": f"evil.example:{port}"}, host=False)
        self.addCleanup(client.close)
        self.assertEqual(client.status, 403, client.body)
        self.assertIn(b"--allow-host evil.example", client.body)
        for host, domain in [(f"velk:{port}", f"velk:{port}"), (f"192.168.1.20:{port}", f"192.168.1.20:{port}"),
                             (f"host.docker.internal:{port}", f"host.docker.internal:{port}"),
                             ("caf\u00e9.example", "localhost")]:
            with self.subTest(host=host):
                client = WsClient(port, f"/{api_id}/dev", {"Host": host}, host=False)
                self.addCleanup(client.close)
                self.assertEqual(client.status, 101, client.body)
                self.assertEqual(client.recv_json()["type"], "ready")
                client.send_text('{"action":"join"}')
                self.assertEqual(client.recv_json()["requestContext"]["domainName"], domain)
        # An HTTP/1.1 handshake must name its host.
        client = WsClient(port, f"/{api_id}/dev", {"Host": ""}, host=False)
        self.addCleanup(client.close)
        self.assertEqual(client.status, 400, client.body)
        # The server's own origin, and a web app on any loopback port.
        for origin in (f"http://127.0.0.1:{port}", "http://localhost:3000", "http://127.0.0.1:8080"):
            with self.subTest(origin=origin):
                client, _ = self.ready(f"/{api_id}/dev", {"Origin": origin})
                client.send_text('{"action":"join"}')
                self.assertEqual(client.recv_json()["requestContext"]["routeKey"], "join")
        # Without a handshake the same path is an ordinary request, as before.
        _, _, body = self.server.request("GET", f"/{api_id}/dev", {"Origin": "http://evil.example"})
        self.assertNotIn(b"web origins", body)

    def test_http_1_0_handshake(self):
        api_id = self.make_api({"join": ("echo", True)})
        for host in (True, False):
            with self.subTest(host=host):
                client = WsClient(self.server.port, f"/{api_id}/dev", version="1.0", host=host)
                self.assertEqual(client.status, 101)
                digest = hashlib.sha1((client.key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
                self.assertEqual(client.headers["sec-websocket-accept"], base64.b64encode(digest).decode())
                self.assertEqual(client.recv_json()["type"], "ready")
                client.send_text('{"action":"join"}')
                self.assertEqual(client.recv_json()["requestContext"]["routeKey"], "join")
                client.close()

    def test_undecodable_segments_and_queries_of_handshakes_get_400(self):
        api_id = self.make_api({"join": ("echo", True)})
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="rawbucket")
        handshake = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                     "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        # What S3 needs to know the request is its own; the signature is not checked.
        s3_auth = {"Authorization": "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/s3/aws4_request, "
                                    "SignedHeaders=host, Signature=0"}
        # (name, path, the handshake's answer)
        cases = [
            ("api id", "/a%FF", 400),
            ("stage", f"/{api_id}/d%C3", 400),
            ("query name", f"/{api_id}/dev?%FF=1", 400),
            ("query value", f"/{api_id}?a=%ED%A0%80", 400),
            ("sound query, no such API", "/rawbucket?prefix=caf%C3%A9", 404),
            ("literal percent, no such API", "/rawbucket?prefix=100%25&x=%zz", 404),
        ]
        for name, path, status in cases:
            with self.subTest(name):
                got, hdrs, body = self.server.request("GET", path, handshake)
                self.assertEqual(got, status, body)
                self.assertTrue(hdrs["content-type"].startswith("text/plain"))
                if status == 400:
                    self.assertIn(b"not UTF-8 once decoded", body)
                # The same request without the handshake is S3's, whatever it answers.
                _, _, body = self.server.request("GET", path, s3_auth)
                self.assertNotIn(b"once decoded", body)
        # An object key that does not decode gets S3's own error.
        got, _, body = self.server.request("GET", "/rawbucket/k%FF", s3_auth)
        self.assertEqual(got, 400)
        self.assertIn(b"InvalidArgument", body)
        status, _, _ = self.server.request("GET", "/rawbucket?prefix=caf%C3%A9", s3_auth)
        self.assertEqual(status, 200)

    def test_paths_without_handshake_reach_the_services(self):
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="wsbucket")
        s3.put_object(Bucket="wsbucket", Key="k", Body=b"v")
        self.assertEqual(s3.list_objects_v2(Bucket="wsbucket")["KeyCount"], 1)
        self.assertEqual(s3.get_object(Bucket="wsbucket", Key="k")["Body"].read(), b"v")
        # A handshake that is not version 13 is an ordinary request.
        status, _, _ = self.server.request("GET", "/wsbucket", {"Connection": "Upgrade", "Upgrade": "websocket",
                                                               "Sec-WebSocket-Version": "8",
                                                               "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
        self.assertNotEqual(status, 101)


if __name__ == "__main__":
    unittest.main()
