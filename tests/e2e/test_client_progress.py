"""One progress rule for every write velk makes to a client: a client that
takes bytes of what it is sent is never cut, however slowly, whatever it
has half-closed and whatever velk writes (a WebSocket reply, push, delivery
or ping, an HTTP/1.1 or HTTP/2 answer); one that takes nothing while a write
waits for it is closed once that has lasted the idle timeout, and reset, so
that the system keeps nothing of it, within the process or after it.

What velk sees as taken is what the client's system acknowledges, so the
clients set a small receive buffer (`SO_RCVBUF` 4096): each read of a few
KiB reopens their TCP window, which their side then announces. Waits are
for the kernel's state and the server's log, with generous limits; the one
figure checked against a clock is the time a closed client took nothing, as
the server's own log line names it, and only to a generous bound above."""
import hashlib
import json
import os
import re
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import h2client  # noqa: F401  (puts Debian's python3-h2 on the path)
import h2.config
import h2.connection
import h2.events

from harness import Server
from test_websocket_stuck_clients import SETUP as STAGE_SETUP
from test_websocket_stuck_clients import StageServer, create_stage
from wsflood import Reader, binary, open_socket, tcp_queues, tcp_state, tcp_table, text

IDLE = 3
LIMIT = int(os.environ.get("PROGRESS_LIMIT", "60"))
# The kernel's socket states (see `tcp_table`).
FIN_WAIT1, CLOSE, CLOSE_WAIT, LAST_ACK = 4, 7, 8, 9
# Above what the rule allows (the idle timeout and an eighth), what a busy
# machine may add to a timer's firing before the figure counts as wrong.
LATE = 2.0

SETUP = STAGE_SETUP + r'''
-- Spends a tenth of a second on each message before its answer.
velk.lambda.function_("slow", {handler = function(event)
    local until_ = os.clock() + 0.1
    while os.clock() < until_ do end
    return string.match(event.body, '"n":(%d+)') .. ":" .. string.rep("s", 200000)
end})
'''

STUCK = re.compile(r"closing WebSocket connection_id=(\S+) with 1008: the client took nothing for ([\d.]+) s "
                   r"\(the idle timeout is (\d+) s\) while (\d+) messages")
CONNECT_NO_KEEPALIVE = bytes.fromhex("101000044d5154540402000000046b656570")  # ClientId "keep", keep-alive 0
PINGREQ, PINGRESP = b"\xc0\x00", b"\xd0\x00"


def ports(sock):
    """(the client's port, the server's port)."""
    return sock.getsockname()[1], sock.getpeername()[1]


def wait_for(condition, what, limit=LIMIT):
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            raise AssertionError(f"{what}: not within {limit} s")
        time.sleep(0.05)


def server_holds(sock, known_ports=None):
    """What the server's side of the connection holds unsent; 0 once gone.
    `known_ports`: the socket's `ports`, for a socket that may have been
    reset meanwhile."""
    here, there = known_ports or ports(sock)
    queued = tcp_queues(there, here)
    return 0 if queued is None else queued[0]


class ProgressServer(StageServer):
    """One server for the class at `IDLE`, with an API stage whose `big`
    route answers each message with 200 KB at once and `slow` route after a
    tenth of a second."""
    idle = IDLE
    setup = SETUP
    routes = ("big", "slow")

    def stuck_line(self, since, connection_id=None):
        """The 1008 line of a client closed for taking nothing (of
        `connection_id`, when given), once printed; (line, how long it says
        the client took nothing, messages waiting). The figure is checked:
        never under the idle timeout, and above it by an eighth and what a
        busy machine delays a timer, at most."""
        pattern = r"closing WebSocket connection_id=" + (re.escape(connection_id) if connection_id else r"\S+") + \
            " with 1008"
        line = self.server.wait_for_lines(pattern, since=since, timeout=LIMIT)[0]
        found = STUCK.search(line)
        self.assertIsNotNone(found, line)
        took_nothing = float(found.group(2))
        self.assertEqual(int(found.group(3)), IDLE, line)
        self.assertGreaterEqual(took_nothing, IDLE, line)
        self.assertLessEqual(took_nothing, IDLE * 9 / 8 + LATE, line)
        return line, took_nothing, int(found.group(4))

    def reset_and_let_go(self, sock, what, known_ports=None):
        """Waits until the client's socket has had the server's reset and
        the server's side is gone, none of it left in CLOSE-WAIT or
        LAST-ACK, nor holding bytes; how long that took."""
        start = time.monotonic()
        here, there = known_ports or ports(sock)
        # A reset socket leaves the kernel's table: its own state says it.
        wait_for(lambda: sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == CLOSE,
                 f"{what}: the client's socket has no reset")
        wait_for(lambda: tcp_state(there, here) is None, f"{what}: the server's side is still there")
        return time.monotonic() - start


