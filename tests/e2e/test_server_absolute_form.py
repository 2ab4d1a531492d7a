"""Request targets in absolute form ("GET http://host:port/path HTTP/1.1"),
which HTTP/1.1 servers must accept: they route and trace like the origin form.
"""
import json
import unittest

from harness import ServerTestCase, raw_request

SIGNED_SQS = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/sqs/aws4_request, "
              "SignedHeaders=host, Signature=0")


class AbsoluteFormTargets(ServerTestCase):
    """A request line may name its target in absolute form
    ("GET http://host:port/path HTTP/1.1"); the request's path is then the
    path part of that URL, and the server must accept it like the origin form."""

    def absolute(self, path):
        return f"http://127.0.0.1:{self.server.port}{path}"

    # Taken whole as the path, the URL would match no route and the health
    # probe would be answered 400 "cannot route".
    def test_absolute_form_reaches_the_servers_own_routes(self):
        head = (f"GET {self.absolute('/velk-api/health')} HTTP/1.1\r\n"
                f"Host: 127.0.0.1:{self.server.port}\r\nConnection: close\r\n\r\n").encode()
        status, _, body = raw_request(self.server.port, head)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["services"]["sqs"], "available")

    # The trace entry (and every service that looks at the path) sees "/", not
    # "http://127.0.0.1:port/".
    def test_absolute_form_aws_request_has_the_plain_path(self):
        body = b"{}"
        head = (f"POST {self.absolute('/?probe=1')} HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\n"
                f"Authorization: {SIGNED_SQS}\r\nX-Amz-Target: AmazonSQS.ListQueues\r\n"
                "Content-Type: application/x-amz-json-1.0\r\nx-velk-trace-id: absolute-form\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
        status, _, answer = raw_request(self.server.port, head, body)
        self.assertEqual(status, 200, answer)
        _, _, listing = self.server.request("GET", "/velk-api/trace?trace_id=absolute-form")
        [entry] = json.loads(listing)["entries"]
        self.assertEqual((entry["service"], entry["operation"], entry["path"]), ("sqs", "ListQueues", "/"))


if __name__ == "__main__":
    unittest.main()
