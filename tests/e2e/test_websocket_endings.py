"""WebSockets that end in the middle of things: malformed and interleaved
frames on /mqtt, after velk has sent its close or after a frame error, on
one connection and on fifty, and a seeded run of random frame sequences.
After each, health is answered, the connections' descriptors are given
back, and SIGINT stops the server (a sanitized build included: a Beast
assertion would abort it)."""
import os
import random
import socket
import struct
import sys
import time
import unittest

from harness import Server
from wsclient import WebSocket

SUBSCRIBE = bytes.fromhex("8206000100016100")  # packet 1, topic "a", QoS 0
PUBLISH = bytes.fromhex("30050001616869")      # topic "a", payload "hi"
PINGREQ = bytes.fromhex("c000")
DISCONNECT = bytes.fromhex("e000")
# How long the server may take to stop once signalled: its close grace for
# sockets whose peer does not answer the close, and much room besides.
STOP_DEADLINE = 60


def frame(op, payload, fin=True, long_length=False, mask=True, rsv=0, rng=None):
    """One frame from the client; `long_length` writes the length in the
    64-bit form whatever it is (a frame error)."""
    key = bytes((rng or random).getrandbits(8) for _ in range(4)) if mask else b""
    first = (0x80 if fin else 0) | (rsv << 4) | op
    m = 0x80 if mask else 0
    n = len(payload)
    if long_length:
        head = struct.pack("!BBQ", first, m | 127, n)
    elif n < 126:
        head = struct.pack("!BB", first, m | n)
    else:
        head = struct.pack("!BBH", first, m | 126, n)
    body = bytes(b ^ key[i % 4] for i, b in enumerate(payload)) if mask else payload
    return head + key + body


def connect_packet(client_id=b"c", flags=0x02):
    body = b"\x00\x04MQTT\x04" + bytes([flags]) + struct.pack("!H", 60) + struct.pack("!H", len(client_id)) + client_id
    return bytes([0x10, len(body)]) + body


# A SUBSCRIBE as the first packet, a CONNECT with the reserved flag set, a
# PINGREQ in two fragments, and a 4-byte frame whose length is written in
# the 64-bit form: velk closes at the SUBSCRIBE, and the frame error comes
# while its close waits for the reading side.
CLOSE_THEN_FRAME_ERROR = [
    frame(2, SUBSCRIBE),
    frame(2, connect_packet(flags=0x03)),
    frame(2, PINGREQ[:1], fin=False), frame(0, PINGREQ[1:]),
    frame(2, b"abcd", long_length=True),
]
# A PUBLISH before CONNECT, which velk answers with its close; a message in
# two fragments; a SUBSCRIBE; an unfinished two-fragment message; and a new
# binary frame inside it, its 2-byte length in the 64-bit form.
CLOSE_THEN_UNFINISHED_MESSAGE = [
    frame(2, PUBLISH),
    frame(2, PINGREQ[:1], fin=False), frame(0, PINGREQ[1:]),
    frame(2, SUBSCRIBE),
    frame(2, PUBLISH[:3], fin=False), frame(0, PUBLISH[3:5], fin=False),
    frame(2, b"ab", long_length=True),
]


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def random_packet(rng):
    return rng.choice([
        connect_packet(b"c%d" % rng.randrange(100)), connect_packet(flags=rng.choice([0x01, 0x03, 0xFF])),
        SUBSCRIBE, PUBLISH, PINGREQ, DISCONNECT, bytes.fromhex("a20500010001") + b"a",
        bytes.fromhex("320700016100016869"), bytes(rng.getrandbits(8) for _ in range(rng.randrange(5))),
    ])


