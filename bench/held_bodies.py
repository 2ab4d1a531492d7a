#!/usr/bin/env python3
"""Peak memory of a server whose clients hold request bodies open: --connections
HTTP/2 connections each open --streams S3 PUT streams of --size MiB and send all
but the last byte of each, as far as the server opens the windows. Meanwhile a
separate process calls health and SQS SendMessage on connections of its own,
every 50 ms. Each server runs alone; figures side by side:

- peak resident memory (VmHWM) and the body bytes the clients could send
  (over HTTP/1.1 these include what waits unread in the kernel's buffers);
- the slowest and p99 health and SendMessage answers during the run.

The load stops once no connection could send for --quiet seconds (the server
holds the rest back), or at --seconds, or once the server's memory passes
--rss-cap MiB (a server that takes everything). With --http1 N, N HTTP/1.1
connections hold one such body each besides. With --complete, every body is
then sent whole and the answers 200 are counted (the probes go on meanwhile).

    python3 bench/held_bodies.py --server build/src/server/velk-server \\
        --baseline OLD_BUILD/src/server/velk-server
"""
import argparse
import multiprocessing
import os
import select
import socket
import sys
import tempfile
import time
import urllib.request

from local_server import start_server, status_kib

sys.path.append("/usr/lib/python3/dist-packages")
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402

MiB = 1024 * 1024
AUTH = ("AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/s3/aws4_request, SignedHeaders=host, "
        "Signature=0")
SQS_AUTH = ("AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/sqs/aws4_request, "
            "SignedHeaders=host;x-amz-date, Signature=0")


def call(port, path, body=None, headers=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, headers=headers or {},
                                 method="POST" if body is not None else "GET")
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status, r.read()


def sqs_call(port, target, body):
    return call(port, "/", body, {"Content-Type": "application/x-amz-json-1.0", "X-Amz-Target": target,
                                  "Authorization": SQS_AUTH, "X-Amz-Date": "20260101T000000Z"})


def probe(port, stop, out):
    """Health and SendMessage, each on a new connection, until `stop`."""
    _, body = sqs_call(port, "AmazonSQS.CreateQueue", b'{"QueueName": "probe"}')
    url = body.split(b'"QueueUrl":"')[1].split(b'"')[0].decode()
    health, send, failed = [], [], 0
    while not stop.is_set():
        for what, fn in ((health, lambda: call(port, "/velk-api/health")),
                         (send, lambda: sqs_call(port, "AmazonSQS.SendMessage",
                                                 b'{"QueueUrl": "%s", "MessageBody": "x"}' % url.encode()))):
            t = time.monotonic()
            try:
                status, _ = fn()
                if status != 200:
                    failed += 1
            except OSError:
                failed += 1
            what.append(time.monotonic() - t)
        stop.wait(0.05)
    out.put((health, send, failed))


def recv_some(holder):
    """What the holder's non-blocking socket has; None when nothing yet or at
    its end (the holder then closed)."""
    try:
        data = holder.sock.recv(1 << 20)
    except BlockingIOError:
        return None
    except OSError:
        data = b""
    if not data:
        holder.closed = True
        return None
    return data


