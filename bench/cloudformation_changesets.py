#!/usr/bin/env python3
"""CloudFormation change sets under load.

Starts an ephemeral server (VELK_CFN_SPEC=offline); --clients processes each
create their own stack of 20 SQS queues, then for --seconds cycle
CreateChangeSet (an update changing 10 of the queues), DescribeChangeSet and
ExecuteChangeSet. Then each client leaves one change set stored and the same
clients run DescribeChangeSet of it for --seconds. Prints the rates and the
latency percentiles, and the machine's load average before and after.

    python3 bench/cloudformation_changesets.py [--server build/src/server/velk-server] [--clients 32] [--seconds 10]
"""
import argparse
import http.client
import json
import multiprocessing
import os
import tempfile
import time
import urllib.parse
from local_server import start_ephemeral

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")
AUTH = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/cloudformation/aws4_request, "
        "SignedHeaders=host, Signature=x")


def template(client, generation):
    # Ten queues change their visibility timeout with every generation.
    resources = {}
    for i in range(20):
        props = {"QueueName": f"bench-{client}-{i}"}
        if i < 10:
            props["VisibilityTimeout"] = 30 + generation % 600
        resources[f"Q{i}"] = {"Type": "AWS::SQS::Queue", "Properties": props}
    return json.dumps({"Resources": resources})


class Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def call(self, action, **params):
        body = urllib.parse.urlencode({"Action": action, "Version": "2010-05-15", **params})
        self.conn.request("POST", "/", body, {"Content-Type": "application/x-www-form-urlencoded",
                                              "Authorization": AUTH})
        resp = self.conn.getresponse()
        data = resp.read()
        if resp.status != 200:
            raise RuntimeError(f"{action}: {resp.status} {data[:300]!r}")
        return data


def cycle_worker(port, client, seconds, start, out):
    c = Client(port)
    stack = f"bench-{client}"
    c.call("CreateStack", StackName=stack, TemplateBody=template(client, 0))
    start.wait()
    end = time.monotonic() + seconds
    n, generation, lat = 0, 0, []
    while time.monotonic() < end:
        generation += 1
        t0 = time.perf_counter()
        name = f"cs{generation}"
        c.call("CreateChangeSet", StackName=stack, ChangeSetName=name, TemplateBody=template(client, generation))
        c.call("DescribeChangeSet", StackName=stack, ChangeSetName=name)
        c.call("ExecuteChangeSet", StackName=stack, ChangeSetName=name)
        lat.append(time.perf_counter() - t0)
        n += 1
    # One set left stored for the describe phase.
    c.call("CreateChangeSet", StackName=stack, ChangeSetName="stored", TemplateBody=template(client, generation + 1))
    out.put((n, lat))


def describe_worker(port, client, seconds, start, out):
    c = Client(port)
    start.wait()
    end = time.monotonic() + seconds
    lat = []
    while time.monotonic() < end:
        t0 = time.perf_counter()
        c.call("DescribeChangeSet", StackName=f"bench-{client}", ChangeSetName="stored")
        lat.append(time.perf_counter() - t0)
    out.put((len(lat), lat))


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else 0.0


def run_phase(worker, port, clients, seconds):
    start = multiprocessing.Barrier(clients + 1)
    out = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=worker, args=(port, i, seconds, start, out)) for i in range(clients)]
    for p in procs:
        p.start()
    start.wait()  # every client's stack exists: creating them is not timed
    t0 = time.monotonic()
    results = [out.get() for _ in procs]
    elapsed = time.monotonic() - t0
    for p in procs:
        p.join()
    count = sum(r[0] for r in results)
    lat = [x for r in results for x in r[1]]
    return count, elapsed, lat


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", default=DEFAULT_SERVER)
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="velk-bench-cfn-") as tmp:
        env = dict(os.environ, VELK_CFN_SPEC="offline")
        proc, port = start_ephemeral(args.server, tmp, env)
        try:
            print(f"load average before: {os.getloadavg()}")
            n, elapsed, lat = run_phase(cycle_worker, port, args.clients, args.seconds)
            print(f"create+describe+execute: {n} change sets in {elapsed:.1f}s = {n / elapsed:.1f}/s; "
                  f"cycle p50 {percentile(lat, 0.5) * 1000:.1f} ms p99 {percentile(lat, 0.99) * 1000:.1f} ms")
            n, elapsed, lat = run_phase(describe_worker, port, args.clients, args.seconds)
            print(f"DescribeChangeSet: {n} in {elapsed:.1f}s = {n / elapsed:.0f}/s; "
                  f"p50 {percentile(lat, 0.5) * 1000:.2f} ms p99 {percentile(lat, 0.99) * 1000:.2f} ms")
            print(f"load average after: {os.getloadavg()}")
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
