"""An HTTP/2 client that sends its requests and then shuts its sending side
(its FIN) is answered as an HTTP/1.1 one is: every open stream whose
request came whole is served to its end, a slow route's, an SQS long
poll's, a Lambda invoke's and a large GetObject's alike, each on a
connection of its own and all on one; then the connection ends. A request
whose body the FIN cut short is answered 400, which the client still reads.

The client opens its windows wide before the FIN (it can send no
WINDOW_UPDATE after it), and reads everything that comes until the server
closes. The slow answers take the server half a second or more of work
after their request, well after the FIN, which the client sends at once."""
import hashlib
import json
import os
import socket
import tempfile
import unittest
import urllib.parse

import h2client  # noqa: F401  (puts Debian's python3-h2 on the path)
import h2.config
import h2.connection
import h2.events
import h2.settings

from harness import Server

LIMIT = 60
SIZE = 8 * 1024 * 1024
WIDE = 2 ** 31 - 1

SETUP = r'''
-- Half a second of work before the answer.
local function slow(answer)
  return function(event)
    local until_ = os.clock() + 0.5
    while os.clock() < until_ do end
    return answer
  end
end
-- A busy machine may take seconds over it: past the default timeout the
-- call would fail for a reason no test here is about.
velk.lambda.function_("slow-route", {timeout = 60, handler = slow({statusCode = 200, body = "slow route answered"})})
velk.lambda.function_("slow-invoke", {timeout = 60, handler = slow("slow invoke answered")})
'''
ROUTES = {"routes": [{"method": "GET", "path": "/slow", "function": "slow-route"}]}


class HalfClosedHttp2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="velk-h2-fin-")
        setup = os.path.join(cls.dir.name, "setup.lua")
        with open(setup, "w") as f:
            f.write(SETUP)
        routes = os.path.join(cls.dir.name, "routes.json")
        with open(routes, "w") as f:
            json.dump(ROUTES, f)
        cls.server = Server("--setup", setup, "--http-routes", routes).start()
        s3 = cls.server.client("s3")
        s3.create_bucket(Bucket="fin")
        cls.body = os.urandom(SIZE)
        s3.put_object(Bucket="fin", Key="big", Body=cls.body)
        cls.queue_url = cls.server.client("sqs").create_queue(QueueName="fin")["QueueUrl"]

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.dir.cleanup()

    def requests(self):
        """name: (header fields, body, what the answer must be)."""
        authority = f"127.0.0.1:{self.server.port}"

        def fields(method, path, *more):
            return [(":method", method), (":path", path), (":scheme", "http"), (":authority", authority), *more]

        def scope(service):
            return ("authorization", f"AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/{service}/aws4_request, "
                                     "SignedHeaders=host, Signature=0")

        poll = json.dumps({"QueueUrl": self.queue_url, "WaitTimeSeconds": 1}).encode()
        return {
            "slow route": (fields("GET", "/velk-http/slow"), None,
                           lambda status, data: status == 200 and data == b"slow route answered"),
            "SQS long poll": (fields("POST", "/", ("content-type", "application/x-amz-json-1.0"),
                                     ("x-amz-target", "AmazonSQS.ReceiveMessage"), scope("sqs"),
                                     ("content-length", str(len(poll)))), poll,
                              lambda status, data: status == 200 and json.loads(data) == {}),
            "Lambda invoke": (fields("POST", "/2015-03-31/functions/slow-invoke/invocations", scope("lambda"),
                                     ("content-length", "2")), b"{}",
                              lambda status, data: status == 200 and data == b'"slow invoke answered"'),
            "large GetObject": (fields("GET", "/fin/big", scope("s3")), None,
                                lambda status, data: status == 200 and len(data) == SIZE and
                                hashlib.md5(data).digest() == hashlib.md5(self.body).digest()),
        }

    def send_then_fin(self, requests):
        """Sends each (fields, body) of `requests` on a stream of its own of one
        connection, then the FIN; reads until the server closes. {stream:
        (status, body, ended)} and how the connection ended."""
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=LIMIT)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: WIDE})
        conn.increment_flow_control_window(WIDE - 65535)
        streams = {}
        for fields, body in requests:
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, fields, end_stream=body is None)
            if body is not None:
                conn.send_data(stream, body, end_stream=True)
            streams[stream] = [None, bytearray(), False]
        sock.sendall(conn.data_to_send())
        sock.shutdown(socket.SHUT_WR)
        how = "EOF"
        with sock:
            while True:
                try:
                    chunk = sock.recv(1 << 20)
                except OSError as e:
                    how = repr(e)
                    break
                if not chunk:
                    break
                for e in conn.receive_data(chunk):
                    if isinstance(e, h2.events.ResponseReceived):
                        streams[e.stream_id][0] = int(dict(e.headers)[":status"])
                    elif isinstance(e, h2.events.DataReceived):
                        streams[e.stream_id][1] += e.data
                    elif isinstance(e, h2.events.StreamEnded):
                        streams[e.stream_id][2] = True
                    elif isinstance(e, h2.events.StreamReset):
                        streams[e.stream_id][0] = "reset"
                # Nothing more can be sent: what the client would answer is dropped.
                conn.data_to_send()
        return streams, how

    def check(self, name, answer, ok):
        status, data, ended = answer
        self.assertTrue(ended, f"{name}: stream not ended, status {status}, {len(data)} bytes")
        self.assertTrue(ok(status, bytes(data)), f"{name}: status {status}, {len(data)} bytes: {bytes(data[:200])}")

    def test_each_request_then_a_fin_is_answered_whole(self):
        for name, (fields, body, ok) in self.requests().items():
            with self.subTest(name):
                streams, how = self.send_then_fin([(fields, body)])
                self.assertEqual(how, "EOF")
                (answer,) = streams.values()
                self.check(name, answer, ok)

    def test_all_on_one_connection_then_a_fin_are_answered_whole(self):
        requests = self.requests()
        streams, how = self.send_then_fin([(fields, body) for fields, body, _ in requests.values()])
        self.assertEqual(how, "EOF")
        for (name, (_, _, ok)), answer in zip(requests.items(), streams.values()):
            with self.subTest(name):
                self.check(name, answer, ok)

    def test_a_body_the_fin_cuts_short_is_answered_400(self):
        authority = f"127.0.0.1:{self.server.port}"
        fields = [(":method", "PUT"), (":path", "/fin/short"), (":scheme", "http"), (":authority", authority),
                  ("content-length", "100000"),
                  ("authorization", "AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/s3/aws4_request, "
                                    "SignedHeaders=host, Signature=0")]
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=LIMIT)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        conn.send_headers(1, fields)
        conn.send_data(1, b"x" * 1000)
        sock.sendall(conn.data_to_send())
        sock.shutdown(socket.SHUT_WR)
        status, data, ended = None, b"", False
        with sock:
            while chunk := sock.recv(1 << 20):
                for e in conn.receive_data(chunk):
                    if isinstance(e, h2.events.ResponseReceived):
                        status = int(dict(e.headers)[":status"])
                    elif isinstance(e, h2.events.DataReceived):
                        data += e.data
                    elif isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)):
                        ended = True
                conn.data_to_send()
        self.assertEqual(status, 400, data)
        self.assertIn(b"IncompleteBody", data)
        self.assertTrue(ended)


if __name__ == "__main__":
    unittest.main()