class Holder:
    def __init__(self, port, streams, size):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.out = bytearray(self.conn.data_to_send())
        self.sent = {}
        self.size = size
        self.closed = False
        self.whole = False
        self.status = {}
        self.ended = set()
        for i in range(streams):
            sid = self.conn.get_next_available_stream_id()
            self.conn.send_headers(sid, [(":method", "PUT"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"),
                                         (":path", f"/held/c{port}-{id(self)}-{i}"), ("authorization", AUTH),
                                         ("x-amz-date", "20260101T000000Z"),
                                         ("x-amz-content-sha256", "UNSIGNED-PAYLOAD"),
                                         ("content-length", str(size))])
            self.sent[sid] = 0
        self.out += self.conn.data_to_send()

    def read(self):
        data = recv_some(self)
        if data is None:
            return
        try:
            events = self.conn.receive_data(data)
        except h2.exceptions.ProtocolError:
            self.closed = True
            events = []
        for e in events:
            if isinstance(e, h2.events.ResponseReceived):
                self.status[e.stream_id] = dict(e.headers).get(b":status")
            elif isinstance(e, h2.events.StreamEnded):
                self.ended.add(e.stream_id)
            elif isinstance(e, h2.events.StreamReset):
                self.ended.add(e.stream_id)
            elif isinstance(e, h2.events.DataReceived):
                self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        self.out += self.conn.data_to_send()

    def fill(self, chunk, budget):
        """Queues body bytes the windows allow, at most `budget`; the bytes queued."""
        queued = 0
        upto = self.size if self.whole else self.size - 1
        for sid in self.sent:
            while queued < budget and self.sent[sid] < upto:
                try:
                    n = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size,
                            upto - self.sent[sid], len(chunk))
                except (h2.exceptions.StreamClosedError, KeyError):
                    break
                if n <= 0:
                    break
                try:
                    self.conn.send_data(sid, chunk[:n], end_stream=self.sent[sid] + n == self.size)
                except h2.exceptions.StreamClosedError:
                    # Answered (and reset) before its body was whole: busy.
                    break
                self.sent[sid] += n
                queued += n
        self.out += self.conn.data_to_send()
        return queued

    def write(self):
        if not self.out:
            return 0
        try:
            n = self.sock.send(self.out)
        except BlockingIOError:
            return 0
        except OSError:
            self.closed = True
            return 0
        del self.out[:n]
        return n


class Http1Holder:
    """One HTTP/1.1 PUT of `size` bytes that sends all but the last byte."""

    def __init__(self, port, size, n):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        head = (f"PUT /held/h1-{n} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: {size}\r\n"
                f"Authorization: {AUTH}\r\nX-Amz-Date: 20260101T000000Z\r\n"
                "X-Amz-Content-Sha256: UNSIGNED-PAYLOAD\r\n\r\n").encode()
        self.head = len(head)
        self.out = memoryview(head + b"b" * (size - 1))
        self.done = 0
        self.closed = False
        self.sent = {0: 0}
        self.whole = False
        self.answer = b""
        self.status = {}
        self.ended = set()

    def read(self):
        data = recv_some(self)
        if data is None:
            if self.closed:
                self.ended.add(0)
            return
        self.answer += data
        if b"\r\n\r\n" in self.answer:
            self.status[0] = self.answer.split(b" ", 2)[1]
            self.ended.add(0)

    def fill(self, chunk, budget):
        return 0

    def write(self):
        if self.whole and self.done == len(self.out):
            self.out = memoryview(bytes(self.out) + b"b")
        if self.done >= len(self.out):
            return 0
        try:
            n = self.sock.send(self.out[self.done:self.done + (1 << 20)])
        except BlockingIOError:
            return 0
        except OSError:
            self.closed = True
            return 0
        self.done += n
        self.sent[0] = max(0, self.done - self.head)
        return n


def quantile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))] if xs else float("nan")


