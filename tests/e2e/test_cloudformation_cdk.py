"""A stack `cdk synth` made (tests/e2e/cdk: LegacyStackSynthesizer,
--no-version-reporting, a function with its own role), created, updated and
deleted through the aws CLI, as `cdk deploy --method=direct` does."""
import json
import os
import unittest

from harness import ServerTestCase, aws_cli

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cdk")
FIRST = os.path.join(HERE, "velk-cdk.template.json")
SECOND = os.path.join(HERE, "velk-cdk-revision2.template.json")


class CdkStackTest(ServerTestCase):
    def cli(self, *args):
        done = aws_cli(self.server.endpoint, "cloudformation", *args)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return json.loads(done.stdout) if done.stdout.strip() else None

    def physical(self, logical):
        for r in self.cfn.describe_stack_resources(StackName="VelkCdk")["StackResources"]:
            if r["LogicalResourceId"] == logical:
                return r["PhysicalResourceId"]
        self.fail(f"no resource {logical}")

    def test_create_update_delete(self):
        self.cfn = self.server.client("cloudformation")
        sqs, ddb = self.server.client("sqs"), self.server.client("dynamodb")
        s3, lam, iam = self.server.client("s3"), self.server.client("lambda"), self.server.client("iam")
        with open(FIRST) as f:
            first = json.load(f)
        # What the synthesizer settings keep out of the template.
        types = {r["Type"] for r in first["Resources"].values()}
        self.assertNotIn("AWS::CDK::Metadata", types)
        self.assertNotIn("BootstrapVersion", first.get("Parameters", {}))
        self.assertNotIn("ManagedPolicyArns", json.dumps(first))

        self.cli("create-stack", "--stack-name", "VelkCdk", "--template-body", "file://" + FIRST,
                 "--capabilities", "CAPABILITY_IAM", "CAPABILITY_NAMED_IAM", "--tags", "Key=app,Value=velk-cdk")
        self.cli("wait", "stack-create-complete", "--stack-name", "VelkCdk")
        stack = self.cli("describe-stacks", "--stack-name", "VelkCdk")["Stacks"][0]
        self.assertEqual(stack["StackStatus"], "CREATE_COMPLETE")

        queue_url = self.physical("JobsDF1CC2D4")
        self.assertEqual(sqs.get_queue_attributes(QueueUrl=queue_url, AttributeNames=["VisibilityTimeout"])
                         ["Attributes"]["VisibilityTimeout"], "30")
        table = ddb.describe_table(TableName=self.physical("OrdersA9B65338"))["Table"]
        self.assertEqual([g["IndexName"] for g in table["GlobalSecondaryIndexes"]], ["byCustomer"])
        s3.head_bucket(Bucket=self.physical("Uploads4F6EB0FD"))
        function = lam.get_function(FunctionName=self.physical("Handler886CB40B"))
        role_name = self.physical("HandlerRoleF4C27E12")
        self.assertEqual(function["Configuration"]["Role"], iam.get_role(RoleName=role_name)["Role"]["Arn"])
        self.assertEqual(function["Tags"].get("team"), "orders")
        self.assertEqual(iam.list_attached_role_policies(RoleName=role_name)["AttachedPolicies"], [])

        self.cli("update-stack", "--stack-name", "VelkCdk", "--template-body", "file://" + SECOND,
                 "--capabilities", "CAPABILITY_IAM", "CAPABILITY_NAMED_IAM", "--tags", "Key=app,Value=velk-cdk")
        self.cli("wait", "stack-update-complete", "--stack-name", "VelkCdk")
        stack = self.cli("describe-stacks", "--stack-name", "VelkCdk")["Stacks"][0]
        self.assertEqual(stack["StackStatus"], "UPDATE_COMPLETE")
        # Updated in place: the same queue, table and function.
        self.assertEqual(self.physical("JobsDF1CC2D4"), queue_url)
        self.assertEqual(sqs.get_queue_attributes(QueueUrl=queue_url, AttributeNames=["VisibilityTimeout"])
                         ["Attributes"]["VisibilityTimeout"], "60")
        table = ddb.describe_table(TableName=self.physical("OrdersA9B65338"))["Table"]
        self.assertEqual(sorted(g["IndexName"] for g in table["GlobalSecondaryIndexes"]), ["byCustomer", "byStatus"])
        self.assertEqual(lam.get_function(FunctionName=self.physical("Handler886CB40B"))["Tags"].get("team"),
                         "billing")

        names = {"queue": queue_url, "table": table["TableName"], "bucket": self.physical("Uploads4F6EB0FD"),
                 "function": self.physical("Handler886CB40B"), "role": role_name}
        self.cli("delete-stack", "--stack-name", "VelkCdk")
        self.cli("wait", "stack-delete-complete", "--stack-name", "VelkCdk")
        self.assertEqual(sqs.list_queues().get("QueueUrls", []), [])
        self.assertNotIn(names["table"], ddb.list_tables()["TableNames"])
        self.assertNotIn(names["bucket"], [b["Name"] for b in s3.list_buckets()["Buckets"]])
        self.assertNotIn(names["function"], [f["FunctionName"] for f in lam.list_functions()["Functions"]])
        self.assertNotIn(names["role"], [r["RoleName"] for r in iam.list_roles()["Roles"]])


if __name__ == "__main__":
    unittest.main()