def random_frames(rng, well_formed):
    """A message in one to three fragments (a ping among them now and then),
    or, unless `well_formed`, one odd frame."""
    if well_formed or rng.random() < 0.6:
        data = random_packet(rng)
        parts = min(rng.randrange(1, 4), len(data)) if data else 1
        cuts = sorted(rng.sample(range(1, len(data)), parts - 1)) if parts > 1 else []
        pieces = [data[i:j] for i, j in zip([0] + cuts, cuts + [len(data)])]
        out = []
        for i, piece in enumerate(pieces):
            out.append(frame(2 if i == 0 else 0, piece, fin=i == len(pieces) - 1, rng=rng))
            if rng.random() < 0.15:
                out.append(frame(9, b"p", rng=rng))
        return out
    return [rng.choice([
        frame(2, b"abcd", long_length=True, rng=rng), frame(2, PINGREQ[:1], fin=False, rng=rng),
        frame(0, PINGREQ[1:], rng=rng), frame(8, struct.pack("!H", rng.choice([1000, 1002, 999, 5000])), rng=rng),
        frame(10, b"x", rng=rng), frame(1, b"\xff\xfe", rng=rng), frame(2, PINGREQ, mask=False, rng=rng),
        frame(2, PINGREQ, rsv=rng.randrange(1, 8), rng=rng), frame(rng.choice([3, 7, 11]), b"", rng=rng),
        frame(9, b"q" * 126, rng=rng),
    ])]


class WebSocketEndingsTest(unittest.TestCase):
    def start(self):
        # The CONNECT timeout is far longer than the test: every close here
        # is the frames'.
        server = Server("--mqtt-connect-timeout", "600").start()
        self.addCleanup(server.close)
        self.assertEqual(server.request("GET", "/velk-api/health")[0], 200)
        return server

    def assert_descriptors_back(self, server, baseline):
        deadline = time.monotonic() + 60
        while descriptors(server.proc.pid) > baseline:
            self.assertLess(time.monotonic(), deadline,
                            f"{descriptors(server.proc.pid)} descriptors open, {baseline} before the sockets")
            time.sleep(0.05)

    def assert_stops(self, server):
        signalled = time.monotonic()
        status = server.stop(timeout=STOP_DEADLINE)
        self.assertEqual(status, 0, f"no clean stop within {time.monotonic() - signalled:.1f} s of SIGINT:\n"
                         + server.output()[-3000:])

    def test_frames_after_close_or_frame_error(self):
        for name, frames in [("close, then a frame error", CLOSE_THEN_FRAME_ERROR),
                             ("close, then an unfinished message", CLOSE_THEN_UNFINISHED_MESSAGE)]:
            for connections in (1, 50):
                with self.subTest(name, connections=connections):
                    server = self.start()
                    baseline = descriptors(server.proc.pid)
                    sockets = [WebSocket(server.port, "/mqtt", timeout=30) for _ in range(connections)]
                    for ws in sockets:
                        ws.sock.sendall(b"".join(frames))
                    # Each gets velk's close, or its connection ends.
                    for ws in sockets:
                        ws.expect_closed()
                        ws.sock.close()
                    status, _, body = server.request("GET", "/velk-api/health")
                    self.assertEqual(status, 200, body)
                    self.assert_descriptors_back(server, baseline)
                    self.assert_stops(server)

    def test_seeded_frame_sequences_end_in_a_clean_stop(self):
        seed = int(os.environ.get("VELK_WS_SEED", "20261228"))
        rng = random.Random(seed)
        server = self.start()
        held = []
        self.addCleanup(lambda: [ws.sock.close() for ws in held])
        for round_ in range(240):
            for _ in range(rng.randrange(1, 5)):
                ws = WebSocket(server.port, "/mqtt", timeout=30)
                data = b"".join(f for _ in range(rng.randrange(1, 9))
                                for f in random_frames(rng, well_formed=round_ % 2 == 0))
                try:
                    if rng.random() < 0.5:
                        ws.sock.sendall(data)
                    else:
                        at = 0
                        while at < len(data):
                            n = rng.randrange(1, 20)
                            ws.sock.sendall(data[at:at + n])
                            at += n
                    ending = rng.randrange(4)
                    if ending == 0:
                        ws.sock.close()
                    elif ending == 1:
                        ws.sock.sendall(frame(8, struct.pack("!H", 1000), rng=rng))
                        ws.sock.close()
                    else:
                        # Left open, read or not, until the stop.
                        held.append(ws)
                except OSError:
                    ws.sock.close()
            if round_ % 40 == 39:
                status, _, body = server.request("GET", "/velk-api/health")
                self.assertEqual(status, 200, (seed, round_, body))
                self.assertIsNone(server.proc.poll(), (seed, round_))
        status, _, body = server.request("GET", "/velk-api/health")
        self.assertEqual(status, 200, body)
        self.assert_stops(server)


if __name__ == "__main__":
    unittest.main()