def run(server, args):
    tmp = tempfile.mkdtemp(prefix="velk-held-")
    proc, port = start_server(server, tmp, dict(os.environ), drain=True)
    try:
        req = urllib.request.Request(f"http://127.0.0.1:{port}/held", method="PUT",
                                     headers={"Authorization": AUTH, "X-Amz-Date": "20260101T000000Z",
                                              "X-Amz-Content-Sha256": "UNSIGNED-PAYLOAD"})
        urllib.request.urlopen(req, timeout=30).read()
        stop = multiprocessing.Event()
        out = multiprocessing.Queue()
        prober = multiprocessing.Process(target=probe, args=(port, stop, out))
        prober.start()
        chunk = b"b" * (64 * 1024)
        holders = [Holder(port, args.streams, args.size * MiB) for _ in range(args.connections)]
        holders += [Http1Holder(port, args.size * MiB, n) for n in range(args.http1)]
        start = time.monotonic()
        last_move = start
        reason = "time"
        while time.monotonic() - start < args.seconds:
            live = [h for h in holders if not h.closed]
            if not live:
                reason = "all connections closed"
                break
            readable, _, _ = select.select([h.sock for h in live], [], [], 0.05)
            moved = 0
            for h in live:
                if h.sock in readable:
                    h.read()
                moved += h.fill(chunk, 4 * MiB)
                moved += h.write()
            now = time.monotonic()
            if moved:
                last_move = now
            elif now - last_move >= args.quiet:
                reason = "the server held the rest back"
                break
            if status_kib(proc.pid, "VmRSS") > args.rss_cap * 1024:
                reason = "memory cap reached"
                break
        elapsed = time.monotonic() - start
        sent = sum(sum(h.sent.values()) for h in holders)
        hwm = status_kib(proc.pid, "VmHWM")
        stored = busy = None
        if args.complete:
            # The bodies are sent whole: each is to be answered 200.
            for h in holders:
                h.whole = True
            deadline = time.monotonic() + args.seconds * 10
            while time.monotonic() < deadline:
                live = [h for h in holders if not h.closed and len(h.ended) < len(h.sent)]
                if not live:
                    break
                readable, _, _ = select.select([h.sock for h in live], [], [], 0.05)
                for h in live:
                    if h.sock in readable:
                        h.read()
                    h.fill(chunk, 4 * MiB)
                    h.write()
            stored = sum(1 for h in holders for v in h.status.values() if v in (b"200", "200"))
            busy = sum(1 for h in holders for v in h.status.values() if v in (b"503", "503"))
            hwm = status_kib(proc.pid, "VmHWM")
        stop.set()
        health, send, failed = out.get(timeout=60)
        prober.join()
        for h in holders:
            h.sock.close()
        return dict(hwm_mib=hwm / 1024, sent_mib=sent / MiB, seconds=elapsed, reason=reason, stored=stored,
                    busy=busy,
                    bodies=sum(len(h.sent) for h in holders),
                    health_max=max(health) * 1000, health_p99=quantile(health, 0.99) * 1000,
                    send_max=max(send) * 1000, send_p99=quantile(send, 0.99) * 1000, failed=failed,
                    probes=len(health))
    finally:
        proc.kill()
        proc.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--server", required=True)
    p.add_argument("--baseline")
    p.add_argument("--connections", type=int, default=50)
    p.add_argument("--streams", type=int, default=100)
    p.add_argument("--size", type=int, default=7, help="MiB per body")
    p.add_argument("--http1", type=int, default=0, help="HTTP/1.1 connections holding one body each, besides")
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--quiet", type=float, default=3)
    p.add_argument("--rss-cap", type=int, default=3072)
    p.add_argument("--complete", action="store_true", help="then send every body whole and count the 200s")
    args = p.parse_args()
    print(f"load: {args.connections} connections x {args.streams} streams and {args.http1} HTTP/1.1 connections "
          f"x {args.size} MiB, all but the last byte; "
          f"loadavg {os.getloadavg()[0]:.1f}")
    for name, server in (("server", args.server), ("baseline", args.baseline)):
        if not server:
            continue
        r = run(server, args)
        print(f"{name:9s} VmHWM {r['hwm_mib']:7.0f} MiB  bodies sent {r['sent_mib']:7.0f} MiB in {r['seconds']:5.1f} s "
              f"({r['reason']})  health max {r['health_max']:6.1f} ms p99 {r['health_p99']:6.1f}  "
              f"SendMessage max {r['send_max']:6.1f} ms p99 {r['send_p99']:6.1f}  "
              f"failed {r['failed']} of {2 * r['probes']}")
        if r["stored"] is not None:
            print(f"{'':9s} then sent whole: {r['stored']} of {r['bodies']} bodies answered 200, {r['busy']} 503; "
                  f"VmHWM {r['hwm_mib']:.0f} MiB")
    print(f"loadavg at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
