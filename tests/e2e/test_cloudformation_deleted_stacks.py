"""Deleted stacks and the disk: on a disk with room a deleted stack keeps
its row (listed as DELETE_COMPLETE, found by its id), also after a restart;
on a disk that uniquely named stacks filled, deleting every stack gives the
disk back, so that every service takes writes at once and after a restart,
and a stack whose row went answers as an unknown stack id does.

Needs root to mount a small tmpfs; without it the module is skipped."""
import json
import os
import time
import unittest

import boto3
import botocore.exceptions
from botocore.config import Config

from harness import SmallDiskTestCase

ENV = {"VELK_CFN_SPEC": "offline"}


def template(pad):
    return json.dumps({"Description": "padded", "Metadata": {"Pad": "p" * pad},
                       "Resources": {"Q": {"Type": "AWS::SQS::Queue"}}})


def summaries(cfn):
    return [s for page in cfn.get_paginator("list_stacks").paginate() for s in page["StackSummaries"]]


class DeletedStacksCase(SmallDiskTestCase):
    SERVER_ENV = ENV

    def room(self):
        st = os.statvfs(self.mount_point)
        return st.f_bavail * st.f_frsize

    def db_size(self):
        return sum(os.path.getsize(os.path.join(self.data_dir, f)) for f in os.listdir(self.data_dir)
                   if f.startswith("cloudformation.db"))

    def writes_work(self, server, tag):
        ssm, iam, cfn = server.client("ssm"), server.client("iam"), server.client("cloudformation")
        ssm.put_parameter(Name=f"/after/{tag}", Value="v" * 2000, Type="String")
        iam.create_user(UserName=f"after-{tag}")
        cfn.create_stack(StackName=f"after-{tag}", TemplateBody=template(45000))
        self.assertEqual(cfn.describe_stacks(StackName=f"after-{tag}")["Stacks"][0]["StackStatus"],
                         "CREATE_COMPLETE")

    def assertListingConsistent(self, cfn):
        """Every stack ListStacks shows is found by its id, as listed."""
        for s in summaries(cfn):
            found = cfn.describe_stacks(StackName=s["StackId"])["Stacks"][0]
            self.assertEqual((found["StackName"], found["StackStatus"]), (s["StackName"], s["StackStatus"]))

    def assertUnknownId(self, cfn, stack_id):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            cfn.describe_stacks(StackName=stack_id)
        self.assertEqual((cm.exception.response["Error"]["Code"], cm.exception.response["Error"]["Message"]),
                         ("ValidationError", f"Stack with id {stack_id} does not exist"))


class DeletedStacksOnARoomyDisk(DeletedStacksCase):
    DISK_SIZE = "160m"
    RESERVE_MIB = "8"

    def test_deleted_stacks_stay_listed(self):
        server = self.start()
        cfn = server.client("cloudformation")
        ids = {}
        for i in range(3):
            ids[f"kept{i}"] = cfn.create_stack(StackName=f"kept{i}", TemplateBody=template(20000))["StackId"]
        for name in ("kept0", "kept1"):
            cfn.delete_stack(StackName=name)
        # More writes after the deletes: none of them takes the deleted rows.
        cfn.create_stack(StackName="later", TemplateBody=template(100))
        cfn.delete_stack(StackName="later")
        for _ in range(2):
            statuses = {s["StackId"]: s["StackStatus"] for s in summaries(cfn)}
            self.assertEqual([statuses[ids[n]] for n in ("kept0", "kept1", "kept2")],
                             ["DELETE_COMPLETE", "DELETE_COMPLETE", "CREATE_COMPLETE"])
            gone = cfn.describe_stacks(StackName=ids["kept0"])["Stacks"][0]
            self.assertEqual(gone["StackStatus"], "DELETE_COMPLETE")
            self.assertIn("DeletionTime", [s for s in summaries(cfn) if s["StackId"] == ids["kept0"]][0])
            self.assertEqual([s["StackName"] for s in cfn.describe_stacks()["Stacks"]], ["kept2"])
            self.assertListingConsistent(cfn)
            cfn = self.start().client("cloudformation")


