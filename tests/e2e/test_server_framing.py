"""HTTP/1.1 message framing on raw sockets: a Transfer-Encoding that is not a
single final chunked is refused and its connection closed, so that a
request hidden in its body is never answered; and each malformed chunked
body is answered 400 saying what was wrong with its framing, in the error
form of the service its head routes to (S3's XML, SQS's JSON)."""
import socket
import unittest

from harness import ServerTestCase, read_answer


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
            rest = b""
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


if __name__ == "__main__":
    unittest.main()
