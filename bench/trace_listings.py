#!/usr/bin/env python3
"""SQS calls beside many clients reading the whole request trace, for one
build or two side by side.

Each round starts a fresh ephemeral server per build (on --cpus processors,
2 by default, as CI has), fills its trace ring (10,000 entries, about
2.8 MB of listing), then times --calls SQS ListQueues calls in turn on one
keep-alive connection:

- quiet: nothing else runs;
- readers: while --readers connections each read GET /velk-api/trace over
  and over (tests/e2e/trace_readers.py, a process of its own);
- left: right after --readers clients sent GET /velk-api/trace and closed
  without reading.

It prints per build and phase the median of the rounds' p50, p99 and
slowest call, the listings read during the readers phase and the server's
peak resident memory; with --baseline, the ratio of each figure to the
baseline build's (run in alternation, so that both meet the same machine).

    python3 bench/trace_listings.py --server build/src/server/velk-server \\
        --baseline OLD_BUILD/src/server/velk-server --rounds 3
"""
import argparse
import gc
import http.client
import os
import statistics
import subprocess
import sys
import tempfile
import time

from local_server import start_logged, status_kib

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")
sys.path.insert(0, E2E)
import trace_readers  # noqa: E402

PHASES = ("quiet", "readers", "left")


def timed_calls(port, calls):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    head, _, body = trace_readers.LIST_QUEUES.partition(b"\r\n\r\n")
    headers = dict(line.split(": ", 1) for line in head.decode().split("\r\n")[1:])
    took = []
    for _ in range(calls):
        start = time.monotonic()
        conn.request("POST", "/", body=body, headers=headers)
        conn.getresponse().read()
        took.append(time.monotonic() - start)
    conn.close()
    took.sort()
    return {"p50": took[len(took) // 2], "p99": took[max(0, int(len(took) * 0.99) - 1)], "max": took[-1]}


def readers(port, count, *args):
    return subprocess.Popen([sys.executable, os.path.join(E2E, "trace_readers.py"), *args, str(port), str(count)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def one_round(server, args, workdir):
    env = dict(os.environ)
    # The server inherits the processors of the process that starts it.
    ours = os.sched_getaffinity(0)
    if args.cpus:
        os.sched_setaffinity(0, sorted(ours)[:args.cpus])
    try:
        proc, port = start_logged(server, tempfile.mkdtemp(dir=workdir), env)
    finally:
        os.sched_setaffinity(0, ours)
    try:
        trace_readers.fill_trace(port, 10010)
        timed_calls(port, 10)
        gc.collect()
        out = {"quiet": timed_calls(port, args.calls)}
        r = readers(port, args.readers)
        if r.stdout.readline().strip() != "ready":
            raise SystemExit("the readers did not start")
        out["readers"] = timed_calls(port, args.calls)
        r.stdin.close()
        done = r.stdout.read().split()
        r.wait()
        out["listings"] = int(done[1])
        r = readers(port, args.readers, "--leave")
        r.wait()
        out["left"] = timed_calls(port, args.calls)
        out["peak_mib"] = status_kib(proc.pid, "VmHWM") / 1024
    finally:
        proc.terminate()
        proc.wait()
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--server", required=True)
    p.add_argument("--baseline")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--readers", type=int, default=200)
    p.add_argument("--calls", type=int, default=200)
    p.add_argument("--cpus", type=int, default=2, help="processors the server runs on (0: all)")
    args = p.parse_args()
    builds = [("new", args.server)] + ([("baseline", args.baseline)] if args.baseline else [])
    results = {name: [] for name, _ in builds}
    load = [os.getloadavg()[0]]
    with tempfile.TemporaryDirectory(prefix="velk-bench-trace-") as workdir:
        for i in range(args.rounds):
            for name, server in (builds if i % 2 == 0 else builds[::-1]):
                results[name].append(one_round(server, args, workdir))
    load.append(os.getloadavg()[0])

    def med(name, phase, figure):
        return statistics.median(r[phase][figure] for r in results[name]) * 1000

    print(f"{args.readers} readers of a full trace ring, server on {args.cpus or 'all'} processors, "
          f"{args.calls} calls a phase, median of {args.rounds} rounds; load {load[0]:.1f} -> {load[1]:.1f}")
    print(f"{'build':9} {'phase':8} {'p50 ms':>9} {'p99 ms':>9} {'max ms':>9}")
    for name, _ in builds:
        for phase in PHASES:
            print(f"{name:9} {phase:8} {med(name, phase, 'p50'):9.1f} {med(name, phase, 'p99'):9.1f} "
                  f"{med(name, phase, 'max'):9.1f}")
        print(f"{name:9} listings read beside the calls: "
              f"{statistics.median(r['listings'] for r in results[name]):.0f}, "
              f"peak memory {statistics.median(r['peak_mib'] for r in results[name]):.0f} MiB")
    if args.baseline:
        for phase in PHASES:
            print(f"new/baseline {phase:8} p99 {med('new', phase, 'p99') / med('baseline', phase, 'p99'):.3f} "
                  f"max {med('new', phase, 'max') / med('baseline', phase, 'max'):.3f}")


if __name__ == "__main__":
    main()
