#!/usr/bin/env python3
"""How much data a small disk takes before velk refuses writes, and what
its logs hold then.

A 64 MiB ext4 loop disk, the default space reserve; SQS messages, DynamoDB
items and Kinesis records of 8 KB until the writes are refused: one client
writing to each service in turn, or with `--writers N`, N clients per
service at once (the logs then grow between the background copies). Prints
the data taken before the first refusal, the reserve file and each log's
size then, and each log's size once the server has been idle a few seconds
(the background copies done). Then the writes go on (one client per
service in turn) until 50 in a row are refused: the data taken in all and
the refusals met on the way. Needs root and a loop device.

    sudo python3 bench/tight_disk_room.py [--server build/src/server/velk-server] [--writers 2]
"""
import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import botocore.exceptions  # noqa: E402

import harness  # noqa: E402

DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")
PAD = "p" * 8000
REFUSED_IN_A_ROW = 50


class Test:
    """The bits of unittest.TestCase the harness's loop disk asks for."""

    def skipTest(self, why):
        sys.exit(f"cannot make a loop disk: {why}")


def logs(data):
    return {name: os.path.getsize(os.path.join(data, name))
            for name in sorted(os.listdir(data)) if name.endswith("-wal")}


def shown(sizes):
    return f"logs {sum(sizes.values()) / 1e6:.2f} MB" + "".join(
        f", {k} {v / 1e6:.2f}" for k, v in sizes.items() if v >= 10_000)


def writers_of(server, url):
    """One write of 8 KB to each service, by a client of its own."""
    sqs, ddb, kinesis = server.client("sqs"), server.client("dynamodb"), server.client("kinesis")
    return [
        lambda i: sqs.send_message(QueueUrl=url, MessageBody=PAD),
        lambda i: ddb.put_item(TableName="room", Item={"pk": {"S": f"{id(ddb)}-{i}"}, "v": {"S": PAD}}),
        lambda i: kinesis.put_record(StreamName="room", Data=PAD.encode(), PartitionKey=str(i)),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default=DEFAULT_SERVER)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--writers", type=int, default=0,
                        help="clients per service writing at once (0: one client, the services in turn)")
    args = parser.parse_args()
    os.environ["VELK_SERVER"] = os.path.abspath(args.server)
    disk = harness.LoopExt4(Test(), args.mib, "velk-room-")
    data = os.path.join(disk.mount_point, "data")
    server = harness.Server(ephemeral=False, data_dir=data, env={"VELK_CFN_SPEC": "offline"})
    try:
        server.start()
        sqs, ddb, kinesis = server.client("sqs"), server.client("dynamodb"), server.client("kinesis")
        url = sqs.create_queue(QueueName="room")["QueueUrl"]
        ddb.create_table(TableName="room", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                         BillingMode="PAY_PER_REQUEST")
        kinesis.create_stream(StreamName="room", ShardCount=1)
        free_at_start = disk.free()
        reserve = os.path.getsize(os.path.join(data, "velk.reserve"))
        taken = [0]
        refused = threading.Event()
        at_refusal = {}
        lock = threading.Lock()

        def write(fn, first):
            for i in range(first, first + 100_000):
                if refused.is_set():
                    return
                try:
                    fn(i)
                except botocore.exceptions.ClientError as e:
                    with lock:
                        if not refused.is_set():
                            at_refusal.update(logs(data))
                            at_refusal["free"] = disk.free()
                            # What was acknowledged before this refusal: a
                            # write of another client answered after it is
                            # not, though it is counted in all below.
                            at_refusal["taken"] = taken[0]
                            at_refusal["error"] = f"{e.response['Error'].get('Code')}: {e.response['Error'].get('Message')}"
                        refused.set()
                    return
                with lock:
                    taken[0] += len(PAD)

        if args.writers:
            threads = [threading.Thread(target=write, args=(fn, 1_000_000 * (n + 1)))
                       for n in range(args.writers) for fn in writers_of(server, url)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        else:
            turn = writers_of(server, url)
            i = 0
            while not refused.is_set():
                write(lambda j: turn[j % 3](j), i)
                i += 1
        free_then = at_refusal.pop("free")
        first = at_refusal.pop("taken")
        error = at_refusal.pop("error")
        time.sleep(5)
        idle = logs(data)
        free_idle = disk.free()
        stopped = taken[0]
        # On until the writes stay refused.
        turn = writers_of(server, url)
        in_a_row = refusals = 0
        i = 10_000_000
        while in_a_row < REFUSED_IN_A_ROW:
            try:
                turn[i % 3](i)
                taken[0] += len(PAD)
                in_a_row = 0
            except botocore.exceptions.ClientError:
                in_a_row += 1
                refusals += 1
            i += 1
        print(f"{args.server} ({args.writers or 'one'} writer(s) per service)")
        print(f"  free once the stores were made: {free_at_start / 1e6:.2f} MB; reserve file {reserve / 1e6:.2f} MB")
        print(f"  data taken before the first refusal: {first / 1e6:.2f} MB"
              + (f" ({stopped / 1e6:.2f} MB once every client had stopped)" if stopped != first else ""))
        print(f"  the first refusal: {error}")
        print(f"  at the refusal: {free_then / 1e6:.2f} MB free, {shown(at_refusal)}")
        print(f"  idle 5 s later: {free_idle / 1e6:.2f} MB free, {shown(idle)}")
        print(f"  on until {REFUSED_IN_A_ROW} in a row are refused: {taken[0] / 1e6:.2f} MB taken in all, "
              f"{refusals - REFUSED_IN_A_ROW} refusals before those; {disk.free() / 1e6:.2f} MB free, {shown(logs(data))}")
    finally:
        server.close()
        disk.close()


if __name__ == "__main__":
    main()
