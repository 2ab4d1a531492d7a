"""A small RFC 6455 client for the tests: the opening handshake, masked
frames (or deliberately broken ones), and whole messages read back."""
import base64
import hashlib
import os
import socket
import struct

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

TEXT, BINARY, CLOSE, PING, PONG, CONTINUATION = 0x1, 0x2, 0x8, 0x9, 0xA, 0x0


class HandshakeRefused(Exception):
    def __init__(self, status, head, body):
        super().__init__(f"handshake refused with {status}: {body[:200]!r}")
        self.status = status
        self.head = head
        self.body = body


class Closed(Exception):
    """The server closed the connection; `code` is its close status (None
    for a close frame without one, or the TCP connection ending)."""

    def __init__(self, code=None, reason=b""):
        super().__init__(f"closed code={code} reason={reason!r}")
        self.code = code
        self.reason = reason


class WebSocket:
    def __init__(self, port, path, headers=None, timeout=10, host=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: {host or f'127.0.0.1:{port}'}", "Connection: Upgrade",
                 "Upgrade: websocket", "Sec-WebSocket-Version: 13", f"Sec-WebSocket-Key: {key}"]
        for k, v in (headers or {}).items():
            lines.append(f"{k}: {v}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = self._read_until(b"\r\n\r\n")
        status_line, *fields = head.decode("latin-1").split("\r\n")
        self.status = int(status_line.split()[1])
        self.headers = {}
        for f in fields:
            if f:
                k, _, v = f.partition(":")
                self.headers[k.strip().lower()] = v.strip()
        if self.status != 101:
            length = int(self.headers.get("content-length", "0"))
            body = self._read_exact(length) if length else b""
            self.sock.close()
            raise HandshakeRefused(self.status, self.headers, body)
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        assert self.headers.get("sec-websocket-accept") == accept, self.headers

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Closed()
        self.buf += chunk

    def _read_until(self, marker):
        while marker not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(marker)
        return head

    def _read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send_frame(self, opcode, payload, fin=True, mask=True, rsv=0):
        first = (0x80 if fin else 0) | (rsv << 4) | opcode
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", first, (0x80 if mask else 0) | n)
        elif n < 65536:
            head = struct.pack("!BBH", first, (0x80 if mask else 0) | 126, n)
        else:
            head = struct.pack("!BBQ", first, (0x80 if mask else 0) | 127, n)
        if mask:
            key = os.urandom(4)
            masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if n < 4096 else _mask(payload, key)
            self.sock.sendall(head + key + masked)
        else:
            self.sock.sendall(head + payload)

    def send_text(self, text):
        self.send_frame(TEXT, text.encode())

    def send_binary(self, data):
        self.send_frame(BINARY, bytes(data))

    def recv_frame(self):
        b0, b1 = self._read_exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._read_exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read_exact(8))[0]
        assert not b1 & 0x80, "server frames are never masked"
        return b0 & 0x80, b0 & 0x0F, self._read_exact(n)

    def recv(self):
        """The next data message as (opcode, payload); pings are answered,
        pongs skipped; a close frame raises Closed."""
        opcode, data = None, b""
        while True:
            fin, op, payload = self.recv_frame()
            if op == CLOSE:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                raise Closed(code, payload[2:])
            if op == PING:
                self.send_frame(PONG, payload)
                continue
            if op == PONG:
                return PONG, payload
            if op != CONTINUATION:
                opcode = op
            data += payload
            if fin:
                return opcode, data

    def recv_text(self):
        op, data = self.recv()
        assert op == TEXT, (op, data)
        return data.decode()

    def recv_binary(self):
        op, data = self.recv()
        assert op == BINARY, (op, data)
        return data

    def expect_closed(self):
        """Reads until the server closes; returns the close code."""
        try:
            while True:
                self.recv()
        except Closed as c:
            return c.code
        except (ConnectionResetError, BrokenPipeError):
            return None

    def close(self, code=1000):
        try:
            self.send_frame(CLOSE, struct.pack("!H", code))
        except OSError:
            pass
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _mask(payload, key):
    n = len(payload)
    k = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(k, "big")).to_bytes(n, "big")
