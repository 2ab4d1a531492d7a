#!/usr/bin/env python3
"""Server memory under WebSocket clients that write and never read, and
after they are gone.

Starts an ephemeral server (and, with --baseline, another binary's at the
same moment, one after the other), then opens --clients sockets of each
kind at once: topic sockets writing 2,000,000 messages "x", MQTT clients
writing PINGREQ in 1 MiB messages (up to 48 MiB) and API stage sockets
whose route answers 200 KB per message (8,000 messages). Each client sets a
4 KiB receive buffer, never reads, and writes until it has written all or
its socket stays unwritable for 2 s. Prints, for each binary, VmRSS before,
its peak while the clients write (VmHWM), and VmRSS once every client has
closed and the server's memory has settled; with --baseline, the ratios.

    python3 bench/websocket_flood_memory.py [--server build/src/server/velk-server] [--baseline OTHER] [--clients 8]
"""
import argparse
import base64
import json
import os
import selectors
import socket
import struct
import tempfile
import threading
import time
import urllib.request

from local_server import start_ephemeral, status_kib

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")
AUTH = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/apigateway/aws4_request, "
        "SignedHeaders=host, Signature=x")
MIB = 1024 * 1024
SETUP = 'velk.lambda.function_("big", {handler = function(event) return string.rep("y", 200000) end})\n'
CONNECT = bytes.fromhex("101000044d5154540402003c0000")


def frame(op, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | op, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | op, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | op, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


def call(port, method, path, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(), method=method,
                                 headers={"Authorization": AUTH, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")


def open_socket(port, path, protocol=None):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    extra = f"Sec-WebSocket-Protocol: {protocol}\r\n" if protocol else ""
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n{extra}\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(1)
    assert data.startswith(b"HTTP/1.1 101 "), data
    return s


def unread(sock):
    """Bytes on the connection of `sock` that the server has not read yet:
    what the client's kernel has not sent and what the server's has not
    handed to it, from the kernel's table of TCP sockets."""
    here, there = sock.getsockname()[1], sock.getpeername()[1]
    held = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote = int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16)
                tx, rx = (int(x, 16) for x in fields[4].split(":"))
                if (local, remote) == (here, there):
                    held += tx
                elif (local, remote) == (there, here):
                    held += rx
    return held


def flood(sock, chunks):
    """Writes `chunks` without reading until the server has read them all or
    has read nothing for 2 s."""
    sock.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_WRITE)
    sent, last, since = 0, -1, time.monotonic()
    chunks = iter(chunks)
    view = memoryview(b"")
    try:
        while True:
            if not view:
                chunk = next(chunks, None)
                view = memoryview(chunk) if chunk is not None else view
            if view:
                try:
                    n = sock.send(view)
                    view = view[n:]
                    sent += n
                    continue
                except BlockingIOError:
                    pass
                except OSError:
                    return
            read = sent - unread(sock)
            if not view and read == sent:
                return
            if read != last:
                last, since = read, time.monotonic()
            elif time.monotonic() - since >= 2:
                return
            sel.select(timeout=0.05)
    finally:
        sel.close()


def repeated(message, count, per_chunk=1000):
    for _ in range(count // per_chunk):
        yield message * per_chunk


def settle(pid):
    last = status_kib(pid, "VmRSS")
    for _ in range(100):
        time.sleep(0.1)
        now = status_kib(pid, "VmRSS")
        if now == last:
            return now
        last = now
    return last


def measure(binary, clients, kinds):
    with tempfile.TemporaryDirectory(prefix="velk-flood-") as d:
        setup = os.path.join(d, "setup.lua")
        with open(setup, "w") as f:
            f.write(SETUP)
        env = dict(os.environ)
        proc, port = start_ephemeral(binary, d, env, ["--setup", setup])
        threading.Thread(target=lambda: [None for _ in iter(proc.stdout.readline, b"")], daemon=True).start()
        try:
            api_id = call(port, "POST", "/v2/apis", {"name": "flood", "protocolType": "WEBSOCKET",
                                                     "routeSelectionExpression": "$request.body.action"})["apiId"]
            integration = call(port, "POST", f"/v2/apis/{api_id}/integrations", {
                "integrationType": "AWS_PROXY",
                "integrationUri": "arn:aws:apigateway:us-east-1:lambda:path/2015-03-31/functions/"
                                  "arn:aws:lambda:us-east-1:123456789012:function:big/invocations"})["integrationId"]
            route = call(port, "POST", f"/v2/apis/{api_id}/routes",
                         {"routeKey": "big", "target": "integrations/" + integration})["routeId"]
            call(port, "POST", f"/v2/apis/{api_id}/routes/{route}/routeresponses", {"routeResponseKey": "$default"})
            call(port, "POST", f"/v2/apis/{api_id}/stages", {"stageName": "dev", "autoDeploy": True})
            before = settle(proc.pid)
            with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
                f.write("5")
            socks = []

            def one(kind):
                if kind == "topic":
                    s = open_socket(port, "/velk-api/ws")
                    socks.append(s)
                    flood(s, repeated(frame(1, b"x"), 2000000))
                elif kind == "mqtt":
                    s = open_socket(port, "/mqtt", "mqtt")
                    socks.append(s)
                    s.sendall(frame(2, CONNECT))
                    ping = frame(2, b"\xc0\x00" * (MIB // 2))
                    flood(s, (ping for _ in range(48)))
                else:
                    s = open_socket(port, f"/{api_id}/dev")
                    socks.append(s)
                    flood(s, repeated(frame(1, b'{"action":"big"}'), 8000))

            threads = [threading.Thread(target=one, args=(k,)) for k in kinds for _ in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            peak = status_kib(proc.pid, "VmHWM")
            for s in socks:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/velk-api/health", timeout=30):
                pass
            after = settle(proc.pid)
            return before, peak, after
        finally:
            proc.terminate()
            proc.wait(timeout=60)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--server", default=DEFAULT_SERVER)
    p.add_argument("--baseline", help="another velk-server to measure the same way, for ratios")
    p.add_argument("--clients", type=int, default=8, help="clients of each kind")
    p.add_argument("--kinds", default="topic,mqtt,stage", help="the kinds of client, comma-separated")
    args = p.parse_args()
    results = {}
    for name, binary in (("server", args.server), ("baseline", args.baseline)):
        if not binary:
            continue
        kinds = args.kinds.split(",")
        before, peak, after = measure(binary, args.clients, kinds)
        results[name] = (before, peak, after)
        print(f"{name} ({binary}): VmRSS {before / 1024:.1f} MiB before, peak {peak / 1024:.1f} MiB while "
              f"{len(kinds) * args.clients} clients wrote, {after / 1024:.1f} MiB once they had gone")
    if len(results) == 2:
        (b0, p0, a0), (b1, p1, a1) = results["server"], results["baseline"]
        print(f"growth at peak: {(p0 - b0) / max(1, p1 - b1):.3f} of the baseline's; "
              f"left after: {(a0 - b0) / max(1, a1 - b1):.3f} of the baseline's")


if __name__ == "__main__":
    main()
