#!/usr/bin/env python3
"""Fills a data directory with Lambda log events for bench_logs_filter.

Delivers --events lines into /aws/lambda/bench through logs_deliver (the same
in-process call the Lambda service makes), in runs of --per-run lines. One
line in ten holds "ERROR", so a page of 10,000 ERROR events needs all 100,000.

    bench/logs_fill.py --deliver build/tests/services/logs/logs_deliver --data-dir /tmp/velk-bench --events 100000
"""
import argparse
import os
import subprocess
import uuid


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--deliver", required=True, help="path of the logs_deliver helper")
    p.add_argument("--data-dir", required=True)
    p.add_argument("--events", type=int, default=100000)
    p.add_argument("--per-run", type=int, default=1000)
    p.add_argument("--function", default="bench")
    a = p.parse_args()
    os.makedirs(a.data_dir, mode=0o700, exist_ok=True)
    arn = f"arn:aws:lambda:us-east-1:123456789012:function:{a.function}"
    done = 0
    while done < a.events:
        n = min(a.per_run, a.events - done)
        lines = []
        for i in range(done, done + n):
            level = "ERROR" if i % 10 == 0 else "INFO"
            lines.append(f"{level} request {i} handled in {i % 997} ms by worker {i % 13}\n")
        subprocess.run([a.deliver, a.data_dir, arn, str(uuid.uuid4())], input="".join(lines).encode(), check=True)
        done += n
    print(f"delivered {done} events into /aws/lambda/{a.function} in {a.data_dir}")


if __name__ == "__main__":
    main()
