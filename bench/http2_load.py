#!/usr/bin/env python3
"""HTTP/2 beside HTTP/1.1 on one server, in one run: h2load (Debian's
nghttp2-client) and wrk against the health route and SQS SendMessage, then
the memory of many idle HTTP/2 connections.

For each path: wrk with --connections keep-alive HTTP/1.1 connections, then
h2load with as many HTTP/2 connections carrying --streams streams each;
requests per second and p99 of each (h2load's from its per-request log), the
ratio HTTP/2 / HTTP/1.1, and HTTP/2 with one stream per connection beside,
and the load average at the start and the end. Then
--idle connections that sent the preface and their SETTINGS and stay open:
the server's resident memory before and after, per connection. Last, with
those still open, one more that asks for a 64 MiB object and stops reading:
the time from SIGTERM until the server has exited, and its exit status.

    python3 bench/http2_load.py --server build/src/server/velk-server --seconds 10
"""
import argparse
import os
import resource
import signal
import socket
import subprocess
import tempfile
import time
from local_server import free_port, status_kib

BODY = b'{"QueueUrl": "%s", "MessageBody": "%s"}'
AUTH = ("AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/sqs/aws4_request, "
        "SignedHeaders=host;x-amz-date, Signature=0")
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start(server, port, io_threads):
    env = dict(os.environ)
    tmp = tempfile.mkdtemp(prefix="velk-h2bench-")
    args = [server, "--port", str(port), "--ephemeral"]
    proc = subprocess.Popen(args, cwd=tmp, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=raise_fd_limit)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start")


def create_queue(port):
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", "/", body=b'{"QueueName": "bench-h2"}',
              headers={"Content-Type": "application/x-amz-json-1.0", "X-Amz-Target": "AmazonSQS.CreateQueue",
                       "Authorization": AUTH, "X-Amz-Date": "20260101T000000Z"})
    r = c.getresponse()
    data = r.read()
    assert r.status == 200, data
    import json
    return json.loads(data)["QueueUrl"]


def wrk(port, path, connections, seconds, threads, body=None):
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as script:
        if body is not None:
            script.write('wrk.method = "POST"\n')
            script.write("wrk.body = [[%s]]\n" % body.decode())
            script.write('wrk.headers["Content-Type"] = "application/x-amz-json-1.0"\n')
            script.write('wrk.headers["X-Amz-Target"] = "AmazonSQS.SendMessage"\n')
            script.write('wrk.headers["X-Amz-Date"] = "20260101T000000Z"\n')
            script.write('wrk.headers["Authorization"] = "%s"\n' % AUTH)
        script.write("done = function(summary, latency, requests)\n"
                     "  io.write(string.format('RESULT %f %f %d\\n', summary.requests / (summary.duration / 1e6),"
                     " latency:percentile(99) / 1000, summary.errors.status + summary.errors.connect +"
                     " summary.errors.read + summary.errors.write + summary.errors.timeout))\n"
                     "end\n")
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "-s", script.name,
                          f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True).stdout
    os.unlink(script.name)
    line = [l for l in out.splitlines() if l.startswith("RESULT")][0].split()
    return float(line[1]), float(line[2]), int(line[3])


def h2load(port, path, connections, streams, seconds, threads, body=None):
    log = tempfile.NamedTemporaryFile(suffix=".log", delete=False)
    log.close()
    args = ["h2load", "-t", str(threads), "-c", str(connections), "-m", str(streams), "-D", str(seconds),
            "--log-file", log.name]
    data = None
    if body is not None:
        data = tempfile.NamedTemporaryFile(suffix=".json", delete=False)
        data.write(body)
        data.close()
        args += ["-d", data.name, "-H", "content-type: application/x-amz-json-1.0",
                 "-H", "x-amz-target: AmazonSQS.SendMessage", "-H", "x-amz-date: 20260101T000000Z",
                 "-H", f"authorization: {AUTH}"]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True).stdout
    rps = None
    failed = 0
    for line in out.splitlines():
        if line.startswith("finished in"):
            rps = float(line.split(",")[1].split()[0])
        if line.startswith("requests:"):
            # "requests: N total, N started, N done, N succeeded, N failed, N errored, N timeout"
            fields = line.split(",")
            failed = int(fields[4].split()[0]) + int(fields[5].split()[0])
        if line.startswith("status codes:"):
            # "status codes: N 2xx, N 3xx, N 4xx, N 5xx": anything but 2xx is a failure here.
            failed += sum(int(f.split()[0]) for f in line.split(":", 1)[1].split(",")[1:])
    durations = []
    with open(log.name) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3:
                durations.append(int(parts[2]))
    os.unlink(log.name)
    if data:
        os.unlink(data.name)
    durations.sort()
    p99 = durations[int(len(durations) * 0.99)] / 1000 if durations else float("nan")
    return rps, p99, failed


