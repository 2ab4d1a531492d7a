#!/usr/bin/env python3
"""What hostile HTTP/2 header blocks cost the server, and what they leave
the other clients.

A bomb block: a HEADERS frame and 8 CONTINUATIONs (147 KB) that name one
4,000-byte HPACK table entry about 147,000 times (588 MB of header list).

1. CPU per bomb block: one connection sends --blocks bomb blocks one after
   the other, each once the last is answered; the server's process CPU
   (utime + stime from /proc/PID/stat) before and after, divided by the
   blocks.
2. 70,000 bytes of plain headers (one field, no Huffman): whether the
   stream alone is refused (431) and the connection answers on.
3. Health under bombs: --bombers connections send bomb blocks as fast as
   they are answered for --seconds, while one HTTP/1.1 keep-alive client on
   a connection of its own asks for /velk-api/health in a loop: its p50,
   p99 and worst latency, the health requests that failed (a 5 s timeout),
   the bomb blocks answered, and the server's CPU over the run.

    python3 bench/http2_headers.py --server build/src/server/velk-server
    python3 bench/http2_headers.py --server OLD_BUILD/src/server/velk-server --blocks 5
"""
import argparse
import http.client
import os
import socket
import sys
import tempfile
import threading
import time

from local_server import start_ephemeral

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from h2frames import (PREFACE, TABLE_ENTRY, bomb_block, frame, header_block_frames,  # noqa: E402
                      health_block, plain_field)

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Conn:
    """A raw HTTP/2 connection: frames out as given, frames in by kind."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(PREFACE + frame(0x4, 0, 0))
        self.pending = b""
        self.goaway = None

    def answer(self, sid):
        """Reads until `sid` gets a response header or a reset: "reset",
        the response's status frame seen ("answered"), or "closed"."""
        while True:
            while len(self.pending) >= 9 and len(self.pending) >= 9 + int.from_bytes(self.pending[:3], "big"):
                n = int.from_bytes(self.pending[:3], "big")
                kind, flags, fsid = self.pending[3], self.pending[4], int.from_bytes(self.pending[5:9], "big")
                payload, self.pending = self.pending[9:9 + n], self.pending[9 + n:]
                if kind == 0x4 and not flags & 0x1:
                    self.sock.sendall(frame(0x4, 0x1, 0))
                elif kind == 0x0 and payload:
                    self.sock.sendall(frame(0x8, 0, 0, len(payload).to_bytes(4, "big")))
                elif kind == 0x7:
                    self.goaway = int.from_bytes(payload[4:8], "big")
                if fsid == sid and kind == 0x3:
                    return "reset"
                if fsid == sid and kind == 0x1:
                    return "answered"
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                return "closed"
            self.pending += data


class Bomber:
    def __init__(self, port):
        self.conn = Conn(port)
        self.conn.sock.sendall(frame(0x1, 0x5, 1, health_block(port) + TABLE_ENTRY))
        if self.conn.answer(1) != "answered":
            raise SystemExit("the table entry was not taken")
        self.block = bomb_block(port)
        self.sid = 1

    def one(self):
        self.sid += 2
        self.conn.sock.sendall(header_block_frames(self.sid, self.block))
        return self.conn.answer(self.sid)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                      "src", "server", "velk-server"))
    ap.add_argument("--blocks", type=int, default=50)
    ap.add_argument("--bombers", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=10)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="velk-h2headers-") as tmp:
        proc, port = start_ephemeral(a.server, tmp, dict(os.environ))
        threading.Thread(target=lambda: [None for _ in iter(proc.stdout.readline, b"")], daemon=True).start()
        try:
            load = os.getloadavg()
            print(f"load average at start: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")

            b = Bomber(port)
            outcomes = {}
            start, t0 = cpu_seconds(proc.pid), time.monotonic()
            for _ in range(a.blocks):
                r = b.one()
                outcomes[r] = outcomes.get(r, 0) + 1
                if r == "closed":
                    break
            cpu = cpu_seconds(proc.pid) - start
            n = sum(outcomes.values())
            print(f"bomb blocks on one connection: {n} in {time.monotonic() - t0:.1f} s, {outcomes}, "
                  f"server CPU {cpu * 1000 / n:.1f} ms per block")

            c = Conn(port)
            c.sock.sendall(header_block_frames(1, health_block(port) + plain_field(b"x-big", b"b" * 70000)))
            first = c.answer(1)
            c.sock.sendall(frame(0x1, 0x5, 3, health_block(port)))
            after = c.answer(3) if first != "closed" else "closed"
            print(f"70,000 bytes of plain headers: stream {first}, next stream on the connection {after}, "
                  f"GOAWAY {c.goaway}")

            stop = threading.Event()
            answered = [0] * a.bombers
            bombers = [Bomber(port) for _ in range(a.bombers)]

            def bomb(i):
                while not stop.is_set():
                    if bombers[i].one() == "closed":
                        return
                    answered[i] += 1

            threads = [threading.Thread(target=bomb, args=(i,), daemon=True) for i in range(a.bombers)]
            latencies, failures = [], 0
            health = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            start, t0 = cpu_seconds(proc.pid), time.monotonic()
            for t in threads:
                t.start()
            while time.monotonic() - t0 < a.seconds:
                s = time.monotonic()
                try:
                    health.request("GET", "/velk-api/health")
                    r = health.getresponse()
                    r.read()
                    if r.status != 200:
                        raise RuntimeError(r.status)
                    latencies.append((time.monotonic() - s) * 1000)
                except (OSError, RuntimeError, http.client.HTTPException):
                    failures += 1
                    health.close()
                    health = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                time.sleep(0.01)
            elapsed = time.monotonic() - t0
            cpu = cpu_seconds(proc.pid) - start
            stop.set()
            for bm in bombers:
                bm.conn.sock.close()
            print(f"health beside {a.bombers} bomb connections for {elapsed:.1f} s: {len(latencies)} answered, "
                  f"{failures} failed, p50 {percentile(latencies, 0.5):.1f} ms, p99 {percentile(latencies, 0.99):.1f} "
                  f"ms, worst {max(latencies, default=float('nan')):.1f} ms; {sum(answered)} bomb blocks answered; "
                  f"server CPU {cpu / elapsed:.2f} s per second")
            load = os.getloadavg()
            print(f"load average at end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
