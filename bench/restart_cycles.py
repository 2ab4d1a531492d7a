#!/usr/bin/env python3
"""Stop and start cycles on a tight disk: what velk holds back.

Runs the end-to-end case tests/e2e/test_full_disk_restarts.py with many
cycles (600 by default): a 32 MiB ext4 loop disk (1 KiB blocks) filled by
S3 objects until writes are refused, then cycles of a start, one SQS
receive, one Kinesis iterator and a stop. It prints the reserve's size and
what the stops recorded as held back (first, most, last), and fails when
that passes the README's bound (the reserve's size less its margin), grows
with the cycles, or when a write fails once the data is deleted. Needs root
and a loop device.

    sudo python3 bench/restart_cycles.py [--server build/src/server/velk-server] [--cycles 600]
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")
DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default=DEFAULT_SERVER)
    parser.add_argument("--cycles", type=int, default=600)
    args = parser.parse_args()
    env = dict(os.environ, VELK_SERVER=os.path.abspath(args.server), VELK_RESTART_CYCLES=str(args.cycles),
               PYTHONDONTWRITEBYTECODE="1")
    began = time.monotonic()
    done = subprocess.run([sys.executable, "-m", "unittest", "-v", "test_full_disk_restarts"], cwd=E2E, env=env)
    print(f"{args.cycles} cycles in {time.monotonic() - began:.0f} s")
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
