"""CloudFormation stacks provisioned through the other services in process:
created, checked with each service's own client, updated in place and by
replacement, rolled back, exported and imported, and deleted; and the aws
CLI's create, describe and delete."""
import json
import os
import tempfile
import unittest

import botocore.exceptions

from harness import Server, aws_cli


def template(queue_timeout=30, bucket="cfn-e2e-bucket-a"):
    return json.dumps({
        "Resources": {
            "Queue": {"Type": "AWS::SQS::Queue",
                      "Properties": {"QueueName": "cfn-e2e-queue", "VisibilityTimeout": queue_timeout}},
            "Topic": {"Type": "AWS::SNS::Topic", "Properties": {"TopicName": "cfn-e2e-topic"}},
            "Bucket": {"Type": "AWS::S3::Bucket", "Properties": {"BucketName": bucket}},
            "Table": {"Type": "AWS::DynamoDB::Table",
                      "Properties": {"TableName": "cfn-e2e-table", "BillingMode": "PAY_PER_REQUEST",
                                     "AttributeDefinitions": [{"AttributeName": "id", "AttributeType": "S"}],
                                     "KeySchema": [{"AttributeName": "id", "KeyType": "HASH"}]}},
            "Stream": {"Type": "AWS::Kinesis::Stream", "Properties": {"Name": "cfn-e2e-stream", "ShardCount": 1}},
        },
        "Outputs": {
            "QueueUrl": {"Value": {"Ref": "Queue"}},
            "QueueArn": {"Value": {"Fn::GetAtt": ["Queue", "Arn"]}, "Export": {"Name": "cfn-e2e-queue-arn"}},
            "TopicArn": {"Value": {"Ref": "Topic"}},
        },
    })


def outputs(stack):
    return {o["OutputKey"]: o["OutputValue"] for o in stack.get("Outputs", [])}


