#!/usr/bin/env python3
"""Server CPU with many idle WebSockets over a quiet spell, against a
baseline build at the same moment.

Starts two ephemeral servers, the one under test and a baseline (another
build of velk-server), each at --idle-timeout, opens --sockets silent API
stage WebSockets on each (the periods set to an hour, so none is closed),
lets both settle, then reads each server's CPU time (user and system, from
/proc/PID/stat) over --quiet seconds in which nothing is sent: the share of
one core each took, and their ratio.

    python3 bench/websocket_idle_cpu.py --baseline OTHER/velk-server [--server build/src/server/velk-server]
        [--sockets 5000] [--quiet 60] [--idle-timeout 100]
"""
import argparse
import os
import resource
import subprocess
import time
import urllib.request

from local_server import free_port, wait_for_health
from websocket_idle_memory import DEFAULT_SERVER, call, open_silent

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime: the 14th and 15th fields, the 12th and 13th after the name.
    return (int(fields[11]) + int(fields[12])) / TICKS


def start(binary, idle):
    port = free_port()
    proc = subprocess.Popen([binary, "--ephemeral", "--host", "127.0.0.1", "--port", str(port),
                             "--idle-timeout", str(idle), "--mqtt-connect-timeout", "3600",
                             "--stage-idle-timeout", "3600", "--topic-ping-interval", "3600"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_health(port)
    api_id = call(port, "POST", "/v2/apis", {"name": "idle", "protocolType": "WEBSOCKET",
                                             "routeSelectionExpression": "$request.body.a"})["apiId"]
    call(port, "POST", f"/v2/apis/{api_id}/stages", {"stageName": "dev", "autoDeploy": True})
    return proc, port, f"/{api_id}/dev"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--server", default=DEFAULT_SERVER)
    p.add_argument("--baseline", required=True)
    p.add_argument("--sockets", type=int, default=5000)
    p.add_argument("--quiet", type=float, default=60)
    p.add_argument("--idle-timeout", type=float, default=100)
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    servers = {name: start(binary, args.idle_timeout) for name, binary in (("server", args.server),
                                                                            ("baseline", args.baseline))}
    held = []
    try:
        for proc, port, path in servers.values():
            held += [open_silent(port, path) for _ in range(args.sockets)]
        # The handshakes' work ends, and what the first seconds of a socket
        # cost (its first looks) passes.
        time.sleep(5)
        before = {name: cpu_seconds(proc.pid) for name, (proc, _, _) in servers.items()}
        time.sleep(args.quiet)
        used = {name: cpu_seconds(proc.pid) - before[name] for name, (proc, _, _) in servers.items()}
        for name in ("server", "baseline"):
            print(f"{name}: {used[name]:.2f} s of CPU in {args.quiet:g} s with {args.sockets} idle WebSockets "
                  f"at --idle-timeout {args.idle_timeout:g}: {100 * used[name] / args.quiet:.2f} % of a core")
        if used["baseline"] > 0:
            print(f"ratio server / baseline: {used['server'] / used['baseline']:.2f}")
    finally:
        for s in held:
            s.close()
        for proc, _, _ in servers.values():
            proc.terminate()
            proc.wait(timeout=30)


if __name__ == "__main__":
    main()
