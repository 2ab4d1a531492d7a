"""CloudFormation on a full data disk: a stack that cannot be stored is
refused without being left in progress, DeleteStack still frees space (also
after a restart), and once space is free stacks are made again. Stacks made
from eight threads until the disk is full all end finished while the server
runs, whatever their CreateStack answered, and each deletes.

Needs root to mount a small tmpfs; without it the module is skipped."""
import json
import threading
import time
import unittest

import botocore.exceptions

from harness import SmallDiskTestCase

DISK_FULL = "storage error: database or disk is full"
ENV = {"VELK_CFN_SPEC": "offline"}


def template(count, tags=0):
    properties = {"Tags": [{"Key": f"k{t}", "Value": "v" * 256} for t in range(tags)]} if tags else {}
    return json.dumps({"Resources": {f"Q{i}": {"Type": "AWS::SQS::Queue", "Properties": properties}
                                     for i in range(count)}})


class FullDiskCase(SmallDiskTestCase):
    SERVER_ENV = ENV

    def fill(self, sqs, url):
        """Messages, smaller and smaller, until none fits."""
        for size in (100000, 10000, 1000, 100):
            for _ in range(5000):
                try:
                    sqs.send_message(QueueUrl=url, MessageBody="x" * size)
                except botocore.exceptions.ClientError as e:
                    self.assertEqual(e.response["Error"]["Message"], DISK_FULL)
                    break
            else:
                self.fail("the disk never filled")

    def assertNoneInProgress(self, cfn):
        stacks = [s for page in cfn.get_paginator("list_stacks").paginate() for s in page["StackSummaries"]]
        self.assertEqual([(s["StackName"], s["StackStatus"]) for s in stacks
                          if s["StackStatus"].endswith("_IN_PROGRESS")], [])
        return {s["StackName"]: s["StackStatus"] for s in stacks if s["StackStatus"] != "DELETE_COMPLETE"}

    def queues_of(self, sqs, stack):
        return sqs.list_queues(QueueNamePrefix=stack + "-").get("QueueUrls", [])

    def eight_threads_until_full(self, server):
        """Stacks made from eight threads until the disk is full: each ends
        finished while the server runs, and each deletes."""
        answers = {}
        lock = threading.Lock()

        def make(worker):
            cfn = server.client("cloudformation")
            for i in range(200):
                name = f"s{worker}-{i}"
                try:
                    cfn.create_stack(StackName=name, TemplateBody=template(10, tags=15))
                    answer = "ok"
                except botocore.exceptions.ClientError as e:
                    answer = e.response["ResponseMetadata"]["HTTPStatusCode"]
                with lock:
                    answers[name] = answer
                if answer != "ok":
                    return

        threads = [threading.Thread(target=make, args=(w,)) for w in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertIn(500, answers.values(), "the disk never filled")

        # Every stack is finished while the server runs: the ones whose
        # failure could not be saved too, by the recovery a restart would run.
        cfn, sqs = server.client("cloudformation"), server.client("sqs")
        deadline = time.monotonic() + 120
        while True:
            stacks = [s for page in cfn.get_paginator("list_stacks").paginate() for s in page["StackSummaries"]]
            stuck = [(s["StackName"], s["StackStatus"]) for s in stacks if s["StackStatus"].endswith("_IN_PROGRESS")]
            if not stuck or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(stuck, [])
        for s in stacks:
            if s["StackStatus"] == "ROLLBACK_COMPLETE":
                self.assertIn(answers.get(s["StackName"]), ("ok", 500), s)
        # Each deletes, and nothing of them stays in SQS.
        for s in stacks:
            if s["StackStatus"] != "DELETE_COMPLETE":
                cfn.delete_stack(StackName=s["StackId"])
        self.assertEqual(self.assertNoneInProgress(cfn), {})
        self.assertEqual(sqs.list_queues().get("QueueUrls", []), [])


class CloudFormationFullDisk(FullDiskCase):
    def test_refuse_delete_write_again_restart(self):
        server = self.start()
        cfn, sqs = server.client("cloudformation"), server.client("sqs")
        cfn.create_stack(StackName="kept", TemplateBody=template(5))
        filler = sqs.create_queue(QueueName="filler")["QueueUrl"]
        self.fill(sqs, filler)

        # Refused: either nothing is stored (500), or the stack ends as a
        # failed creation; it is never left in progress, and keeps no queue.
        try:
            cfn.create_stack(StackName="refused", TemplateBody=template(10))
        except botocore.exceptions.ClientError as e:
            self.assertEqual(e.response["ResponseMetadata"]["HTTPStatusCode"], 500, e.response)
        live = self.assertNoneInProgress(cfn)
        self.assertIn(live.get("refused"), (None, "ROLLBACK_COMPLETE"))
        self.assertEqual(self.queues_of(sqs, "refused"), [])

        # DeleteStack frees space through the reserve, as every delete does.
        cfn.delete_stack(StackName="kept")
        self.assertEqual(self.queues_of(sqs, "kept"), [])
        if "refused" in live:
            cfn.delete_stack(StackName="refused")
        self.assertEqual(self.assertNoneInProgress(cfn), {})

        # Space freed: stacks are made again.
        sqs.purge_queue(QueueUrl=filler)
        cfn.create_stack(StackName="again", TemplateBody=template(5))
        self.assertEqual(cfn.describe_stacks(StackName="again")["Stacks"][0]["StackStatus"], "CREATE_COMPLETE")
        self.assertEqual(len(self.queues_of(sqs, "again")), 5)

        # Full when it stopped: after a restart DeleteStack still frees space.
        self.fill(sqs, filler)
        server = self.start()
        cfn, sqs = server.client("cloudformation"), server.client("sqs")
        self.fill(sqs, filler)
        cfn.delete_stack(StackName="again")
        self.assertEqual(self.queues_of(sqs, "again"), [])
        self.assertEqual(self.assertNoneInProgress(cfn), {})
        sqs.purge_queue(QueueUrl=filler)
        cfn.create_stack(StackName="fresh", TemplateBody=template(3))
        self.assertEqual(cfn.describe_stacks(StackName="fresh")["Stacks"][0]["StackStatus"], "CREATE_COMPLETE")

    def test_stacks_made_from_eight_threads_until_the_disk_is_full_all_finish(self):
        self.eight_threads_until_full(self.start())


class CloudFormationDiskSmallerThanTheReserve(FullDiskCase):
    """A 20 MiB disk with the default reserve of 32 MiB, which does not fit:
    the server keeps the largest that does, so that a full disk is still
    emptied through DeleteStack and no stack stays in progress."""
    DISK_SIZE = "20m"
    RESERVE_MIB = None

    def test_the_largest_reserve_that_fits_is_kept_and_every_stack_finishes(self):
        server = self.start()
        server.wait_for_lines(r"a space reserve of 32 MiB does not fit in .* keeping one of [0-9]+ MiB")
        self.eight_threads_until_full(server)


if __name__ == "__main__":
    unittest.main()
