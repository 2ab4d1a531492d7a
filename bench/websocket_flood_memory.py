#!/usr/bin/env python3
"""Server memory under WebSocket clients that write and never read, and
after they are gone.

Starts an ephemeral server (and, with --baseline, another binary's at the
same moment, one after the other), then opens --clients sockets of each
kind at once: topic sockets writing 2,000,000 messages "x", MQTT clients
writing PINGREQ in 1 MiB messages (up to 48 MiB) and API stage sockets
whose route answers 200 KB per message (8,000 messages). Each client sets a
4 KiB receive buffer, never reads, and writes until the server has read all
it wrote or has read nothing for 2 s (tests/e2e/wsflood.py). Prints, for each binary, VmRSS before,
its peak while the clients write (VmHWM), and VmRSS once every client has
closed and the server's memory has settled; with --baseline, the ratios.

    python3 bench/websocket_flood_memory.py [--server build/src/server/velk-server] [--baseline OTHER] [--clients 8]
"""
import argparse
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time
import urllib.request

from local_server import start_ephemeral, status_kib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from wsflood import binary, flood, open_socket, repeated, text  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")
AUTH = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/apigateway/aws4_request, "
        "SignedHeaders=host, Signature=x")
MIB = 1024 * 1024
SETUP = 'velk.lambda.function_("big", {handler = function(event) return string.rep("y", 200000) end})\n'
CONNECT = bytes.fromhex("101000044d5154540402003c0000")


def call(port, method, path, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(), method=method,
                                 headers={"Authorization": AUTH, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")


def settle(pid):
    last = status_kib(pid, "VmRSS")
    for _ in range(100):
        time.sleep(0.1)
        now = status_kib(pid, "VmRSS")
        if now == last:
            return now
        last = now
    return last


def measure(server, clients, kinds):
    with tempfile.TemporaryDirectory(prefix="velk-flood-") as d:
        setup = os.path.join(d, "setup.lua")
        with open(setup, "w") as f:
            f.write(SETUP)
        env = dict(os.environ)
        proc, port = start_ephemeral(server, d, env, ["--setup", setup])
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
                    s, _ = open_socket(port, "/velk-api/ws", rcvbuf=4096)
                    socks.append(s)
                    flood(s, repeated(text("x"), 2000000))
                elif kind == "mqtt":
                    s, _ = open_socket(port, "/mqtt", rcvbuf=4096, protocol="mqtt", extra=binary(CONNECT))
                    socks.append(s)
                    ping = binary(b"\xc0\x00" * (MIB // 2))
                    flood(s, (ping for _ in range(48)))
                else:
                    s, _ = open_socket(port, f"/{api_id}/dev", rcvbuf=4096)
                    socks.append(s)
                    flood(s, repeated(text('{"action":"big"}'), 8000))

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
    for name, server in (("server", args.server), ("baseline", args.baseline)):
        if not server:
            continue
        kinds = args.kinds.split(",")
        before, peak, after = measure(server, args.clients, kinds)
        results[name] = (before, peak, after)
        print(f"{name} ({server}): VmRSS {before / 1024:.1f} MiB before, peak {peak / 1024:.1f} MiB while "
              f"{len(kinds) * args.clients} clients wrote, {after / 1024:.1f} MiB once they had gone")
    if len(results) == 2:
        (b0, p0, a0), (b1, p1, a1) = results["server"], results["baseline"]
        print(f"growth at peak: {(p0 - b0) / max(1, p1 - b1):.3f} of the baseline's; "
              f"left after: {(a0 - b0) / max(1, a1 - b1):.3f} of the baseline's")


if __name__ == "__main__":
    main()
