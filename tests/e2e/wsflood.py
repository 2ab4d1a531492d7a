"""Clients that write to a WebSocket and never read: frames masked with the
all-zero key (cheap to make in bulk), the opening handshake with bytes
behind it, and a flood that stops once the server has read all it was
written or has stopped reading (the kernel's queues of the connection say
which). Shared by the tests and the benchmarks."""
import base64
import os
import selectors
import socket
import struct
import time


def frame(op, payload):
    """A client frame, masked with the all-zero key (its bytes stay as they are)."""
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | op, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | op, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | op, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


def text(s):
    return frame(0x1, s.encode() if isinstance(s, str) else s)


def binary(b):
    return frame(0x2, b)


def handshake(path, protocol=None):
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: Upgrade", "Upgrade: websocket",
             "Sec-WebSocket-Version: 13", f"Sec-WebSocket-Key: {key}"]
    if protocol:
        lines.append(f"Sec-WebSocket-Protocol: {protocol}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class Reader:
    """Server frames off a socket: (opcode, payload) a message at a time."""

    def __init__(self, sock, data=b""):
        self.sock = sock
        self.buf = data

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("the server closed the connection")
            self.buf += chunk

    def head(self):
        """The handshake's answer head, up to its blank line."""
        while b"\r\n\r\n" not in self.buf:
            self._need(len(self.buf) + 1)
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        return head

    def message(self):
        self._need(2)
        op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        at = 2
        if n == 126:
            self._need(4)
            n, at = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._need(at + n)
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return op, payload


def open_socket(port, path, rcvbuf=None, protocol=None, extra=b""):
    """A WebSocket on `path`, its handshake written together with `extra`;
    (socket, reader) once the 101 is read."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    s.sendall(handshake(path, protocol) + extra)
    r = Reader(s)
    head = r.head()
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s, r


def tcp_table():
    """The kernel's table of TCP sockets on this machine (ones their
    programs have closed included): (local port, remote port, state, bytes
    not yet taken by the peer, bytes not yet read) for each. States as the
    kernel numbers them: 1 ESTABLISHED, 4 FIN-WAIT-1, 7 CLOSE, 8 CLOSE-WAIT,
    9 LAST-ACK."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote = int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16)
                unsent, unread = (int(x, 16) for x in fields[4].split(":"))
                yield local, remote, int(fields[3], 16), unsent, unread


def tcp_queues(local_port, remote_port):
    """(bytes not yet taken by the peer, bytes not yet read) of the socket
    from `local_port` to `remote_port` on this machine, from the kernel's
    table of TCP sockets (one its program has closed included); None once
    the kernel has let it go."""
    for local, remote, _, unsent, unread in tcp_table():
        if (local, remote) == (local_port, remote_port):
            return unsent, unread
    return None


def tcp_state(local_port, remote_port):
    """The kernel's state of the socket from `local_port` to `remote_port`
    (see `tcp_table`); None once the kernel has let it go."""
    for local, remote, state, _, _ in tcp_table():
        if (local, remote) == (local_port, remote_port):
            return state
    return None


def queues(sock):
    """(bytes the client has not sent, bytes the server has not read) on the
    connection of `sock`, from the kernel's table of TCP sockets; None once
    either end has gone."""
    here, there = sock.getsockname()[1], sock.getpeername()[1]
    mine, theirs = tcp_queues(here, there), tcp_queues(there, here)
    return None if mine is None or theirs is None else (mine[0], theirs[1])


def flood(sock, chunks, on_progress=None, until=None, stall=2.0):
    """Writes the byte strings of `chunks` without reading, until the server
    has read them all or has read nothing more for `stall` seconds (or, with
    `until`, until that is true); (bytes written, bytes the server read, all
    bytes of `chunks`). A connection the server ends ends it too."""
    sock.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_WRITE)
    sent = total = 0
    chunks = iter(chunks)
    view = memoryview(b"")
    read, since = 0, time.monotonic()

    def end(read):
        # What is left unwritten counts in all that was to be written.
        return sent, read, total + sum(len(c) for c in chunks)
    try:
        while True:
            if not view:
                chunk = next(chunks, None)
                if chunk is not None:
                    view = memoryview(chunk)
                    total += len(chunk)
            if view:
                try:
                    n = sock.send(view)
                    view = view[n:]
                    sent += n
                    if on_progress:
                        on_progress(sent)
                    continue
                except BlockingIOError:
                    pass
                except OSError:
                    return end(read)
            held = queues(sock)
            if held is None:
                return end(read)
            unsent, unread = held
            now_read = sent - unsent - unread
            if not view and now_read == sent:
                return sent, now_read, total
            if now_read != read:
                read, since = now_read, time.monotonic()
            if until() if until else now_read == read and time.monotonic() - since >= stall:
                return end(now_read)
            sel.select(timeout=0.05)
    finally:
        sel.close()
        sock.setblocking(True)


def repeated(message, count, per_chunk=1000):
    """`count` copies of `message` in chunks of `per_chunk`."""
    whole, rest = divmod(count, per_chunk)
    block = message * per_chunk
    for _ in range(whole):
        yield block
    if rest:
        yield message * rest
