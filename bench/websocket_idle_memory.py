#!/usr/bin/env python3
"""Server memory per silent WebSocket.

Starts an ephemeral server, reads its resident memory (VmRSS) with one
socket open, then opens --sockets silent WebSockets of each kind in turn
(/mqtt without CONNECT, topic sockets, API stage sockets), each kind on a
fresh server, reading VmRSS again with the set open, and prints the growth
per socket. The periods
are set long, so no socket is closed while it is counted.

    python3 bench/websocket_idle_memory.py [--server build/src/server/velk-server] [--sockets 3000]
"""
import argparse
import base64
import http.client
import json
import os
import resource
import socket
import subprocess
import time
import urllib.request
from local_server import free_port, wait_for_health, status_kib

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")
AUTH = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/apigateway/aws4_request, "
        "SignedHeaders=host, Signature=x")


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def call(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, body=json.dumps(body) if body is not None else None,
              headers={"Authorization": AUTH, "Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    c.close()
    if r.status >= 300:
        raise RuntimeError(f"{method} {path}: {r.status} {data[:200]!r}")
    return json.loads(data) if data else None


def open_silent(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("closed during the handshake")
        data += chunk
    status = int(data.split(b" ")[1])
    if status != 101:
        raise RuntimeError(f"{path}: handshake answered {status}")
    return s


def settle(pid):
    """VmRSS once it stops moving (the server finishes the last handshakes)."""
    last = rss_kib(pid)
    for _ in range(50):
        time.sleep(0.1)
        now = rss_kib(pid)
        if now == last:
            return now
        last = now
    return last


def measure(binary, kind, count):
    """(VmRSS before, VmRSS with `count` silent sockets of `kind`) of a fresh server, in KiB."""
    port = free_port()
    proc = subprocess.Popen([binary, "--ephemeral", "--host", "127.0.0.1", "--port", str(port),
                             "--mqtt-connect-timeout", "3600", "--stage-idle-timeout", "3600",
                             "--topic-ping-interval", "3600"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    held = []
    try:
        wait_for_health(port)
        path = kind
        if kind == "stage":
            api_id = call(port, "POST", "/v2/apis", {"name": "idle", "protocolType": "WEBSOCKET",
                                                     "routeSelectionExpression": "$request.body.a"})["apiId"]
            call(port, "POST", f"/v2/apis/{api_id}/stages", {"stageName": "dev", "autoDeploy": True})
            path = f"/{api_id}/dev"
        # One socket first, so that what is made once (threads, buffers) is
        # not counted per socket.
        held.append(open_silent(port, path))
        before = settle(proc.pid)
        held += [open_silent(port, path) for _ in range(count)]
        return before, settle(proc.pid)
    finally:
        for s in held:
            s.close()
        proc.terminate()
        proc.wait(timeout=30)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--server", default=DEFAULT_SERVER)
    p.add_argument("--sockets", type=int, default=3000, help="silent sockets of each kind")
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for name, kind in (("/mqtt without CONNECT", "/mqtt"), ("topic socket", "/velk-api/ws"),
                       ("API stage socket", "stage")):
        before, after = measure(args.server, kind, args.sockets)
        print(f"{name}: VmRSS {before / 1024:.1f} MiB with one, {after / 1024:.1f} MiB with {args.sockets} more: "
              f"{(after - before) / args.sockets:.1f} KiB each")


if __name__ == "__main__":
    main()
