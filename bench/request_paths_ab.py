#!/usr/bin/env python3
"""Two builds of velk-server side by side on the main request paths.

Runs the HTTP load programs (bench_sqs_load, bench_dynamodb_load,
bench_s3_load) against a fresh server of build A, then of build B, then A
again, ... so that both meet the same load on a shared machine, and prints
per path the median requests per second and p99 of each build, the ratio
B/A and the load average at the start and the end.

Paths: SQS SendMessage (100-byte bodies), DynamoDB GetItem of 1 KiB items,
S3 GetObject of 1 KiB objects, and by name (--paths) DynamoDB PutItem of
1 KiB, S3 PutObject of 1 KiB, Kinesis PutRecord and PutRecords of 500 x 1 KiB
(requests, not records, per second); each with --clients
keep-alive connections,
ephemeral or, with --data-dir, on disk in the default mode (a new data
directory per run).

    python3 bench/request_paths_ab.py --a /path/to/old/build --b build --rounds 3
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import tempfile
import time
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))

PATHS = {
    # name: (program, arguments, phase line that counts)
    "sqs-send": ("bench_sqs_load", ["--mode", "send"], "send"),
    "dynamodb-get": ("bench_dynamodb_load", ["--mode", "both"], "get"),
    "s3-get-1k": ("bench_s3_load", ["--mode", "small", "--object-bytes", "1024"], "get"),
    # Writes that share their commits (core/commit_group.h).
    "dynamodb-put": ("bench_dynamodb_load", ["--mode", "put"], "put"),
    "s3-put-1k": ("bench_s3_load", ["--mode", "small", "--object-bytes", "1024"], "put"),
    "kinesis-put1": ("bench_kinesis_load", ["--mode", "put1"], "put1"),
    "kinesis-put-500": ("bench_kinesis_load", ["--mode", "put", "--batch", "500", "--record-bytes", "1024"], "put"),
}

# "get  requests=.. rps=N p50=..ms p99=Nms" (load_client.h) or
# "get  N req/s  .. p99 N ms" (bench_s3_load).
LINE = re.compile(r"^(?P<phase>\S+)\s.*?(?:rps=(?P<rps>[0-9.]+)|(?P<rps2>[0-9.]+) req/s).*?p99[= ](?P<p99>[0-9.]+) ?ms")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(proc, port):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"velk-server exited with {proc.returncode}")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("GET", "/velk-api/health")
            conn.getresponse().read()
            conn.close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("velk-server did not answer")


def one_run(build, path, args, workdir):
    program, extra, phase = PATHS[path]
    port = free_port()
    server = [os.path.join(build, "src", "server", "velk-server"), "--port", str(port)]
    if args.data_dir:
        server += ["--data-dir", tempfile.mkdtemp(dir=workdir)]
    else:
        server += ["--ephemeral"]
    env = dict(os.environ, SPDLOG_LEVEL="warn")
    proc = subprocess.Popen(args.pin + server, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                            cwd=workdir)
    try:
        wait_ready(proc, port)
        load = [os.path.join(args.load_build or args.a, "bench", program), "--port", str(port), "--clients", str(args.clients),
                "--seconds", str(args.seconds)] + extra
        out = subprocess.run(args.pin + load, capture_output=True, text=True, timeout=args.seconds * 4 + 60).stdout
    finally:
        proc.terminate()
        proc.wait()
    for line in out.splitlines():
        m = LINE.match(line)
        if m and m.group("phase") == phase:
            return float(m.group("rps") or m.group("rps2")), float(m.group("p99"))
    raise RuntimeError(f"{path}: no '{phase}' line in:\n{out}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--a", required=True, help="build directory of the first server (the baseline)")
    p.add_argument("--b", required=True, help="build directory of the second server")
    p.add_argument("--load-build", help="build directory whose load programs drive both servers (default: --a)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--clients", type=int, default=32)
    p.add_argument("--paths", default="sqs-send,dynamodb-get,s3-get-1k", help="comma-separated: " + ", ".join(PATHS))
    p.add_argument("--data-dir", action="store_true", help="on disk in the default mode instead of ephemeral")
    p.add_argument("--cpus", default="", help="taskset CPU list for the servers and the load (e.g. 2-7)")
    args = p.parse_args()
    args.pin = ["taskset", "-c", args.cpus] if args.cpus else []
    load_before = os.getloadavg()
    results = {path: {"a": [], "b": []} for path in args.paths.split(",")}
    with tempfile.TemporaryDirectory() as workdir:
        for _ in range(args.rounds):
            for path in results:
                for side in ("a", "b"):
                    results[path][side].append(one_run(getattr(args, side), path, args, workdir))
    load_after = os.getloadavg()
    mode = "on disk" if args.data_dir else "ephemeral"
    print(f"{mode}, {args.clients} clients, {args.seconds:g} s x {args.rounds} rounds, A={args.a} B={args.b}")
    print(f"load average before {load_before[0]:.1f} {load_before[1]:.1f}, after {load_after[0]:.1f} "
          f"{load_after[1]:.1f}")
    for path, runs in results.items():
        a_rps = statistics.median(r for r, _ in runs["a"])
        b_rps = statistics.median(r for r, _ in runs["b"])
        a_p99 = statistics.median(q for _, q in runs["a"])
        b_p99 = statistics.median(q for _, q in runs["b"])
        print(f"{path:14} A {a_rps:9.0f}/s p99 {a_p99:7.2f} ms | B {b_rps:9.0f}/s p99 {b_p99:7.2f} ms | "
              f"B/A {b_rps / a_rps:5.2f}  runs A {[round(r) for r, _ in runs['a']]} B {[round(r) for r, _ in runs['b']]}")


if __name__ == "__main__":
    main()