class CloudFormationTest(unittest.TestCase):
    def setUp(self):
        # A server each: the tests name the same queues, topics and buckets.
        self.server = Server(env={"VELK_CFN_SPEC": "offline"}).start()
        self.addCleanup(self.server.tmp.cleanup)
        self.addCleanup(self.server.stop)
        self.cfn = self.server.client("cloudformation")

    def test_five_types_created_updated_replaced_and_deleted(self):
        sqs, sns, s3 = self.server.client("sqs"), self.server.client("sns"), self.server.client("s3")
        ddb, kinesis = self.server.client("dynamodb"), self.server.client("kinesis")
        stack_id = self.cfn.create_stack(StackName="five", TemplateBody=template())["StackId"]
        [stack] = self.cfn.describe_stacks(StackName="five")["Stacks"]
        self.assertEqual((stack["StackId"], stack["StackStatus"]), (stack_id, "CREATE_COMPLETE"))
        out = outputs(stack)
        url = sqs.get_queue_url(QueueName="cfn-e2e-queue")["QueueUrl"]
        # The stack's Ref is the queue's URL as this server answers it: one a
        # client can send to.
        self.assertEqual(out["QueueUrl"], url)
        self.assertEqual(url, f"{self.server.endpoint}/123456789012/cfn-e2e-queue")
        sqs.send_message(QueueUrl=out["QueueUrl"], MessageBody="via the stack's URL")
        attrs = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["All"])["Attributes"]
        self.assertEqual(attrs["VisibilityTimeout"], "30")
        self.assertEqual(out["QueueArn"], attrs["QueueArn"])
        self.assertEqual([t["TopicArn"] for t in sns.list_topics()["Topics"]], [out["TopicArn"]])
        self.assertEqual([b["Name"] for b in s3.list_buckets()["Buckets"]], ["cfn-e2e-bucket-a"])
        self.assertEqual(ddb.describe_table(TableName="cfn-e2e-table")["Table"]["TableStatus"], "ACTIVE")
        self.assertEqual(kinesis.describe_stream_summary(StreamName="cfn-e2e-stream")
                         ["StreamDescriptionSummary"]["OpenShardCount"], 1)
        resources = {r["LogicalResourceId"]: r for r in
                     self.cfn.describe_stack_resources(StackName="five")["StackResources"]}
        self.assertEqual(sorted(resources), ["Bucket", "Queue", "Stream", "Table", "Topic"])
        self.assertEqual({r["ResourceStatus"] for r in resources.values()}, {"CREATE_COMPLETE"})
        self.assertEqual(resources["Bucket"]["PhysicalResourceId"], "cfn-e2e-bucket-a")

        # One property in place (the queue's timeout), one replacement (the bucket's name).
        self.cfn.update_stack(StackName="five", TemplateBody=template(queue_timeout=60, bucket="cfn-e2e-bucket-b"))
        [stack] = self.cfn.describe_stacks(StackName="five")["Stacks"]
        self.assertEqual(stack["StackStatus"], "UPDATE_COMPLETE")
        self.assertEqual(sqs.get_queue_url(QueueName="cfn-e2e-queue")["QueueUrl"], url)
        self.assertEqual(sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["VisibilityTimeout"])
                         ["Attributes"]["VisibilityTimeout"], "60")
        self.assertEqual([b["Name"] for b in s3.list_buckets()["Buckets"]], ["cfn-e2e-bucket-b"])
        events = self.cfn.describe_stack_events(StackName="five")["StackEvents"]
        self.assertEqual(events[0]["ResourceStatus"], "UPDATE_COMPLETE")
        self.assertEqual(events[0]["LogicalResourceId"], "five")

        self.cfn.delete_stack(StackName="five")
        with self.assertRaises(botocore.exceptions.ClientError):
            sqs.get_queue_url(QueueName="cfn-e2e-queue")
        self.assertEqual(sns.list_topics()["Topics"], [])
        self.assertEqual(s3.list_buckets()["Buckets"], [])
        self.assertEqual(ddb.list_tables()["TableNames"], [])
        self.assertEqual(kinesis.list_streams()["StreamNames"], [])
        [gone] = self.cfn.describe_stacks(StackName=stack_id)["Stacks"]
        self.assertEqual(gone["StackStatus"], "DELETE_COMPLETE")
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            self.cfn.describe_stacks(StackName="five")
        self.assertEqual(cm.exception.response["Error"]["Message"], "Stack with id five does not exist")

    def test_failed_creation_rolls_back_with_its_events(self):
        body = json.dumps({"Resources": {
            "Good": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "cfn-good"}},
            "Bad": {"Type": "AWS::SQS::Queue", "DependsOn": "Good",
                    "Properties": {"QueueName": "cfn-bad", "VisibilityTimeout": 999999}},
        }})
        self.cfn.create_stack(StackName="rb", TemplateBody=body, OnFailure="ROLLBACK")
        [stack] = self.cfn.describe_stacks(StackName="rb")["Stacks"]
        self.assertEqual(stack["StackStatus"], "ROLLBACK_COMPLETE")
        sqs = self.server.client("sqs")
        self.assertEqual(sqs.list_queues().get("QueueUrls", []), [])
        events = self.cfn.describe_stack_events(StackName="rb")["StackEvents"]
        seen = [(e["LogicalResourceId"], e["ResourceStatus"]) for e in reversed(events)]
        self.assertEqual(seen[0], ("rb", "CREATE_IN_PROGRESS"))
        self.assertIn(("Good", "CREATE_COMPLETE"), seen)
        self.assertIn(("rb", "ROLLBACK_IN_PROGRESS"), seen)
        self.assertIn(("Good", "DELETE_COMPLETE"), seen)
        self.assertEqual(seen[-1], ("rb", "ROLLBACK_COMPLETE"))
        [rolling] = [e for e in events if e["ResourceStatus"] == "ROLLBACK_IN_PROGRESS"]
        self.assertEqual(rolling["ResourceStatusReason"],
                         "InvalidAttributeValue: Invalid value for the parameter VisibilityTimeout.")

    def test_export_and_import(self):
        self.cfn.create_stack(StackName="exporter", TemplateBody=template())
        exports = self.cfn.list_exports()["Exports"]
        self.assertEqual([e["Name"] for e in exports], ["cfn-e2e-queue-arn"])
        importer = json.dumps({
            "Resources": {"Q": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "cfn-importer"}}},
            "Outputs": {"Imported": {"Value": {"Fn::ImportValue": "cfn-e2e-queue-arn"}}},
        })
        self.cfn.create_stack(StackName="importer", TemplateBody=importer)
        [stack] = self.cfn.describe_stacks(StackName="importer")["Stacks"]
        self.assertEqual(outputs(stack)["Imported"], exports[0]["Value"])
        # An export another stack imports keeps its stack.
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            self.cfn.delete_stack(StackName="exporter")
        self.assertEqual(cm.exception.response["Error"]["Message"],
                         "Export cfn-e2e-queue-arn cannot be modified or removed because stack importer imports it")
        [exporter] = self.cfn.describe_stacks(StackName="exporter")["Stacks"]
        self.assertEqual(exporter["StackStatus"], "CREATE_COMPLETE")
        self.cfn.delete_stack(StackName="importer")
        self.cfn.delete_stack(StackName="exporter")
        self.assertEqual(self.cfn.list_exports()["Exports"], [])

    def test_aws_cli_creates_describes_and_deletes(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "stack.yaml")
            with open(path, "w") as f:
                f.write("Resources:\n  Q:\n    Type: AWS::SQS::Queue\n    Properties:\n"
                        "      QueueName: cfn-cli-queue\n")
            created = aws_cli(self.server.endpoint, "cloudformation", "create-stack", "--stack-name", "cli",
                              "--template-body", f"file://{path}")
            self.assertEqual(created.returncode, 0, created.stderr)
            self.assertIn("arn:aws:cloudformation:", json.loads(created.stdout)["StackId"])
        described = aws_cli(self.server.endpoint, "cloudformation", "describe-stacks", "--stack-name", "cli")
        self.assertEqual(described.returncode, 0, described.stderr)
        self.assertEqual(json.loads(described.stdout)["Stacks"][0]["StackStatus"], "CREATE_COMPLETE")
        self.server.client("sqs").get_queue_url(QueueName="cfn-cli-queue")
        deleted = aws_cli(self.server.endpoint, "cloudformation", "delete-stack", "--stack-name", "cli")
        self.assertEqual(deleted.returncode, 0, deleted.stderr)
        with self.assertRaises(botocore.exceptions.ClientError):
            self.server.client("sqs").get_queue_url(QueueName="cfn-cli-queue")


if __name__ == "__main__":
    unittest.main()
