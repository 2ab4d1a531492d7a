"""HTTP/1.1 message framing on raw sockets: a Transfer-Encoding that is not a
single final chunked, or one beside a Content-Length, is refused and its
connection closed, so that a request hidden in its body is never answered;
each malformed chunked body is answered 400 saying what was wrong with its
framing, in the error form of the service its head routes to (S3's XML,
SQS's JSON); a body the client cut short is answered 400 IncompleteBody,
which a client that only closed its sending side still reads; and a
chunked body's trailer fields (over HTTP/1.1 and HTTP/2) reach no service:
they choose no operation and set nothing stored."""
import json
import socket
import unittest

from harness import ServerTestCase, read_answer, read_past


def signed(service):
    return (f"Authorization: AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/{service}/aws4_request, "
            f"SignedHeaders=host, Signature=x\r\n")


# A head for each error form, without its framing fields.
ROUTES = {
    "S3": (b"PUT /framing/object HTTP/1.1\r\nHost: 127.0.0.1\r\n" + signed("s3").encode() +
           b"x-amz-content-sha256: UNSIGNED-PAYLOAD\r\n", b"<Code>%s</Code>"),
    "SQS": (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + signed("sqs").encode() +
            b"X-Amz-Target: AmazonSQS.ListQueues\r\nContent-Type: application/x-amz-json-1.0\r\n", b'"__type":"%s"'),
}

# Answered by itself with a listing, if it is ever read as a request.
HIDDEN = b"GET /velk-api/unsupported HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def chunked(data):
    return b"%x\r\n" % len(data) + data + b"\r\n0\r\n\r\n"


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