class HalfClosedClients(ProgressServer):
    def test_a_half_closed_client_that_takes_nothing_is_closed_and_reset(self):
        def posts():
            sock, _, connection_id = self.stage_socket()
            sock.sendall(b"".join(text(f'{{"action":"big","n":{n}}}') for n in range(60)))
            wait_for(lambda: server_holds(sock) > 0, "replies waiting")
            sock.shutdown(socket.SHUT_WR)
            # Served as before: pushes are taken to the bound (or until the
            # client is found taking nothing).
            statuses = [self.post(connection_id, b"p" * 131072) for _ in range(40)]
            self.assertIn(statuses[0], (200, 429), statuses)
            self.assertTrue(set(statuses) <= {200, 429, 410}, statuses)
            return sock, connection_id

        def mqtt():
            sock, _ = self.mqtt_subscriber("half/mqtt")
            for _ in range(20):
                self.iot.publish(topic="half/mqtt", payload=b"m" * 100000)
            wait_for(lambda: server_holds(sock) > 0, "deliveries waiting")
            sock.shutdown(socket.SHUT_WR)
            for _ in range(200):
                self.iot.publish(topic="half/mqtt", payload=b"m" * 100000)
            return sock, None

        for name, fill in [("PostToConnection", posts), ("MQTT deliveries", mqtt)]:
            with self.subTest(name):
                since = self.server.lines_printed()
                sock, connection_id = fill()
                with sock:
                    line, took_nothing, _ = self.stuck_line(since, connection_id)
                    reset_after = self.reset_and_let_go(sock, name)
                    print(f"half-closed, {name}: closed after taking nothing for {took_nothing} s, reset "
                          f"{reset_after:.1f} s after the line was seen", file=sys.stderr)
                    if connection_id:
                        self.assertEqual(self.post(connection_id, b"late"), 410)
        self.assertFalse([entry for entry in tcp_table() if entry[0] == self.server.port and
                          entry[2] in (CLOSE_WAIT, LAST_ACK)])

    def test_a_half_closed_client_that_reads_gets_every_reply_and_leaves_nothing(self):
        sock, reader, _ = self.stage_socket()
        with sock:
            sock.sendall(b"".join(text(f'{{"action":"big","n":{n}}}') for n in range(30)))
            wait_for(lambda: server_holds(sock) > 0, "replies waiting")
            sock.shutdown(socket.SHUT_WR)
            for n in range(30):
                self.assertEqual(reader.message(), (0x1, json.dumps(f"{n}:" + "y" * 200000).encode()))
            here, there = ports(sock)
            # All taken: the server's side ends, nothing left behind it.
            wait_for(lambda: tcp_state(there, here) in (None, CLOSE), "the server's side has not ended")
            self.assertIn(tcp_state(there, here), (None, CLOSE))

    def test_a_client_that_stops_reading_while_a_slow_route_fills_its_queue(self):
        """Answers come a tenth of a second apart; the client stops reading
        at once. It is closed an idle timeout after its last byte taken, long
        before its queue reaches its bound (84 of these answers)."""
        since = self.server.lines_printed()
        sock, _, connection_id = self.stage_socket()
        with sock:
            sock.sendall(b"".join(text(f'{{"action":"slow","n":{n}}}') for n in range(110)))
            line, took_nothing, waiting = self.stuck_line(since, connection_id)
            self.assertLess(waiting, 84, line)
            reset_after = self.reset_and_let_go(sock, "slow route")
            print(f"slow route: closed after taking nothing for {took_nothing} s with {waiting} messages waiting, "
                  f"reset {reset_after:.1f} s after", file=sys.stderr)
            self.assertEqual(self.post(connection_id, b"late"), 410)


