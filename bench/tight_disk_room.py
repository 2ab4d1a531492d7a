#!/usr/bin/env python3
"""How much data a small disk takes before velk refuses writes, and what
its logs hold then.

A 64 MiB ext4 loop disk, the default space reserve; SQS messages, DynamoDB
items and Kinesis records of 8 KB, in turn, until the writes are refused.
Prints the data taken, the reserve file and each log's size at the
refusal, and each log's size once the server has been idle a few seconds
(the background copies done). Needs root and a loop device.

    sudo python3 bench/tight_disk_room.py [--server build/src/server/velk-server]
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import botocore.exceptions  # noqa: E402

import harness  # noqa: E402

DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")
PAD = "p" * 8000


class Test:
    """The bits of unittest.TestCase the harness's loop disk asks for."""

    def skipTest(self, why):
        sys.exit(f"cannot make a loop disk: {why}")


def logs(data):
    return {name: os.path.getsize(os.path.join(data, name))
            for name in sorted(os.listdir(data)) if name.endswith("-wal")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", default=DEFAULT_SERVER)
    parser.add_argument("--mib", type=int, default=64)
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
        writes = [
            lambda i: sqs.send_message(QueueUrl=url, MessageBody=PAD),
            lambda i: ddb.put_item(TableName="room", Item={"pk": {"S": str(i)}, "v": {"S": PAD}}),
            lambda i: kinesis.put_record(StreamName="room", Data=PAD.encode(), PartitionKey=str(i)),
        ]
        taken = 0
        i = 0
        while True:
            try:
                writes[i % 3](i)
            except botocore.exceptions.ClientError:
                break
            taken += len(PAD)
            i += 1
            if os.environ.get("TRACE_LOGS") and i % 100 == 0:
                l = logs(data)
                print(i, f"free {disk.free()/1e6:.2f}", {k[:4]: round(v / 1e6, 2) for k, v in l.items() if v})
        at_refusal = logs(data)
        reserve = os.path.getsize(os.path.join(data, "velk.reserve"))
        free_then = disk.free()
        time.sleep(5)
        idle = logs(data)
        print(f"{args.server}")
        print(f"  free once the stores were made: {free_at_start / 1e6:.2f} MB; reserve file {reserve / 1e6:.2f} MB")
        print(f"  data taken before the first refusal: {taken / 1e6:.2f} MB ({i} writes)")
        print(f"  at the refusal: {free_then / 1e6:.2f} MB free, logs {sum(at_refusal.values()) / 1e6:.2f} MB: "
              + ", ".join(f"{k} {v / 1e6:.2f}" for k, v in at_refusal.items()))
        print(f"  idle 5 s later: {disk.free() / 1e6:.2f} MB free, logs {sum(idle.values()) / 1e6:.2f} MB: "
              + ", ".join(f"{k} {v / 1e6:.2f}" for k, v in idle.items()))
    finally:
        server.close()
        disk.close()


if __name__ == "__main__":
    main()
