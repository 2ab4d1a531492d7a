#!/usr/bin/env python3
"""Calls one at a time over one HTTP/2 session beside the same calls over
one HTTP/1.1 keep-alive connection: what an answer that leaves in more than
one write costs when the client delays its acknowledgements (Nagle's
algorithm against a delayed ACK: about 40 ms a call).

For each server given (all started at once, ephemeral, so that they meet the
same load), in --rounds rounds that take the servers in turn: --calls
iterations of SQS SendMessage (a write), SQS ReceiveMessage (a receive),
SQS DeleteMessage of what it received, DynamoDB PutItem, GetItem (a read)
and DeleteItem (a delete), each call --gap ms after the last answer, once
over HTTP/1.1, once over HTTP/2 with prior knowledge (the h2 library,
Debian's python3-h2) and once more over HTTP/2 with bodies of undeclared
length. It prints per server and call the p50 and p99 of each, the ratios
of the HTTP/2 p50s to the HTTP/1.1 one, and the load average at the start
and the end. The client's sockets send at once (TCP_NODELAY), so that what
waits is the server's.

    python3 bench/http2_one_at_a_time.py --server /work/main/build/src/server/velk-server \\
        --server build/src/server/velk-server --calls 100 --rounds 2
"""
import argparse
import http.client
import json
import os
import socket
import statistics
import sys
import tempfile
import time

from local_server import start_logged

try:
    import h2  # noqa: F401
except ImportError:
    # Debian's python3-h2 is installed for the system's interpreter.
    sys.path.append("/usr/lib/python3/dist-packages")
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402

TARGETS = {"sqs": "AmazonSQS", "dynamodb": "DynamoDB_20120810"}
# (label, service, operation); the order is that of one iteration.
CALLS = [
    ("SQS SendMessage", "sqs", "SendMessage"),
    ("SQS ReceiveMessage", "sqs", "ReceiveMessage"),
    ("SQS DeleteMessage", "sqs", "DeleteMessage"),
    ("DynamoDB PutItem", "dynamodb", "PutItem"),
    ("DynamoDB GetItem", "dynamodb", "GetItem"),
    ("DynamoDB DeleteItem", "dynamodb", "DeleteItem"),
]


def headers(service, operation, body, sized=True):
    # The service is named by the credential scope; the signature is not checked.
    fields = {"content-type": "application/x-amz-json-1.0", "x-amz-target": f"{TARGETS[service]}.{operation}",
            "authorization": f"AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/{service}/aws4_request, "
                             "SignedHeaders=host;x-amz-date, Signature=0",
            "x-amz-date": "20260101T000000Z"}
    if sized:
        fields["content-length"] = str(len(body))
    return fields


def no_delay(sock):
    # As curl and the SDKs' clients do: with Nagle's algorithm on the client's
    # side, a request written after the client's own WINDOW_UPDATE would wait
    # for the server's delayed ACK, and the figure would be the client's.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class Http1:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.conn.connect()
        no_delay(self.conn.sock)

    def call(self, service, operation, body):
        data = json.dumps(body).encode()
        self.conn.request("POST", "/", body=data, headers=headers(service, operation, data))
        r = self.conn.getresponse()
        out = r.read()
        return r.status, out

    def close(self):
        self.conn.close()


class Http2:
    def __init__(self, port, sized=True):
        self.port, self.sized = port, sized
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        no_delay(self.sock)
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.h2.initiate_connection()
        self.sock.sendall(self.h2.data_to_send())

    def call(self, service, operation, body):
        data = json.dumps(body).encode()
        sid = self.h2.get_next_available_stream_id()
        fields = [(":method", "POST"), (":scheme", "http"), (":authority", f"127.0.0.1:{self.port}"), (":path", "/")]
        self.h2.send_headers(sid, fields + list(headers(service, operation, data, self.sized).items()))
        self.h2.send_data(sid, data, end_stream=True)
        self.sock.sendall(self.h2.data_to_send())
        status, out, ended = None, b"", False
        while not ended:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the server closed the HTTP/2 connection")
            for e in self.h2.receive_data(chunk):
                if isinstance(e, h2.events.ResponseReceived):
                    status = int(dict(e.headers)[b":status"])
                elif isinstance(e, h2.events.DataReceived):
                    out += e.data
                    self.h2.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                elif isinstance(e, h2.events.StreamEnded) and e.stream_id == sid:
                    ended = True
                elif isinstance(e, h2.events.StreamReset) and e.stream_id == sid:
                    raise RuntimeError(f"stream reset: {e.error_code}")
            pending = self.h2.data_to_send()
            if pending:
                self.sock.sendall(pending)
        return status, out

    def close(self):
        self.sock.close()


