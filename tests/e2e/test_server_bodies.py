"""Request and response bodies on the wire: bodies of declared length that
arrive in pieces or share a packet with the next request, large bodies both
ways, and clients that go away in the middle of one."""
import hashlib
import socket
import time
import unittest

from harness import ServerTestCase

SIGNED = "AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=x"


def put_head(path, length, extra=""):
    return (f"PUT {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {SIGNED}\r\n"
            f"x-amz-content-sha256: UNSIGNED-PAYLOAD\r\nContent-Length: {length}\r\n{extra}\r\n").encode()


def get_head(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {SIGNED}\r\n\r\n".encode()


def read_answers(sock, count):
    """`count` answers read off one keep-alive connection: [(status, headers, body)]."""
    data = b""
    answers = []
    while len(answers) < count:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                raise AssertionError(f"connection closed after {len(answers)} answers")
            data += chunk
        head, _, data = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower().decode()] = value.strip().decode()
        length = int(headers.get("content-length", "0"))
        while len(data) < length:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise AssertionError("connection closed inside a body")
            data += chunk
        answers.append((int(lines[0].split(b" ")[1]), headers, data[:length]))
        data = data[length:]
    return answers


class RequestBodies(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s3 = cls.server.client("s3", s3={"addressing_style": "path"})
        cls.s3.create_bucket(Bucket="bodies")

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.server.port), timeout=20)

    def test_a_body_in_pieces_with_the_next_request_behind_it(self):
        # Some of the body comes with the header, the rest in pieces with
        # pauses; the last piece shares its packet with the next request.
        data = bytes(range(256)) * 4000
        with self.connect() as s:
            s.sendall(put_head("/bodies/pieces", len(data)) + data[:1000])
            for at in range(1000, len(data) - 5000, 300000):
                time.sleep(0.05)
                s.sendall(data[at:min(at + 300000, len(data) - 5000)])
            s.sendall(data[len(data) - 5000:] + get_head("/bodies/pieces"))
            (put_status, put_headers, _), (get_status, _, got) = read_answers(s, 2)
        self.assertEqual(put_status, 200)
        self.assertEqual(put_headers["etag"], '"%s"' % hashlib.md5(data).hexdigest())
        self.assertEqual(get_status, 200)
        self.assertEqual(got, data)

    def test_small_and_empty_bodies_keep_the_connection_in_step(self):
        cases = [b"", b"x", b"0123456789" * 7000]
        with self.connect() as s:
            wire = b""
            for i, body in enumerate(cases):
                wire += put_head(f"/bodies/small-{i}", len(body)) + body
            s.sendall(wire + b"".join(get_head(f"/bodies/small-{i}") for i in range(len(cases))))
            answers = read_answers(s, 2 * len(cases))
        for i, body in enumerate(cases):
            self.assertEqual(answers[i][0], 200)
            self.assertEqual(answers[i][1]["etag"], '"%s"' % hashlib.md5(body).hexdigest())
            self.assertEqual(answers[len(cases) + i][2], body)

    def test_large_objects_round_trip_with_their_digest(self):
        for size in (5 << 20, (9 << 20) + 7):
            data = hashlib.sha256(str(size).encode()).digest() * (size // 32) + b"t" * (size % 32)
            put = self.s3.put_object(Bucket="bodies", Key=f"large-{size}", Body=data)
            self.assertEqual(put["ETag"], '"%s"' % hashlib.md5(data).hexdigest())
            got = self.s3.get_object(Bucket="bodies", Key=f"large-{size}")["Body"].read()
            self.assertEqual(hashlib.md5(got).hexdigest(), hashlib.md5(data).hexdigest())
            # Short ranges too: a read sized by the buffer's capacity rather
            # than by the range once answered more bytes than were asked for.
            for first, last in ((1000, 2999999), (10, 29), (0, 0), (5, 20)):
                part = self.s3.get_object(Bucket="bodies", Key=f"large-{size}", Range=f"bytes={first}-{last}")
                self.assertEqual(part["Body"].read(), data[first:last + 1])

    def test_a_client_gone_in_the_middle_of_a_body_leaves_no_object(self):
        with self.connect() as s:
            s.sendall(put_head("/bodies/cut", 4 << 20) + b"y" * (1 << 20))
            # The body ends three quarters short; the server is done with
            # the request once it has closed its side of the connection.
            s.shutdown(socket.SHUT_WR)
            try:
                while s.recv(65536):
                    pass
            except ConnectionResetError:
                pass
        with self.connect() as s:
            s.sendall(get_head("/bodies/cut"))
            ((status, _, _),) = read_answers(s, 1)
        self.assertEqual(status, 404)


if __name__ == "__main__":
    unittest.main()
