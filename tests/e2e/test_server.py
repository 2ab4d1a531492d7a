"""The server front driven from outside: routing, the dispatcher's answers,
the trace, the unsupported-call log, the admin endpoints and their guards."""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import botocore.exceptions

from harness import ACCOUNT, SERVER, Server, ServerTestCase, assert_no_sanitizer_report, raw_exchange

SIGNED_EC2 = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/ec2/aws4_request, "
              "SignedHeaders=host, Signature=0")
SIGNED_SQS = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/sqs/aws4_request, "
              "SignedHeaders=host, Signature=0")

SIGNED_STS = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/sts/aws4_request, "
              "SignedHeaders=host, Signature=0")

TRACE_KEYS = ["account_id", "duration_ms", "error_code", "method", "operation", "outcome", "path", "region",
              "request_id", "service", "status", "timestamp_ms", "trace_id"]


def tag_trace(client, trace_id):
    """Every request of `client` carries x-velk-trace-id."""
    def add(request, **_):
        request.headers["x-velk-trace-id"] = trace_id
    client.meta.events.register("before-sign.*.*", add)
    return client


class Dispatching(ServerTestCase):
    server_args = ("--trace", "trace.jsonl")

    def trace(self, trace_id=None):
        path = "/velk-api/trace" + (f"?trace_id={trace_id}" if trace_id is not None else "")
        status, headers, body = self.server.request("GET", path)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        return json.loads(body)

    def unsupported_calls(self):
        status, _, body = self.server.request("GET", "/velk-api/unsupported")
        self.assertEqual(status, 200)
        return json.loads(body)["calls"]

    def test_unroutable_service_gets_400_and_a_record(self):
        # The EC2 client reads an XML error document, which a request in
        # the query form (an Action) is answered with.
        ec2 = tag_trace(self.server.client("ec2"), "ec2-run")
        with self.assertRaises(botocore.exceptions.ClientError) as caught:
            ec2.describe_instances()
        self.assertEqual(caught.exception.response["Error"]["Code"], "UnrecognizedClientException")

        status, headers, body = self.server.request(
            "POST", "/", {"Authorization": SIGNED_EC2, "Content-Type": "application/x-www-form-urlencoded"},
            "Action=DescribeInstances&Version=2016-11-15")
        self.assertEqual(status, 400)
        self.assertEqual(headers["content-type"], "text/xml")
        self.assertIn("x-amzn-requestid", headers)
        self.assertEqual(body, b"<ErrorResponse><Error><Type>Sender</Type><Code>UnrecognizedClientException</Code>"
                               b"<Message>velk cannot route this request to a service (POST /)</Message></Error>"
                               b"<RequestId>" + headers["x-amzn-requestid"].encode() +
                               b"</RequestId></ErrorResponse>")

        calls = [c for c in self.unsupported_calls() if c["service"] == "ec2"]
        self.assertEqual(calls, [{"account_id": ACCOUNT, "count": 2, "method": "POST",
                                  "operation": "DescribeInstances", "path": "/", "reason": "unroutable",
                                  "region": "us-east-1", "service": "ec2"}])
        [entry] = self.trace("ec2-run")["entries"]
        self.assertEqual((entry["outcome"], entry["status"], entry["duration_ms"], entry["error_code"]),
                         ("unroutable", 400, 0, "UnrecognizedClientException"))

    def test_unsigned_path_without_a_service(self):
        # (A browser's "/favicon.ico" is the server's own: test_console.)
        for path in ("/index.html", "/2015-03-31"):
            status, _, body = self.server.request("GET", path)
            self.assertEqual(status, 400)
            self.assertEqual(json.loads(body)["message"], f"velk cannot route this request to a service (GET {path})")

    def test_service_not_built_yet_answers_501_in_its_own_protocol(self):
        # One call per wire protocol: each SDK must be able to read the error.
        cases = [
            ("dynamodb", lambda c: c.list_global_tables(), "ListGlobalTables"),
            ("ssm", lambda c: c.send_command(DocumentName="AWS-RunShellScript"), "SendCommand"),
            ("cloudformation", lambda c: c.describe_stack_set(StackSetName="s"), "DescribeStackSet"),
            ("sts", lambda c: c.decode_authorization_message(EncodedMessage="x"), "DecodeAuthorizationMessage"),
            ("s3", lambda c: c.get_object_legal_hold(Bucket="no-bucket", Key="k"), "GetObjectLegalHold"),
            ("lambda", lambda c: c.list_layers(), "ListLayers"),
        ]
        for service, call, operation in cases:
            with self.subTest(service=service):
                with self.assertRaises(botocore.exceptions.ClientError) as cm:
                    call(self.server.client(service))
                err = cm.exception.response
                self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], 501)
                self.assertEqual(err["Error"]["Code"], "NotImplemented")
                self.assertEqual(err["Error"]["Message"], f"velk does not implement {service}:{operation} yet")
                calls = [c for c in self.unsupported_calls() if c["service"] == service]
                self.assertEqual([(c["operation"], c["reason"]) for c in calls], [(operation, "not_implemented")])

    def test_unsigned_sts_call_reaches_sts_by_its_claim(self):
        status, _, body = self.server.request(
            "POST", "/", {"Content-Type": "application/x-www-form-urlencoded"},
            "Action=GetCallerIdentity&Version=2011-06-15")
        self.assertEqual(status, 200)
        self.assertIn(b"<GetCallerIdentityResult><Account>123456789012</Account>", body)

    def test_aws_cli_sees_the_stand_in(self):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test", AWS_DEFAULT_REGION="us-east-1")
        out = subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "ssm", "send-command",
                              "--document-name", "AWS-RunShellScript"],
                             env=env, capture_output=True, text=True, timeout=120)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("NotImplemented", out.stderr)
        self.assertIn("velk does not implement ssm:SendCommand yet", out.stderr)

    def test_trace_listing_filter_and_file(self):
        sqs = self.server.client("sqs")
        tagged = tag_trace(self.server.client("sqs"), "run-1")
        tagged.create_queue(QueueName="traced")
        sqs.list_queues()
        tagged.list_queues()
        listing = self.trace("run-1")
        self.assertEqual(list(listing), ["dropped_entries", "entries", "max_recent_entries"])
        self.assertEqual(listing["max_recent_entries"], 10000)
        entries = listing["entries"]
        self.assertEqual([e["operation"] for e in entries], ["CreateQueue", "ListQueues"])
        for e in entries:
            self.assertEqual(list(e), TRACE_KEYS)
            self.assertEqual((e["service"], e["outcome"], e["status"], e["trace_id"]), ("sqs", "success", 200, "run-1"))
            self.assertIsNone(e["error_code"])
        self.assertEqual(self.trace("")["entries"], [])

        with open(os.path.join(self.server.tmp.name, "trace.jsonl"), "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[-1], b"")
        records = [json.loads(l) for l in lines[:-1]]
        for line in lines[:-1]:
            self.assertTrue(line.startswith(b'{"account_id":'))
        ids = {e["request_id"] for e in entries}
        self.assertEqual({r["request_id"] for r in records if r["trace_id"] == "run-1"}, ids)
        self.assertTrue(any(line.endswith(b'"trace_id":null}') for line in lines[:-1]))
        # The admin listings are not AWS requests and are not traced.
        self.assertFalse(any(r["path"].startswith("/velk-api") for r in records))

    def test_velk_access_keys_set_the_trace_id(self):
        self.server.client("sqs", access_key="VELKTEST01").list_queues()
        self.server.client("sqs", access_key="velktest").list_queues()
        self.assertEqual(len(self.trace("VELKTEST01")["entries"]), 1)
        self.assertEqual(self.trace("velktest")["entries"], [])

    def test_twelve_digit_access_key_is_the_account(self):
        url = self.server.client("sqs", access_key="210987654321").create_queue(QueueName="acct")["QueueUrl"]
        self.assertIn("/210987654321/acct", url)

    def test_methods_head_and_page(self):
        status, headers, body = self.server.request("POST", "/velk-api/health")
        self.assertEqual((status, body), (405, b""))
        self.assertEqual({m.strip() for m in headers["allow"].split(",")}, {"GET", "HEAD"})
        status, headers, _ = self.server.request("PUT", "/velk-api/reset")
        self.assertEqual((status, headers["allow"]), (405, "POST"))

        status, get_headers, get_body = self.server.request("GET", "/velk-api/health")
        self.assertEqual(status, 200)
        health = json.loads(get_body)
        self.assertEqual(health["version"], "0.1.0")
        # Every service of the catalogue is built now; stand-ins are reported
        # "not_implemented" (the server's unit tests keep that case).
        self.assertEqual(len(health["services"]), 15)
        self.assertEqual(set(health["services"].values()), {"available"})
        status, head_headers, head_body = self.server.request("HEAD", "/velk-api/health")
        self.assertEqual((status, head_body), (200, b""))
        self.assertEqual(head_headers["content-length"], str(len(get_body)))

        pages = [self.server.request("GET", p) for p in ("/velk-api", "/velk-api/")]
        for status, headers, _ in pages:
            self.assertEqual((status, headers["content-type"]), (200, "text/html; charset=utf-8"))
        self.assertEqual(pages[0][2], pages[1][2])

    def test_admin_routes_refuse_other_origins_and_hosts(self):
        own = f"127.0.0.1:{self.server.port}"
        cases = [
            ({"Origin": "http://evil.example"}, 403),
            ({"Host": f"evil.example:{self.server.port}"}, 403),
            ({"Host": f"evil.example:{self.server.port}", "Origin": f"http://evil.example:{self.server.port}"}, 403),
            ({"Origin": "null"}, 403),
            ({"Origin": f"http://{own}"}, 200),
            ({"Host": f"localhost:{self.server.port}"}, 200),
            ({"Host": f"[::1]:{self.server.port}"}, 200),
            # Another container's health check.
            ({"Host": f"velk:{self.server.port}"}, 200),
            ({}, 200),
        ]
        for headers, want in cases:
            with self.subTest(headers=headers):
                status, _, _ = self.server.request("GET", "/velk-api/unsupported", headers)
                self.assertEqual(status, want)
        status, _, _ = self.server.request("POST", "/rezu-api/reset", {"Origin": "http://evil.example"})
        self.assertEqual(status, 403)
        # AWS traffic takes the same Host rule; virtual hosts name services.
        for host, want in ((f"sqs.us-east-1.amazonaws.com:{self.server.port}", 200),
                           (f"sqs.localhost:{self.server.port}", 200), (f"sqs.evil.example:{self.server.port}", 403)):
            with self.subTest(host=host):
                status, _, body = self.server.request(
                    "POST", "/", {"Host": host, "X-Amz-Target": "AmazonSQS.ListQueues",
                                  "Content-Type": "application/x-amz-json-1.0"}, "{}")
                self.assertEqual(status, want, body)

    def test_bytes_that_are_not_utf8_never_reach_the_json_listings(self):
        # One such request used to leave both listings unreadable until reset.
        head = (b"POST /\xff\xfe?Action=\xc3 HTTP/1.1\r\nHost: 127.0.0.1:" + str(self.server.port).encode() +
                b"\r\nX-Velk-Trace-Id: bad-bytes\r\nContent-Length: 0\r\n\r\n")
        _, data = raw_exchange(self.server.port, head)
        self.assertTrue(data.startswith(b"HTTP/1.1 400"), data[:200])
        # The Action makes it a query-form request, answered in XML.
        ET.fromstring(data.partition(b"\r\n\r\n")[2].decode("utf-8"))
        [entry] = self.trace("bad-bytes")["entries"]
        self.assertEqual(entry["path"], "/\ufffd\ufffd")
        calls = [c for c in self.unsupported_calls() if c["path"] == "/\ufffd\ufffd"]
        self.assertEqual([c["operation"] for c in calls], ["\ufffd"])

    def test_body_over_the_limit_is_refused_before_it_is_read(self):
        # Refused in the protocol of the service the head routes to, so that
        # its SDK can read the error; a head that routes nowhere gets text.
        cases = [
            (f"Authorization: {SIGNED_SQS}\r\n", b"content-type: application/x-amz-json-1.0",
             b'{"__type":"RequestEntityTooLarge","message":"request body too large"}'),
            (f"Authorization: {SIGNED_STS}\r\n", b"content-type: text/xml", b"</ErrorResponse>"),
            ("", b"content-type: text/plain; charset=utf-8", b"request body too large"),
        ]
        before = len(self.trace()["entries"])
        for auth, content_type, tail in cases:
            with self.subTest(auth=auth):
                head = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\n{auth}"
                        f"Content-Length: {600 * 1024 * 1024}\r\n\r\n").encode()
                _, data = raw_exchange(self.server.port, head, b"x" * 65536)
                self.assertTrue(data.startswith(b"HTTP/1.1 400"), data[:200])
                self.assertIn(content_type, data.lower())
                self.assertTrue(data.endswith(tail), data[-100:])
        self.assertEqual(len(self.trace()["entries"]), before)

    def test_expect_100_continue(self):
        body = b'{"QueueName":"continued"}'
        head = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\nAuthorization: {SIGNED_SQS}\r\n"
                "X-Amz-Target: AmazonSQS.CreateQueue\r\nContent-Type: application/x-amz-json-1.0\r\n"
                f"Expect: 100-continue\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        interim, data = raw_exchange(self.server.port, head, body, wait_for_continue=True)
        self.assertTrue(interim.startswith(b"HTTP/1.1 100 Continue"), interim)
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data)
        self.assertIn(b"/continued", data)

        head = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\nAuthorization: {SIGNED_SQS}\r\n"
                "X-Amz-Target: AmazonSQS.ListQueues\r\nContent-Type: application/x-amz-json-1.0\r\n"
                "Expect: 100-Continue\r\nContent-Length: 0\r\n\r\n").encode()
        _, data = raw_exchange(self.server.port, head)
        self.assertIn(b"connection: close", data.lower())

    def test_front_ends_not_built_yet(self):
        upgrade = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        # No API exists: a handshake on a stage path is refused.
        for path in ("/some-api", "/some-api/stage"):
            with self.subTest(path=path):
                status, _, body = self.server.request("GET", path, upgrade)
                self.assertEqual((status, body), (404, b"Unknown WebSocket API or stage"))
        self.assertEqual(self.server.request("GET", "/mqtt")[0], 400)
        # Without an upgrade a stage-shaped path is an ordinary AWS request.
        status, _, body = self.server.request("GET", "/some-bucket")
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body)["__type"], "UnrecognizedClientException")
        # The control plane answers under "/v2/apis" and is traced by its
        # operation names.
        status, _, body = self.server.request("GET", "/v2/apis", {"x-velk-trace-id": "apigw"})
        self.assertEqual((status, json.loads(body)), (200, {"items": []}))
        [entry] = self.trace("apigw")["entries"]
        self.assertEqual((entry["service"], entry["operation"], entry["outcome"]),
                         ("apigatewayv2", "GetApis", "success"))

    def test_a_refused_upgrade_ends_its_connection(self):
        # A request sent behind the upgrade on the same connection is never
        # read: the refusal is the connection's last answer.
        upgrade = (f"GET /no-api/dev HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\nConnection: Upgrade\r\n"
                   "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        follower = f"GET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall((upgrade + follower).encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 404 "), head)
        self.assertIn(b"connection: close", head.lower())
        self.assertIn(b"content-type: text/plain; charset=utf-8", head.lower())
        self.assertEqual(body, b"Unknown WebSocket API or stage")

    def test_long_request_targets(self):
        # Presigned URLs carry long query strings; a 20 KiB one is fine, a
        # header block beyond 64 KiB is refused.
        status, _, _ = self.server.request("GET", "/velk-api/health?pad=" + "x" * 20000)
        self.assertEqual(status, 200)
        status, _, _ = self.server.request("GET", "/velk-api/health?pad=" + "x" * 70000)
        self.assertEqual(status, 431)

    def test_invalid_service_headers_are_not_sent(self):
        # A header value with a byte outside ASCII reaches the service as
        # sent; one that reads no such header answers as without it.
        status, _, _ = self.server.request(
            "POST", "/", {"Authorization": SIGNED_SQS, "X-Amz-Target": "AmazonSQS.ListQueues",
                          "Content-Type": "application/x-amz-json-1.0", "X-Custom": "caf\xe9"}, "{}")
        self.assertEqual(status, 200)


class Reset(ServerTestCase):
    def test_reset_at_both_paths(self):
        sqs = self.server.client("sqs")
        for path in ("/velk-api/reset", "/rezu-api/reset"):
            with self.subTest(path=path):
                sqs.create_queue(QueueName="gone")
                with self.assertRaises(botocore.exceptions.ClientError):
                    self.server.client("dynamodb").list_global_tables()
                status, headers, body = self.server.request("POST", path)
                self.assertEqual((status, body), (200, b'{"status":"ok"}'))
                self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                self.assertNotIn("QueueUrls", sqs.list_queues())
                _, _, calls = self.server.request("GET", "/velk-api/unsupported")
                self.assertEqual(json.loads(calls), {"calls": [], "dropped_calls": 0})
        _, _, trace = self.server.request("GET", "/velk-api/trace")
        self.assertTrue(any(e["operation"] == "CreateQueue" for e in json.loads(trace)["entries"]))
        status, _, _ = self.server.request("GET", "/velk-api/reset")
        self.assertEqual(status, 405)


class CommandLine(unittest.TestCase):
    def run_server(self, *args, env=None, cwd=None):
        out = subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, **(env or {})), cwd=cwd)
        assert_no_sanitizer_report(out.stdout + out.stderr)
        return out

    def test_help_version_and_errors(self):
        out = self.run_server("--help")
        self.assertEqual(out.returncode, 0)
        self.assertIn("Port for the local AWS simulator", out.stdout)
        out = self.run_server("--version")
        self.assertEqual(out.returncode, 0)
        self.assertIn("0.1.0", out.stdout)
        for args in (["--port", "70000"], ["--port", "abc"], ["--unknown"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_server(*args).returncode, 2)
        out = self.run_server("--set", "x")
        self.assertEqual(out.returncode, 2)
        self.assertIn("expected KEY=VALUE, got `x`", out.stderr)

    def test_start_up_errors(self):
        out = self.run_server("--ephemeral", "--host", "localhost")
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("invalid host/port", out.stderr)
        out = self.run_server("--ephemeral", "--trace", "/nonexistent-velk-dir/trace.jsonl")
        self.assertEqual(out.returncode, 1)
        self.assertTrue(out.stderr.startswith("error opening trace file: "), out.stderr)
        out = self.run_server("--ephemeral", "--setup", "setup.lua")
        self.assertEqual(out.returncode, 1)
        self.assertTrue(out.stderr.startswith("error in Lua setup: "), out.stderr)

    def test_a_host_that_is_no_address_says_what_to_give(self):
        cases = [
            ("localhost", "--host localhost is a host name, and host names are not resolved; give an IP address: "
                          "127.0.0.1 (or ::1), the loopback it names"),
            ("app.localhost", "127.0.0.1 (or ::1), the loopback it names"),
            ("velk.internal", "--host velk.internal is a host name, and host names are not resolved; give an IP "
                              "address: 127.0.0.1 to serve this machine only, 0.0.0.0 to serve every interface"),
            ("127.0.0.256", "--host 127.0.0.256 is not an IPv4 or IPv6 address (such as 127.0.0.1 or ::1)"),
            ("[velk]", "--host [velk] is not an IPv4 or IPv6 address"),
        ]
        for host, says in cases:
            with self.subTest(host=host):
                out = self.run_server("--ephemeral", "--host", host)
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertTrue(out.stderr.startswith("invalid host/port: "), out.stderr)
                self.assertIn(says, out.stderr)
                self.assertNotIn("velk listening on", out.stdout)

    def test_an_ipv6_host_bare_or_bracketed(self):
        for host in ("::1", "[::1]"):
            with self.subTest(host=host):
                server = Server()
                server.args[server.args.index("--host") + 1] = host
                with server:
                    conn = http.client.HTTPConnection("::1", server.port, timeout=30)
                    conn.request("GET", "/velk-api/health", headers={"Host": f"[::1]:{server.port}"})
                    self.assertEqual(conn.getresponse().status, 200)
                    conn.close()
                    self.assertIn(f"velk listening on http://[::1]:{server.port}", server.output())
                    # Only this machine reaches the loopback, whichever way it is spelt.
                    self.assertNotIn("non-loopback", server.output())

    def served(self, server, during=lambda s: None):
        """Starts `server`, runs `during`, stops it and returns its output."""
        server.start()
        try:
            during(server)
            self.assertEqual(server.stop(), 0)
            return server.output()
        finally:
            server.close()

    def test_second_instance_on_a_taken_port(self):
        with Server() as first:
            out = self.run_server("--ephemeral", "--host", "127.0.0.1", "--port", str(first.port))
            self.assertEqual(out.returncode, 1)
            self.assertTrue(out.stderr.startswith(f"error: cannot bind 127.0.0.1:{first.port}: "), out.stderr)
            self.assertEqual(first.request("GET", "/velk-api/health")[0], 200)

    def test_a_failed_start_removes_the_data_directory_it_created(self):
        with Server() as first, tempfile.TemporaryDirectory(prefix="velk-fail-") as tmp:
            # A new directory (and a parent made for it) goes again, reserve
            # file and all; one that was there stays, with what it held.
            fresh = os.path.join(tmp, "new", "data")
            kept = os.path.join(tmp, "kept")
            os.mkdir(kept)
            with open(os.path.join(kept, "mine"), "w") as f:
                f.write("x")
            for data_dir in (fresh, kept):
                with self.subTest(data_dir=data_dir):
                    out = self.run_server("--data-dir", data_dir, "--host", "127.0.0.1", "--port", str(first.port))
                    self.assertEqual(out.returncode, 1, out.stderr)
                    self.assertIn("cannot bind", out.stderr)
            self.assertEqual(os.listdir(tmp), ["kept"])
            self.assertIn("mine", os.listdir(kept))

    def test_data_directory_and_announcement(self):
        s = Server(ephemeral=False)
        out = self.served(s, lambda s: self.assertTrue(os.path.exists(os.path.join(s.data_dir, "sqs.db"))))
        self.assertIn(f"velk listening on http://127.0.0.1:{s.port} (data: {s.data_dir})", out)
        e = Server()
        out = self.served(e)
        self.assertIn(f"velk listening on http://127.0.0.1:{e.port} (ephemeral)", out)

    def test_non_loopback_host_warns(self):
        s = Server()
        s.args[s.args.index("--host") + 1] = "0.0.0.0"
        out = self.served(s, lambda s: self.assertEqual(s.request("GET", "/velk-api/health")[0], 200))
        self.assertIn("open to the network", out)

    def test_failing_trace_file_does_not_stop_serving(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full")

        def calls(s):
            s.client("sqs").list_queues()
            s.client("sqs").list_queues()
            _, _, trace = s.request("GET", "/velk-api/trace")
            self.assertEqual(len(json.loads(trace)["entries"]), 2)

        self.assertIn("Could not write request trace entry", self.served(Server("--trace", "/dev/full"), calls))


class Shutdown(unittest.TestCase):
    def test_a_stop_right_after_the_port_opens_is_clean(self):
        # The signal comes the moment the listening line is read: before the
        # server may have reached its serving loop.
        for round in range(20):
            sig = signal.SIGTERM if round % 2 == 0 else signal.SIGINT
            with self.subTest(round=round, signal=sig.name):
                s = Server()
                try:
                    s.start()
                    rc = s.stop(sig)
                    self.assertEqual(rc, 0, s.output())
                    self.assertIn("not accepting new connections", s.output())
                finally:
                    s.close()

    def test_sigint_lets_running_requests_finish_and_exits_zero(self):
        import threading
        import time
        s = Server(env={"SPDLOG_LEVEL": "debug"}).start()
        try:
            sqs = s.client("sqs")
            url = sqs.create_queue(QueueName="slow")["QueueUrl"]
            result = {}

            def poll():
                started = time.monotonic()
                result["answer"] = sqs.receive_message(QueueUrl=url, WaitTimeSeconds=20)
                result["waited"] = time.monotonic() - started

            t = threading.Thread(target=poll)
            t.start()
            s.wait_for_lines("request parked")
            rc = s.stop()
            t.join()
            self.assertEqual(rc, 0, s.output())
            self.assertEqual(result["answer"]["ResponseMetadata"]["HTTPStatusCode"], 200)
            # A waiting long poll is not left to run out its wait: shutdown
            # ends it at once with what there is (nothing).
            self.assertNotIn("Messages", result["answer"])
            self.assertLess(result["waited"], 15)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", s.port), timeout=1).close()
        finally:
            s.close()



S3_AUTH = (b"Authorization: AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/s3/aws4_request, "
           b"SignedHeaders=host, Signature=0\r\n")


class StopBound(unittest.TestCase):
    """After SIGINT a busy HTTP/1.1 connection has the stop grace (2 s), as
    an HTTP/2 stream has, whatever its client does: the grace closes it (the
    log says so) and the process exits 0 soon after. Each case waits until
    the server has the request (its 100 Continue, or the first bytes of its
    answer) before the signal; the bound is measured from the signal."""

    # The README's 2 s, and room for what follows the drain (the services'
    # stop, the store's close) on a loaded machine.
    GRACE = 2.0
    CLOSE_ROOM = 3.0
    BOUND = GRACE + CLOSE_ROOM

    def start(self):
        server = Server().start()
        self.addCleanup(server.close)
        server.client("s3").create_bucket(Bucket="bound")
        return server

    def begin_upload(self, server, bucket):
        """An 8 MiB PUT whose header the server has read (it said 100
        Continue) and whose first KiB is sent."""
        s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        self.addCleanup(s.close)
        s.sendall(b"PUT /" + bucket + b"/object HTTP/1.1\r\nHost: 127.0.0.1\r\n" + S3_AUTH +
                  b"Content-Length: 8388608\r\nExpect: 100-continue\r\n\r\n")
        interim = b""
        while b"\r\n\r\n" not in interim:
            chunk = s.recv(4096)
            self.assertTrue(chunk, interim)
            interim += chunk
        self.assertTrue(interim.startswith(b"HTTP/1.1 100 "), interim)
        s.sendall(b"x" * 1024)
        return s

    def trickle(self, sockets):
        """A KiB every 0.2 s on each socket until the server closes it."""
        done = threading.Event()

        def send(s):
            try:
                while not done.wait(0.2):
                    s.sendall(b"x" * 1024)
            except OSError:
                pass

        threads = [threading.Thread(target=send, args=(s,), daemon=True) for s in sockets]
        for t in threads:
            t.start()

        def stop():
            done.set()
            for t in threads:
                t.join()
        self.addCleanup(stop)

    def assert_stops_in_bound(self, server):
        started = time.monotonic()
        server.proc.send_signal(signal.SIGINT)
        try:
            code = server.proc.wait(60)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - started
        output = server.output()
        self.assertEqual(code, 0, output[-3000:])
        print(f"exit {took:.2f} s after SIGINT", file=sys.stderr)
        self.assertLess(took, self.BOUND, f"exit {took:.2f} s after SIGINT")
        self.assertIn("connection still busy at the end of the stop grace; closed", output)

    def test_trickling_uploads(self):
        for count in (1, 4):
            with self.subTest(uploads=count):
                server = self.start()
                # Half of them to a bucket that is not there.
                buckets = [b"bound" if i % 2 == 0 else b"missing" for i in range(count)]
                self.trickle([self.begin_upload(server, b) for b in buckets])
                self.assert_stops_in_bound(server)

    def test_a_stalled_upload(self):
        server = self.start()
        self.begin_upload(server, b"bound")
        self.assert_stops_in_bound(server)

    def test_a_client_that_does_not_read_its_answer(self):
        server = self.start()
        server.client("s3").put_object(Bucket="bound", Key="large", Body=b"y" * (64 << 20))
        s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        s.sendall(b"GET /bound/large HTTP/1.1\r\nHost: 127.0.0.1\r\n" + S3_AUTH + b"\r\n")
        # The answer has begun; nothing more is read.
        self.assertTrue(s.recv(1024).startswith(b"HTTP/1.1 200 "))
        self.assert_stops_in_bound(server)

if __name__ == "__main__":
    unittest.main()