class Framing(ServerTestCase):
    def exchange(self, data):
        """Sends `data` on a connection of its own; returns the first answer
        and whatever else came until the server closed."""
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
            s.sendall(data)
            first = read_answer(s)
            rest = read_past(s)
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                rest += chunk
        return first, rest

    def assert_refused(self, route, data, status, code, says):
        head, form = ROUTES[route]
        first, rest = self.exchange(head + data)
        # Nothing more: no second answer, to a request the body held.
        self.assertEqual(rest[:300], b"", "the body was read as another request and answered")
        self.assertEqual(status_of(first), status, first[:600])
        self.assertIn(b"\r\nConnection: close\r\n", first)
        self.assertIn(form % code, first)
        self.assertIn(says, first)

    def test_framing_fields_the_parser_stops_at_are_refused_in_the_service_form(self):
        # The parser stops reading the head at the second framing field:
        # the answer still comes in the form of the service the whole head
        # routes to, and says what the fields make of the body.
        both = b"both Content-Length and Transfer-Encoding"
        cases = {
            "two fields, chunked then chunked": ([(b"Transfer-Encoding", b"chunked"),
                                                  (b"Transfer-Encoding", b"chunked")], b"applied only once"),
            "two fields, chunked then gzip": ([(b"Transfer-Encoding", b"chunked"), (b"Transfer-Encoding", b"gzip")],
                                              b"final transfer coding must be chunked"),
            "chunked, then a Content-Length": ([(b"Transfer-Encoding", b"chunked"),
                                                (b"Content-Length", b"%d" % len(chunked(HIDDEN)))], both),
            "a Content-Length, then chunked": ([(b"Content-Length", b"%d" % len(chunked(HIDDEN))),
                                                (b"Transfer-Encoding", b"chunked")], both),
            "a Content-Length, then gzip": ([(b"Content-Length", b"%d" % len(chunked(HIDDEN))),
                                             (b"Transfer-Encoding", b"gzip")], both),
            "gzip, chunked, then a Content-Length": ([(b"Transfer-Encoding", b"gzip, chunked"),
                                                      (b"Content-Length", b"%d" % len(chunked(HIDDEN)))], both),
            "two Content-Lengths that differ": ([(b"Content-Length", b"%d" % len(chunked(HIDDEN))),
                                                 (b"Content-Length", b"3")], b"give different lengths"),
            "a Content-Length that is no number": ([(b"Content-Length", b"12a")], b"not a length"),
        }
        for route in ROUTES:
            head, form = ROUTES[route]
            # The fields the service is found by come after the framing
            # fields here: the rest of the head is read for them.
            lines = head.split(b"\r\n")
            request_line, routing = lines[0] + b"\r\n", b"".join(l + b"\r\n" for l in lines[1:] if l)
            for name, (fields, says) in cases.items():
                for order in ("routing fields first", "framing fields first"):
                    with self.subTest(route=route, fields=name, order=order):
                        framing = b"".join(n + b": " + v + b"\r\n" for n, v in fields)
                        data = request_line + (routing + framing if order == "routing fields first"
                                               else framing + routing) + b"\r\n" + chunked(HIDDEN)
                        first, rest = self.exchange(data)
                        self.assertEqual(rest[:300], b"", "the body was read as another request and answered")
                        self.assertEqual(status_of(first), 400, first[:600])
                        self.assertIn(b"\r\nConnection: close\r\n", first)
                        self.assertIn(form % b"BadRequest", first)
                        self.assertIn(says, first)

    def test_transfer_codings_other_than_a_single_chunked_are_refused(self):
        cases = {
            # A final coding other than chunked: the body's length is unknown.
            "gzip": ([b"gzip"], HIDDEN, 400),
            "identity": ([b"identity"], HIDDEN, 400),
            "xchunked": ([b"xchunked"], HIDDEN, 400),
            "chunked, gzip": ([b"chunked, gzip"], HIDDEN, 400),
            "chunked;q=1": ([b"chunked;q=1"], HIDDEN, 400),
            # chunked applied twice.
            "chunked, chunked": ([b"chunked, chunked"], HIDDEN, 400),
            # A coding velk does not decode before the final chunked.
            "gzip, chunked": ([b"gzip, chunked"], chunked(HIDDEN), 501),
            "gzip then chunked, two fields": ([b"gzip", b"chunked"], chunked(HIDDEN), 501),
            # Both framings at once.
            "gzip and a Content-Length": ([b"gzip"], HIDDEN, 400),
        }
        says = {400: b"transfer coding", 501: b"velk decodes no transfer coding but chunked"}
        for route in ROUTES:
            for name, (values, body, status) in cases.items():
                with self.subTest(route=route, coding=name):
                    fields = b"".join(b"Transfer-Encoding: " + v + b"\r\n" for v in values)
                    if "Content-Length" in name:
                        fields += b"Content-Length: %d\r\n" % len(body)
                        expected = b"both Content-Length and Transfer-Encoding"
                    else:
                        expected = says[status]
                    self.assert_refused(route, fields + b"\r\n" + body, status,
                                        b"BadRequest" if status == 400 else b"NotImplemented", expected)
        # A single chunked is a body as ever.
        first, _ = self.exchange(b"GET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 b"Transfer-Encoding: Chunked\r\n\r\n" + chunked(b"body"))
        self.assertEqual(status_of(first), 200, first)

    def test_each_malformed_chunked_body_says_what_is_wrong(self):
        size = b"bad chunk size"
        cases = {
            "a negative size": (b"-2\r\nab\r\n0\r\n\r\n", size),
            "a size with 0x": (b"0x2\r\nab\r\n0\r\n\r\n", size),
            "a size and a blank": (b"2 \r\nab\r\n0\r\n\r\n", size),
            "a size of 17 hex digits": (b"1" + b"0" * 16 + b"\r\nab\r\n0\r\n\r\n", size),
            "data longer than its size": (b"2\r\nabc\r\n0\r\n\r\n", b"chunk data longer than its chunk size"),
            "NUL in a trailer": (b"1\r\nA\r\n0\r\nX-T: a\x00b\r\n\r\n", b"bad character in a trailer field"),
            "bare CR in a trailer": (b"1\r\nA\r\n0\r\nX-T: a\rb\r\n\r\n", b"bad character in a trailer field"),
            "NUL in an extension": (b"1;a\x00b\r\nA\r\n0\r\n\r\n", b"bad character in a chunk extension"),
            "bare CR in an extension": (b"1;a\rb\r\nA\r\n0\r\n\r\n", b"bad character in a chunk extension"),
            "a trailer named Content-Length": (b"1\r\nA\r\n0\r\nContent-Length: 5\r\n\r\n",
                                               b"the trailer field Content-Length frames the message"),
        }
        for route in ROUTES:
            for name, (body, says) in cases.items():
                with self.subTest(route=route, body=name):
                    self.assert_refused(route, b"Transfer-Encoding: chunked\r\n\r\n" + body, 400, b"BadRequest",
                                        b"malformed chunked body: " + says)
        status, _, _ = self.server.request("GET", "/velk-api/health")
        self.assertEqual(status, 200)


    def half_closed_exchange(self, data):
        """Sends `data`, closes the sending side (EOF), and reads the answer."""
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            return read_answer(s)

    def test_a_body_cut_short_is_answered_incomplete(self):
        s3_says = (b"<Code>IncompleteBody</Code><Message>You did not provide the number of bytes specified by the "
                   b"Content-Length HTTP header.</Message>")
        cases = {
            "5 of 100 bytes": (b"Content-Length: 100\r\n\r\nhello", b"5 of the 100 bytes"),
            # Past the size S3 takes to a file as it comes.
            "1 MiB of 9 MiB": (b"Content-Length: %d\r\n\r\n" % (9 << 20) + b"x" * (1 << 20),
                               b"%d of the %d bytes" % (1 << 20, 9 << 20)),
            "no last chunk": (b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", b"before its last chunk"),
            "cut inside a chunk": (b"Transfer-Encoding: chunked\r\n\r\na\r\nhel", b"before its last chunk"),
            "cut inside a chunk line": (b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1", b"before its last chunk"),
        }
        for route in ROUTES:
            head, form = ROUTES[route]
            for name, (data, says) in cases.items():
                with self.subTest(route=route, body=name):
                    mark = self.server.lines_printed()
                    answer = self.half_closed_exchange(head + data)
                    self.assertEqual(status_of(answer), 400, answer[:600])
                    self.assertIn(b"\r\nConnection: close\r\n", answer)
                    self.assertNotIn(b"too large", answer)
                    if route == "S3":
                        self.assertIn(s3_says, answer)
                    else:
                        self.assertIn(form % b"IncompleteBody", answer)
                        self.assertIn(b"the request body ended early", answer)
                        self.assertIn(says, answer)
                    self.server.wait_for_lines(r"request body ended early.*" + says.decode() + r".*answered 400",
                                               since=mark)
        # A body over the service's limit is still too large.
        head, form = ROUTES["SQS"]
        answer = self.half_closed_exchange(head + b"Content-Length: %d\r\n\r\n" % (1 << 40))
        self.assertEqual(status_of(answer), 400, answer[:600])
        self.assertIn(form % b"RequestEntityTooLarge", answer)
        self.assertIn(b"request body too large", answer)

    def chunked_with_trailer(self, head, body, trailers):
        """Sends `head` and `body` chunked, `trailers` after its last chunk,
        on a connection of its own: the answer."""
        first, _ = self.exchange(head + b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                 b"%x\r\n" % len(body) + body + b"\r\n0\r\n" +
                                 b"".join(t + b"\r\n" for t in trailers) + b"\r\n")
        return first

    def test_trailer_fields_never_act_as_header_fields(self):
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="trailers")
        head = (b"PUT /trailers/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n" + signed("s3").encode() +
                b"x-amz-content-sha256: UNSIGNED-PAYLOAD\r\n")
        cases = {
            "metadata": ([b"x-amz-meta-smuggled: yes"], lambda h: self.assertEqual(h["Metadata"], {})),
            "a content type": ([b"Content-Type: application/x-evil"],
                               lambda h: self.assertNotEqual(h["ContentType"], "application/x-evil")),
            "a storage class and a cache control": (
                [b"x-amz-storage-class: GLACIER", b"Cache-Control: max-age=1"],
                lambda h: (self.assertNotIn("StorageClass", h), self.assertNotIn("CacheControl", h))),
        }
        for name, (trailers, check) in cases.items():
            with self.subTest(s3=name):
                key = name.replace(" ", "-")
                answer = self.chunked_with_trailer(head % key.encode(), b"hello", trailers)
                self.assertEqual(status_of(answer), 200, answer[:600])
                check(s3.head_object(Bucket="trailers", Key=key))
                self.assertEqual(s3.get_object(Bucket="trailers", Key=key)["Body"].read(), b"hello")
        # The operation is the head's: without an X-Amz-Target it is none,
        # whatever target a trailer names.
        with self.subTest(sqs="X-Amz-Target"):
            sqs_head = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + signed("sqs").encode() +
                        b"Content-Type: application/x-amz-json-1.0\r\n")
            answer = self.chunked_with_trailer(sqs_head, json.dumps({"QueueName": "made-by-a-trailer"}).encode(),
                                               [b"X-Amz-Target: AmazonSQS.CreateQueue"])
            self.assertNotEqual(status_of(answer), 200, answer[:600])
            urls = self.server.client("sqs").list_queues().get("QueueUrls", [])
            self.assertFalse([u for u in urls if u.endswith("/made-by-a-trailer")], urls)
        # A trailer on a connection kept alive: the next request is served.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as c:
            c.sendall(head % b"kept-alive" + b"Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
                      b"Connection: close\r\n\r\nGET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(status_of(read_answer(c)), 200)
            self.assertEqual(status_of(read_answer(c)), 200, "a Connection trailer closed the connection")

    def test_http2_trailer_fields_never_act_as_header_fields(self):
        from test_server_http2 import H2Client, request_fields
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="h2-trailers")
        c = H2Client(self.server.port)
        self.addCleanup(c.close)
        auth = [("authorization", signed("s3")[len("Authorization: "):-2]),
                ("x-amz-content-sha256", "UNSIGNED-PAYLOAD")]
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, request_fields(self.server.port, "PUT", "/h2-trailers/key", auth))
        c.conn.send_data(sid, b"hello")
        c.conn.send_headers(sid, [("x-amz-meta-smuggled", "yes"), ("content-type", "application/x-evil"),
                                  ("x-amz-storage-class", "GLACIER")], end_stream=True)
        c.flush()
        c.until(lambda: sid in c.ended, "the answer")
        self.assertEqual(c.status[sid], 200, bytes(c.bodies.get(sid, b"")))
        h = s3.head_object(Bucket="h2-trailers", Key="key")
        self.assertEqual(h["Metadata"], {})
        self.assertNotEqual(h["ContentType"], "application/x-evil")
        self.assertNotIn("StorageClass", h)


if __name__ == "__main__":
    unittest.main()