class DeletedStacksOnAFullDisk(DeletedStacksCase):
    DISK_SIZE = "16m"
    RESERVE_MIB = "4"

    def fill_with_stacks(self, cfn):
        """Uniquely named stacks until CreateStack is refused."""
        for i in range(2000):
            try:
                cfn.create_stack(StackName=f"s{i}", TemplateBody=template(45000))
            except botocore.exceptions.ClientError as e:
                self.assertEqual(e.response["ResponseMetadata"]["HTTPStatusCode"], 500, e.response)
                return i
        self.fail("the disk never filled")

    def test_deleting_every_stack_gives_the_disk_back(self):
        server = self.start()
        cfn = server.client("cloudformation")
        room = self.room()  # the reserve held
        made = self.fill_with_stacks(cfn)
        full = self.db_size()
        self.assertGreater(made, 20)
        deadline = time.monotonic() + 120
        while True:
            listed = summaries(cfn)
            stuck = [s["StackName"] for s in listed if s["StackStatus"].endswith("_IN_PROGRESS")]
            if not stuck or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(stuck, [])
        first = [s["StackId"] for s in listed if s["StackName"] == "s0"][0]
        for s in listed:
            if s["StackStatus"] != "DELETE_COMPLETE":
                cfn.delete_stack(StackName=s["StackId"])
        self.assertEqual([s["StackName"] for s in cfn.describe_stacks()["Stacks"]], [])
        self.assertEqual(server.client("sqs").list_queues().get("QueueUrls", []), [])
        # The stacks' space is back on the file system: the database shrank,
        # and most of the room there was before the stacks is free again.
        self.assertLess(self.db_size(), full // 2)
        self.assertGreater(self.room(), room // 2)
        self.writes_work(server, "now")
        # The oldest deleted stack's row gave its space back: it is an
        # unknown stack id now, and the listing holds nothing it cannot show.
        self.assertUnknownId(cfn, first)
        self.assertNotIn(first, [s["StackId"] for s in summaries(cfn)])
        self.assertListingConsistent(cfn)
        self.writes_work(self.start(), "restarted")


class DeletedStacksWhenAnotherServiceFillsTheDisk(DeletedStacksCase):
    """Stacks deleted while the disk had room keep their rows; once SQS has
    filled the disk, those rows give their space back without any
    CloudFormation action, so that other services take writes again while the
    filler's data is still there."""
    DISK_SIZE = "48m"
    RESERVE_MIB = "4"

    def test_a_refused_write_elsewhere_takes_the_deleted_stacks_rows(self):
        server = self.start()
        cfn, sqs = server.client("cloudformation"), server.client("sqs")
        ids = [cfn.create_stack(StackName=f"d{i}", TemplateBody=template(45000))["StackId"] for i in range(150)]
        for stack_id in ids:
            cfn.delete_stack(StackName=stack_id)
        # Deleted on a disk with room: every row is kept, as listed.
        self.assertEqual(cfn.describe_stacks(StackName=ids[0])["Stacks"][0]["StackStatus"], "DELETE_COMPLETE")
        kept = self.db_size()
        self.assertGreater(kept, 4 << 20)
        url = sqs.create_queue(QueueName="filler")["QueueUrl"]
        # Sent once each: a call sent again after its refusal would take the
        # room the stacks give back.
        filler = boto3.client("sqs", endpoint_url=server.endpoint, region_name="us-east-1",
                              aws_access_key_id="test", aws_secret_access_key="test",
                              config=Config(retries={"total_max_attempts": 1}))
        body = "m" * (250 * 1024)
        for sent in range(1000):
            try:
                filler.send_message(QueueUrl=url, MessageBody=body)
            except botocore.exceptions.ClientError as e:
                self.assertEqual(e.response["ResponseMetadata"]["HTTPStatusCode"], 500, e.response)
                break
        else:
            self.fail("the disk never filled")
        self.assertGreater(sent, 20)
        # The refusal has the deleted stacks' rows give their space back, on
        # a thread of the store's: its line says when it is done.
        server.wait_for_lines(r"short of room: cloudformation gave space back")
        self.assertLess(self.db_size(), kept // 2)
        # Those deleted longest ago went first, until the disk had room.
        self.assertUnknownId(cfn, ids[0])
        left = [s["StackId"] for s in summaries(cfn)]
        self.assertLess(len(left), len(ids) // 2)
        self.assertEqual(sorted(left, key=ids.index), ids[len(ids) - len(left):])
        self.assertListingConsistent(cfn)
        # The filler's messages are all still there, and the room the stacks
        # gave takes writes of other services.
        self.assertEqual(sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["ApproximateNumberOfMessages"])
                         ["Attributes"]["ApproximateNumberOfMessages"], str(sent))
        server.client("ssm").put_parameter(Name="/while/full", Value="v" * 2000, Type="String")
        server.client("iam").create_user(UserName="while-full")
        # Then the filler's own data goes, and every service takes writes, at
        # once and after a restart.
        sqs.delete_queue(QueueUrl=url)
        self.writes_work(server, "now")
        self.writes_work(self.start(), "restarted")


if __name__ == "__main__":
    unittest.main()