def s3_object(port, size):
    import http.client
    auth = ("AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/s3/aws4_request, SignedHeaders=host, "
            "Signature=0")
    headers = {"Authorization": auth, "X-Amz-Date": "20260101T000000Z", "X-Amz-Content-Sha256": "UNSIGNED-PAYLOAD"}
    for path, body in (("/bench-h2", b""), ("/bench-h2/big", b"b" * size)):
        c = http.client.HTTPConnection("127.0.0.1", port)
        c.request("PUT", path, body=body, headers=headers)
        r = c.getresponse()
        r.read()
        assert r.status == 200, r.status
    return headers


def stalled_reader(port, headers):
    """An HTTP/2 connection that asks for the object with its windows wide
    open and reads nothing more once the answer's header has come."""
    try:
        import h2.connection
    except ImportError:
        import sys
        sys.path.append("/usr/lib/python3/dist-packages")
        import h2.connection
    import h2.config
    import h2.events
    sock = socket.create_connection(("127.0.0.1", port))
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.update_settings({4: 2 ** 31 - 1})
    conn.increment_flow_control_window(2 ** 31 - 1 - 65535)
    fields = [(":method", "GET"), (":scheme", "http"), (":authority", f"127.0.0.1:{port}"),
              (":path", "/bench-h2/big")] + [(k.lower(), v) for k, v in headers.items()]
    conn.send_headers(1, fields, end_stream=True)
    sock.sendall(conn.data_to_send())
    while True:
        events = conn.receive_data(sock.recv(65536))
        sock.sendall(conn.data_to_send())
        if any(isinstance(e, h2.events.ResponseReceived) for e in events):
            return sock


def idle_connections(port, pid, count):
    before = rss_kib(pid)
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(PREFACE + SETTINGS)
        socks.append(s)
    # Each has had the server's SETTINGS: its session exists.
    for s in socks:
        got = b""
        while len(got) < 9:
            got += s.recv(4096)
        s.sendall(SETTINGS_ACK)
    time.sleep(1)
    after = rss_kib(pid)
    return before, after, socks


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                   "src", "server", "velk-server"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--streams", type=int, default=10)
    ap.add_argument("--threads", type=int, default=4, help="threads of wrk and of h2load each")
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--io-threads", type=int, default=0)
    a = ap.parse_args()
    raise_fd_limit()
    port = free_port()
    proc = start(a.server, port, a.io_threads)
    try:
        load_start = os.getloadavg()
        url = create_queue(port)
        body = BODY % (url.encode(), b"x" * 100)
        print(f"load average at start: {load_start[0]:.2f} {load_start[1]:.2f} {load_start[2]:.2f}")
        print(f"{'path':<10} {'HTTP/1.1 req/s':>15} {'p99 ms':>7} "
              f"{'HTTP/2 x' + str(a.streams) + ' req/s':>17} {'p99 ms':>7} {'ratio':>6} "
              f"{'HTTP/2 x1 req/s':>16} {'p99 ms':>7}")
        for name, path, b in (("health", "/velk-api/health", None), ("sqs-send", "/", body)):
            r1, p1, e1 = wrk(port, path, a.connections, a.seconds, a.threads, b)
            r2, p2, e2 = h2load(port, path, a.connections, a.streams, a.seconds, a.threads, b)
            r3, p3, e3 = h2load(port, path, a.connections, 1, a.seconds, a.threads, b)
            note = f"  errors h1={e1} h2={e2}+{e3}" if e1 or e2 or e3 else ""
            print(f"{name:<10} {r1:>15.0f} {p1:>7.2f} {r2:>17.0f} {p2:>7.2f} {r2 / r1:>6.2f} "
                  f"{r3:>16.0f} {p3:>7.2f}{note}")
        before, after, idle = idle_connections(port, proc.pid, a.idle)
        print(f"{a.idle} idle HTTP/2 connections: RSS {before} KiB -> {after} KiB, "
              f"{(after - before) / a.idle:.1f} KiB each")
        stalled = stalled_reader(port, s3_object(port, 64 * 1024 * 1024))
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(60)
        print(f"SIGTERM beside them and a client that stopped reading: exit {status} "
              f"after {time.monotonic() - started:.2f} s")
        stalled.close()
        for s in idle:
            s.close()
        load_end = os.getloadavg()
        print(f"load average at end: {load_end[0]:.2f} {load_end[1]:.2f} {load_end[2]:.2f}")
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait(30)


if __name__ == "__main__":
    main()