# Each call's body over HTTP/1.1 and HTTP/2 with its length declared, and
# over HTTP/2 without one (a client that streams its body: Node's http2
# with a body written as a stream, `curl --http2-prior-knowledge
# --data-binary @-`), whose stream has its window opened by a WINDOW_UPDATE
# before the answer.
PROTOCOLS = [
    ("HTTP/1.1", Http1),
    ("HTTP/2", Http2),
    ("HTTP/2 unsized", lambda port: Http2(port, sized=False)),
]


def setup(port):
    c = Http1(port)
    status, out = c.call("sqs", "CreateQueue", {"QueueName": "one-at-a-time"})
    assert status == 200, out
    queue = json.loads(out)["QueueUrl"]
    status, out = c.call("dynamodb", "CreateTable", {
        "TableName": "one-at-a-time", "BillingMode": "PAY_PER_REQUEST",
        "AttributeDefinitions": [{"AttributeName": "k", "AttributeType": "S"}],
        "KeySchema": [{"AttributeName": "k", "KeyType": "HASH"}]})
    assert status == 200, out
    c.close()
    return queue


def run_calls(client, queue, calls, gap, times):
    """`calls` iterations on `client`, each call `gap` seconds after the last
    answer; the seconds each took go to times[label]."""
    item = {"k": {"S": "key"}, "v": {"S": "x" * 100}}
    for _ in range(calls):
        receipt = None
        for label, service, operation in CALLS:
            if operation == "SendMessage":
                body = {"QueueUrl": queue, "MessageBody": "m" * 100}
            elif operation == "ReceiveMessage":
                body = {"QueueUrl": queue, "MaxNumberOfMessages": 1}
            elif operation == "DeleteMessage":
                if receipt is None:
                    continue
                body = {"QueueUrl": queue, "ReceiptHandle": receipt}
            elif operation == "PutItem":
                body = {"TableName": "one-at-a-time", "Item": item}
            else:
                body = {"TableName": "one-at-a-time", "Key": {"k": item["k"]}}
            time.sleep(gap)
            start = time.perf_counter()
            status, out = client.call(service, operation, body)
            took = time.perf_counter() - start
            if status != 200:
                raise RuntimeError(f"{label}: {status} {out[:200]!r}")
            times.setdefault(label, []).append(took)
            if operation == "ReceiveMessage":
                messages = json.loads(out).get("Messages") or []
                receipt = messages[0]["ReceiptHandle"] if messages else None


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", action="append", help="a velk-server binary (again for another, side by side)")
    ap.add_argument("--calls", type=int, default=100, help="iterations of the calls per protocol and round")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--gap", type=float, default=10, help="ms between an answer and the next call")
    args = ap.parse_args()
    servers = args.server or [os.path.join(os.path.dirname(__file__), "..", "build", "src", "server", "velk-server")]
    load_start = os.getloadavg()
    running = []
    for path in servers:
        proc, port = start_logged(path, tempfile.mkdtemp(prefix="velk-one-at-a-time-"), dict(os.environ))
        running.append((path, proc, port, setup(port)))
    results = {path: {name: {} for name, _ in PROTOCOLS} for path in servers}
    try:
        for _ in range(args.rounds):
            for path, proc, port, queue in running:
                for name, make in PROTOCOLS:
                    client = make(port)
                    run_calls(client, queue, args.calls, args.gap / 1000, results[path][name])
                    client.close()
    finally:
        for _, proc, _, _ in running:
            proc.terminate()
            proc.wait()
    load_end = os.getloadavg()
    print(f"calls one at a time, {args.gap:g} ms apart, {args.calls} x {args.rounds} of each per protocol")
    for path in servers:
        print(f"\n{path}")
        print(f"  {'call':20} " + " ".join(f"{name + ' p50 / p99':>27}" for name, _ in PROTOCOLS) +
              "  p50 ratios to HTTP/1.1")
        for label, _, _ in CALLS:
            taken = [results[path][name].get(label) for name, _ in PROTOCOLS]
            if not all(taken):
                continue
            p50s = [statistics.median(t) * 1000 for t in taken]
            cells = [f"{p50:.2f} / {percentile(t, 99) * 1000:.2f} ms" for p50, t in zip(p50s, taken)]
            ratios = " ".join(f"{p50 / p50s[0]:6.2f}" for p50 in p50s[1:])
            print(f"  {label:20} " + " ".join(f"{c:>27}" for c in cells) + f"  {ratios}")
    print(f"\nload average: start {load_start[0]:.2f}, end {load_end[0]:.2f}")


if __name__ == "__main__":
    main()
