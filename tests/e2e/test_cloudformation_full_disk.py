"""CloudFormation on a full data disk: a stack that cannot be stored is
refused without being left in progress, DeleteStack still frees space (also
after a restart), and once space is free stacks are made again.

Needs root to mount a small tmpfs; without it the module is skipped."""
import json
import unittest

import botocore.exceptions

from harness import SmallDiskTestCase

DISK_FULL = "storage error: database or disk is full"
ENV = {"VELK_CFN_SPEC": "offline"}


def template(count):
    return json.dumps({"Resources": {f"Q{i}": {"Type": "AWS::SQS::Queue"} for i in range(count)}})


class CloudFormationFullDisk(SmallDiskTestCase):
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


if __name__ == "__main__":
    unittest.main()