def socket_inode(local_port, remote_port):
    """The inode of the socket from `local_port` to `remote_port`, from the
    kernel's table of TCP sockets; None when it is not there."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if (int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16)) == \
                        (local_port, remote_port):
                    return fields[9]
    return None


def holds_socket(pid, inode):
    """Whether process `pid` still has a descriptor of the socket `inode`."""
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == f"socket:[{inode}]":
                return True
        except OSError:
            pass
    return False


class GoneClients(ProgressServer):
    def test_a_client_whose_process_ends_is_let_go_without_a_1008(self):
        """A client that half-closes while the system holds an answer for it,
        then ends (its side resets the connection): nothing is left to
        wait for, so the server lets its socket go, with no 1008 line for a
        client that takes nothing."""
        since = self.server.lines_printed()
        sock, reader, connection_id = self.stage_socket()
        here, there = ports(sock)
        inode = socket_inode(there, here)
        self.assertIsNotNone(inode)
        self.ask_big(sock, 1)
        wait_for(lambda: server_holds(sock, (here, there)) > 0, "the answer held for the client")
        sock.shutdown(socket.SHUT_WR)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        wait_for(lambda: not holds_socket(self.server.proc.pid, inode), "the server's socket let go")
        self.assertEqual([l for l in self.server.lines[since:] if l and connection_id in l and "1008" in l], [])


class SlowDownloads(ProgressServer):
    SIZE = 10 * 1024 * 1024
    SLOW_FOR = IDLE + 2

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s3 = cls.server.client("s3")
        s3.create_bucket(Bucket="downloads")
        cls.body = os.urandom(cls.SIZE)
        s3.put_object(Bucket="downloads", Key="big", Body=cls.body)
        url = urllib.parse.urlsplit(s3.generate_presigned_url("get_object", Params={"Bucket": "downloads",
                                                                                      "Key": "big"}))
        cls.target = url.path + "?" + url.query

    def http11(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(LIMIT)
        sock.connect(("127.0.0.1", self.server.port))
        sock.sendall(f"GET {self.target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        return sock

    @staticmethod
    def read_slowly(recv, seconds):
        """8 KiB a second for `seconds`, as 1 KiB every eighth of a second."""
        got = bytearray()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            chunk = recv(1024)
            if not chunk:
                break
            got += chunk
            time.sleep(0.125)
        return bytes(got)

    def test_http11_download_read_slowly_then_fast_is_whole(self):
        since = self.server.lines_printed()
        sock = self.http11()
        with sock:
            data = self.read_slowly(sock.recv, self.SLOW_FOR)
            head, _, data = data.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:100])
            slow = len(data)
            data = bytearray(data)
            while len(data) < self.SIZE:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
            print(f"HTTP/1.1: {slow} bytes read slowly in {self.SLOW_FOR} s, then {len(data)} in all",
                  file=sys.stderr)
            self.assertEqual(len(data), self.SIZE)
            self.assertEqual(hashlib.md5(data).hexdigest(), hashlib.md5(self.body).hexdigest())
        self.assertFalse([l for l in self.server.lines[since:] if "took nothing" in l])

    def test_http2_download_read_slowly_then_fast_is_whole(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(LIMIT)
        sock.connect(("127.0.0.1", self.server.port))
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":path", self.target), (":scheme", "http"),
                              (":authority", "127.0.0.1")], end_stream=True)
        sock.sendall(conn.data_to_send())
        data = bytearray()
        state = {"status": None, "ended": False}

        def take(chunk):
            for e in conn.receive_data(chunk):
                if isinstance(e, h2.events.ResponseReceived):
                    state["status"] = dict(e.headers)[":status"]
                elif isinstance(e, h2.events.DataReceived):
                    data.extend(e.data)
                    conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                elif isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    state["ended"] = True
            sock.sendall(conn.data_to_send())

        def recv(n):
            chunk = sock.recv(n)
            if chunk:
                take(chunk)
            return chunk

        with sock:
            try:
                self.read_slowly(recv, self.SLOW_FOR)
            except OSError:
                self.fail(f"cut after {len(data)} bytes:\n{self.server.output()[-1000:]}")
            slow = len(data)
            while not state["ended"] and recv(1 << 20):
                pass
            print(f"HTTP/2: {slow} bytes read slowly in {self.SLOW_FOR} s, then {len(data)} in all", file=sys.stderr)
            self.assertEqual(state["status"], "200")
            self.assertEqual(len(data), self.SIZE)
            self.assertEqual(hashlib.md5(data).hexdigest(), hashlib.md5(self.body).hexdigest())

    def test_a_reader_that_stops_is_cut_and_reset(self):
        since = self.server.lines_printed()
        sock = self.http11()
        with sock:
            known = ports(sock)
            wait_for(lambda: server_holds(sock, known) > 0, "the answer waiting")
            line = self.server.wait_for_lines(r"closing HTTP/1.1 connection: the client took nothing of its answer",
                                              since=since, timeout=LIMIT)[0]
            took_nothing = float(re.search(r"for ([\d.]+) s", line).group(1))
            self.assertGreaterEqual(took_nothing, IDLE, line)
            self.assertLessEqual(took_nothing, IDLE * 9 / 8 + LATE, line)
            self.reset_and_let_go(sock, "HTTP/1.1 reader that stopped", known)


class SteadySubscribers(ProgressServer):
    """Subscribers that read steadily, far slower than deliveries come, at
    their bound of 128 waiting, and send nothing: the pings wait behind what
    they have not read, and the bytes they take answer for them. Five ping
    intervals, where the rule before cut them at two."""
    PING = 3
    READ_FOR = 15
    args = ("--topic-ping-interval", str(PING))

    def test_subscribers_that_read_are_never_cut_and_get_deliveries_in_order(self):
        since = self.server.lines_printed()
        clients = []
        for rate in (64 * 1024, 4 * 1024):
            clients.append(("topic socket", rate, *self.topic_subscriber("steady")))
            connect = CONNECT_NO_KEEPALIVE[:-4] + f"k{rate // 1024:03d}".encode()
            clients.append(("MQTT subscriber", rate, *self.mqtt_subscriber("steady", connect)))
        published = [0]
        done = threading.Event()

        def publish():
            while not done.is_set():
                self.iot.publish(topic="steady", payload=f"seq:{published[0]:06d}:".encode() + b"d" * 32000)
                published[0] += 1
                if published[0] > 160:
                    time.sleep(0.1)

        results = {}

        def read(name, rate, sock, reader):
            # Reads at its rate (an eighth of it every eighth of a second)
            # for the whole time, the frames parsed from what it has read.
            taken = bytearray(reader.buf)
            end = time.monotonic() + self.READ_FOR
            cut = None
            while time.monotonic() < end:
                try:
                    chunk = sock.recv(rate // 8)
                except OSError as e:
                    cut = repr(e)
                    break
                if not chunk:
                    cut = "EOF"
                    break
                taken += chunk
                time.sleep(0.125)
            results[(name, rate)] = (bytes(taken), cut)

        publisher = threading.Thread(target=publish)
        publisher.start()
        readers = [threading.Thread(target=read, args=c) for c in clients]
        for r in readers:
            r.start()
        for r in readers:
            r.join()
        done.set()
        publisher.join()
        for name, rate, sock, reader in clients:
            with self.subTest(f"{name} at {rate // 1024} KiB/s"), sock:
                taken, cut = results[(name, rate)]
                self.assertIsNone(cut, f"cut after {len(taken)} bytes")
                # Then fast, to an answer asked now: every delivery before it
                # in order, those past the bound lost.
                sock.sendall(text('{"action":"subscribe","topic":"end"}') if name == "topic socket"
                             else binary(PINGREQ))
                reader = Reader(sock, taken)
                seqs = []
                while True:
                    op, payload = reader.message()
                    if op == 0x9:
                        continue  # a ping
                    found = re.search(rb"seq:(\d{6}):", payload[:200])
                    if found:
                        seqs.append(int(found.group(1)))
                    elif payload in (b'{"topic":"end","type":"subscribed"}', PINGRESP):
                        break
                self.assertEqual(seqs, sorted(set(seqs)), "out of order or repeated")
                self.assertLess(len(seqs), published[0], "nothing was lost past the bound")
                print(f"{name} at {rate // 1024} KiB/s: {len(taken)} bytes read slowly in {self.READ_FOR} s, "
                      f"{len(seqs)} of {published[0]} deliveries in order", file=sys.stderr)
        self.assertFalse([l for l in self.server.lines[since:] if "cutting WebSocket" in l or "1008" in l])


class StopWithStuckClients(unittest.TestCase):
    def test_a_stop_leaves_no_unsent_bytes_behind_in_the_system(self):
        """50 stage clients that read nothing, each with answers held in the
        system for it: after SIGTERM nothing of them stays in FIN-WAIT-1."""
        with tempfile.TemporaryDirectory(prefix="velk-setup-") as d:
            path = os.path.join(d, "setup.lua")
            with open(path, "w") as f:
                f.write(SETUP)
            server = Server("--setup", path).start()
            try:
                stage = create_stage(server, "stop", ("big",))
                socks = []
                for _ in range(50):
                    sock, reader = open_socket(server.port, stage, rcvbuf=4096)
                    reader.message()
                    sock.sendall(b"".join(text(f'{{"action":"big","n":{n}}}') for n in range(5)))
                    socks.append(sock)
                for sock in socks:
                    wait_for(lambda: server_holds(sock) > 0, "answers held for a client")
                port = server.port
                server.stop(signal.SIGTERM)
                exited = time.monotonic()
                lingering = lambda: [e for e in tcp_table() if e[0] == port and e[2] == FIN_WAIT1]  # noqa: E731
                while lingering() and time.monotonic() < exited + 5:
                    time.sleep(0.05)
                self.assertEqual(lingering(), [])
                for sock in socks:
                    sock.close()
            finally:
                server.close()


if __name__ == "__main__":
    unittest.main()
