"""CloudFormation updates that keep data, each checked in the owning service:
a replaced queue keeps its messages until the update has succeeded (and for
good when it rolls back), also inside a nested stack whose parent fails
afterwards, a global secondary index is added and removed
without losing the table's items, a rollback after a first call that failed
completes, a stream's retention is lowered, a table with a time to live is
updated, a stack's tags reach its function, the cleanup step shows in the
events, and a dropped nested stack that cannot be deleted stays its parent's."""
import json
import unittest

import botocore.exceptions

from harness import ACCOUNT, Server, aws_cli

ASSUME = {"Version": "2012-10-17", "Statement": [
    {"Effect": "Allow", "Principal": {"Service": "lambda.amazonaws.com"}, "Action": "sts:AssumeRole"}]}

# A queue SQS refuses: created after whatever it depends on.
BAD_QUEUE = {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "upd-bad", "VisibilityTimeout": 999999}}


def body(resources):
    return json.dumps({"Resources": resources})


class Updates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"VELK_CFN_SPEC": "offline"}).start()
        cls.cfn = cls.server.client("cloudformation")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def stack(self, name):
        [s] = self.cfn.describe_stacks(StackName=name)["Stacks"]
        return s

    def status(self, name):
        return self.stack(name)["StackStatus"]

    def events(self, name):
        """(logical id, physical id, status) oldest first."""
        out = []
        for page in self.cfn.get_paginator("describe_stack_events").paginate(StackName=name):
            out += [(e["LogicalResourceId"], e.get("PhysicalResourceId"), e["ResourceStatus"]) for e in page["StackEvents"]]
        return list(reversed(out))

    def physical(self, name, logical):
        [r] = [r for r in self.cfn.describe_stack_resources(StackName=name)["StackResources"]
               if r["LogicalResourceId"] == logical]
        return r["PhysicalResourceId"]

    def queue_names(self):
        sqs = self.server.client("sqs")
        return sorted(u.rsplit("/", 1)[1] for u in sqs.list_queues(QueueNamePrefix="upd-").get("QueueUrls", []))

    def test_a_replaced_queue_keeps_its_messages_until_the_update_succeeds(self):
        sqs = self.server.client("sqs")
        self.cfn.create_stack(StackName="upd-q", TemplateBody=body({
            "Q": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "upd-old"}}}))
        old_url = sqs.get_queue_url(QueueName="upd-old")["QueueUrl"]
        sqs.send_message(QueueUrl=old_url, MessageBody="kept")
        old_physical = self.physical("upd-q", "Q")

        # Renamed (a replacement), then a later resource fails: the original
        # comes back with its message, the replacement is gone.
        self.cfn.update_stack(StackName="upd-q", TemplateBody=body({
            "Q": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "upd-new"}},
            "Bad": dict(BAD_QUEUE, DependsOn="Q")}))
        self.assertEqual(self.status("upd-q"), "UPDATE_ROLLBACK_COMPLETE")
        self.assertEqual(self.queue_names(), ["upd-old"])
        self.assertEqual(self.physical("upd-q", "Q"), old_physical)
        got = sqs.receive_message(QueueUrl=old_url, WaitTimeSeconds=0)["Messages"]
        self.assertEqual([m["Body"] for m in got], ["kept"])
        sqs.change_message_visibility(QueueUrl=old_url, ReceiptHandle=got[0]["ReceiptHandle"], VisibilityTimeout=0)
        events = self.events("upd-q")
        cleanup = events.index(("upd-q", self.stack("upd-q")["StackId"], "UPDATE_ROLLBACK_COMPLETE_CLEANUP_IN_PROGRESS"))
        new_deleted = [e for e in events[cleanup:] if e[0] == "Q" and e[2] == "DELETE_COMPLETE"]
        self.assertEqual(len(new_deleted), 1)
        self.assertNotEqual(new_deleted[0][1], old_physical)

        # The same rename alone succeeds; the old queue is deleted only in
        # the cleanup step, after the new one is complete.
        self.cfn.update_stack(StackName="upd-q", TemplateBody=body({
            "Q": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "upd-new"}}}))
        self.assertEqual(self.status("upd-q"), "UPDATE_COMPLETE")
        self.assertEqual(self.queue_names(), ["upd-new"])
        events = self.events("upd-q")
        stack_id = self.stack("upd-q")["StackId"]
        tail = events[events.index(("upd-q", stack_id, "UPDATE_IN_PROGRESS"), len(events) - 8):]
        self.assertEqual([(e[0], e[2]) for e in tail], [
            ("upd-q", "UPDATE_IN_PROGRESS"), ("Q", "CREATE_IN_PROGRESS"), ("Q", "CREATE_COMPLETE"),
            ("upd-q", "UPDATE_COMPLETE_CLEANUP_IN_PROGRESS"), ("Q", "DELETE_IN_PROGRESS"), ("Q", "DELETE_COMPLETE"),
            ("upd-q", "UPDATE_COMPLETE")])
        self.assertEqual(tail[4][1], old_physical)
        self.cfn.delete_stack(StackName="upd-q")
        self.assertEqual(self.queue_names(), [])

    def test_a_nested_stack_keeps_its_original_until_the_root_cleans_up(self):
        s3, sqs = self.server.client("s3"), self.server.client("sqs")
        s3.create_bucket(Bucket="upd-templates")
        s3.put_object(Bucket="upd-templates", Key="child.json", Body=json.dumps({
            "Parameters": {"N": {"Type": "String"}},
            "Resources": {"Q": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": {"Ref": "N"}}}}}))
        nested = lambda name, **more: body(dict({"C": {"Type": "AWS::CloudFormation::Stack", "Properties": {
            "TemplateURL": "https://upd-templates.s3.amazonaws.com/child.json", "Parameters": {"N": name}}}}, **more))
        # Not "upd-": the other tests' queue listings stay their own.
        nest_queues = lambda: sorted(
            u.rsplit("/", 1)[1] for u in sqs.list_queues(QueueNamePrefix="nest-").get("QueueUrls", []))
        self.cfn.create_stack(StackName="upd-nest", TemplateBody=nested("nest-old"))
        self.assertEqual(self.status("upd-nest"), "CREATE_COMPLETE")
        child = self.physical("upd-nest", "C")
        old_physical = self.physical(child, "Q")
        old_url = sqs.get_queue_url(QueueName="nest-old")["QueueUrl"]
        sqs.send_message(QueueUrl=old_url, MessageBody="kept")

        # The child's update (a rename, so a replacement) succeeds, then a
        # resource of the parent fails: the rollback gives the child its
        # original queue back, message and all.
        self.cfn.update_stack(StackName="upd-nest", TemplateBody=nested("nest-new", Bad=dict(BAD_QUEUE, DependsOn="C")))
        self.assertEqual(self.status("upd-nest"), "UPDATE_ROLLBACK_COMPLETE")
        self.assertEqual(self.status(child), "UPDATE_ROLLBACK_COMPLETE")
        self.assertEqual(nest_queues(), ["nest-old"])
        self.assertEqual(self.physical(child, "Q"), old_physical)
        got = sqs.receive_message(QueueUrl=old_url, WaitTimeSeconds=0)["Messages"]
        self.assertEqual([m["Body"] for m in got], ["kept"])
        sqs.change_message_visibility(QueueUrl=old_url, ReceiptHandle=got[0]["ReceiptHandle"], VisibilityTimeout=0)
        statuses = [e[2] for e in self.events(child) if e[0] != "Q"]
        self.assertEqual(statuses[-4:], ["UPDATE_COMPLETE_CLEANUP_IN_PROGRESS", "UPDATE_ROLLBACK_IN_PROGRESS",
                                         "UPDATE_ROLLBACK_COMPLETE_CLEANUP_IN_PROGRESS", "UPDATE_ROLLBACK_COMPLETE"])
        deleted = [e[1] for e in self.events(child) if e[0] == "Q" and e[2] == "DELETE_COMPLETE"]
        self.assertEqual(len(deleted), 1)
        self.assertNotEqual(deleted[0], old_physical)

        # The rename alone succeeds; the child deletes its original only in
        # the cleanup step.
        self.cfn.update_stack(StackName="upd-nest", TemplateBody=nested("nest-new"))
        self.assertEqual(self.status("upd-nest"), "UPDATE_COMPLETE")
        self.assertEqual(self.status(child), "UPDATE_COMPLETE")
        self.assertEqual(nest_queues(), ["nest-new"])
        events = self.events(child)
        tail = events[events.index((child.split("/")[1], child, "UPDATE_IN_PROGRESS"), len(events) - 8):]
        self.assertEqual([(e[0], e[2]) for e in tail], [
            (child.split("/")[1], "UPDATE_IN_PROGRESS"), ("Q", "CREATE_IN_PROGRESS"), ("Q", "CREATE_COMPLETE"),
            (child.split("/")[1], "UPDATE_COMPLETE_CLEANUP_IN_PROGRESS"), ("Q", "DELETE_IN_PROGRESS"),
            ("Q", "DELETE_COMPLETE"), (child.split("/")[1], "UPDATE_COMPLETE")])
        self.assertEqual(tail[4][1], old_physical)
        self.cfn.delete_stack(StackName="upd-nest")
        self.assertEqual(nest_queues(), [])

    def test_a_dropped_nested_stack_whose_export_is_imported_stays_the_parents(self):
        s3 = self.server.client("s3")
        s3.create_bucket(Bucket="upd-exporting")
        s3.put_object(Bucket="upd-exporting", Key="child.json", Body=json.dumps({
            "Resources": {"Q": {"Type": "AWS::SQS::Queue"}},
            "Outputs": {"Name": {"Value": {"Ref": "AWS::StackName"}, "Export": {"Name": "upd-cx"}}}}))
        keep = {"K": {"Type": "AWS::SQS::Queue"}}
        self.cfn.create_stack(StackName="drop-parent", TemplateBody=body(dict(keep, C={
            "Type": "AWS::CloudFormation::Stack",
            "Properties": {"TemplateURL": "https://upd-exporting.s3.amazonaws.com/child.json"}})))
        parent = self.stack("drop-parent")["StackId"]
        child = self.physical("drop-parent", "C")
        self.cfn.create_stack(StackName="drop-importer", TemplateBody=body({"Q": {"Type": "AWS::SQS::Queue", "Properties": {
            "QueueName": {"Fn::Join": ["", ["imp-", {"Fn::ImportValue": "upd-cx"}]]}}}}))
        self.assertEqual(self.status("drop-importer"), "CREATE_COMPLETE")
        held = "Export upd-cx cannot be modified or removed because stack drop-importer imports it"
        exports = lambda: [e["Name"] for e in self.cfn.list_exports()["Exports"]]

        # The update stands; the child it could not delete is still the parent's.
        self.cfn.update_stack(StackName="drop-parent", TemplateBody=body(keep))
        self.assertEqual(self.status("drop-parent"), "UPDATE_COMPLETE")
        listed = {r["LogicalResourceId"]: r for r in
                  self.cfn.list_stack_resources(StackName="drop-parent")["StackResourceSummaries"]}
        self.assertEqual(sorted(listed), ["C", "K"])
        self.assertEqual((listed["C"]["PhysicalResourceId"], listed["C"]["ResourceStatus"]), (child, "DELETE_FAILED"))
        self.assertIn(held, listed["C"]["ResourceStatusReason"])
        self.assertEqual(self.status(child), "CREATE_COMPLETE")

        # Deleting the parent fails while the export is imported, as deleting
        # the child itself does, and leaves the child whole.
        with self.assertRaises(botocore.exceptions.ClientError) as direct:
            self.cfn.delete_stack(StackName=child)
        self.assertIn(held, str(direct.exception))
        self.cfn.delete_stack(StackName="drop-parent")
        self.assertEqual(self.status("drop-parent"), "DELETE_FAILED")
        self.assertIn(held, self.stack("drop-parent")["StackStatusReason"])
        self.assertEqual(self.status(child), "CREATE_COMPLETE")
        self.assertIn("upd-cx", exports())

        # Once nothing imports it, the parent's deletion takes it along.
        self.cfn.delete_stack(StackName="drop-importer")
        self.cfn.delete_stack(StackName="drop-parent")
        self.assertEqual(self.status(parent), "DELETE_COMPLETE")
        self.assertEqual(self.status(child), "DELETE_COMPLETE")
        self.assertNotIn("upd-cx", exports())

    def test_a_global_index_is_added_and_removed_in_place(self):
        ddb = self.server.client("dynamodb")
        keys = {"KeySchema": [{"AttributeName": "k", "KeyType": "HASH"}],
                "BillingMode": "PAY_PER_REQUEST", "TableName": "upd-table"}
        plain = dict(keys, AttributeDefinitions=[{"AttributeName": "k", "AttributeType": "S"}])
        indexed = dict(keys, AttributeDefinitions=[{"AttributeName": "k", "AttributeType": "S"},
                                                   {"AttributeName": "g", "AttributeType": "S"}],
                       GlobalSecondaryIndexes=[{"IndexName": "by-g", "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"}],
                                                "Projection": {"ProjectionType": "ALL"}}])
        table = lambda props: body({"T": {"Type": "AWS::DynamoDB::Table", "Properties": props}})
        self.cfn.create_stack(StackName="upd-gsi", TemplateBody=table(plain))
        created = ddb.describe_table(TableName="upd-table")["Table"]["CreationDateTime"]
        for i in range(3):
            ddb.put_item(TableName="upd-table", Item={"k": {"S": f"k{i}"}, "g": {"S": "same"}})

        self.cfn.update_stack(StackName="upd-gsi", TemplateBody=table(indexed))
        self.assertEqual(self.status("upd-gsi"), "UPDATE_COMPLETE")
        described = ddb.describe_table(TableName="upd-table")["Table"]
        self.assertEqual(described["CreationDateTime"], created)
        self.assertEqual([g["IndexName"] for g in described["GlobalSecondaryIndexes"]], ["by-g"])
        self.assertEqual(ddb.scan(TableName="upd-table")["Count"], 3)
        found = ddb.query(TableName="upd-table", IndexName="by-g", KeyConditionExpression="g = :g",
                          ExpressionAttributeValues={":g": {"S": "same"}})
        self.assertEqual(found["Count"], 3)
        self.assertNotIn("DELETE_COMPLETE", [e[2] for e in self.events("upd-gsi")])

        self.cfn.update_stack(StackName="upd-gsi", TemplateBody=table(plain))
        self.assertEqual(self.status("upd-gsi"), "UPDATE_COMPLETE")
        described = ddb.describe_table(TableName="upd-table")["Table"]
        self.assertNotIn("GlobalSecondaryIndexes", described)
        self.assertEqual(ddb.scan(TableName="upd-table")["Count"], 3)

        # The key still makes a new table.
        plan = self.cfn.create_change_set(StackName="upd-gsi", ChangeSetName="rekey", TemplateBody=table(
            dict(keys, KeySchema=[{"AttributeName": "g", "KeyType": "HASH"}],
                 AttributeDefinitions=[{"AttributeName": "g", "AttributeType": "S"}])))
        changes = self.cfn.describe_change_set(ChangeSetName=plan["Id"])["Changes"]
        self.assertEqual(changes[0]["ResourceChange"]["Replacement"], "True")
        self.cfn.delete_stack(StackName="upd-gsi")

    def test_a_first_call_that_fails_rolls_back_completely(self):
        iam = self.server.client("iam")
        role = {"Type": "AWS::IAM::Role", "Properties": {"RoleName": "upd-role", "AssumeRolePolicyDocument": ASSUME}}
        policy = lambda roles: {"Type": "AWS::IAM::Policy", "Properties": {
            "PolicyName": "upd-inline", "Roles": roles,
            "PolicyDocument": {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}}}
        self.cfn.create_stack(StackName="upd-iam", TemplateBody=body({"R": role, "P": policy([{"Ref": "R"}])}))
        self.assertEqual(self.status("upd-iam"), "CREATE_COMPLETE")

        missing = dict(role, Properties=dict(role["Properties"],
                                             ManagedPolicyArns=[f"arn:aws:iam::{ACCOUNT}:policy/upd-no-such-policy"]))
        self.cfn.update_stack(StackName="upd-iam", TemplateBody=body({"R": missing, "P": policy([{"Ref": "R"}])}))
        stack = self.stack("upd-iam")
        self.assertEqual(stack["StackStatus"], "UPDATE_ROLLBACK_COMPLETE")
        self.assertTrue(stack["StackStatusReason"].startswith("NoSuchEntity"), stack["StackStatusReason"])
        self.assertEqual(iam.list_attached_role_policies(RoleName="upd-role")["AttachedPolicies"], [])

        self.cfn.update_stack(StackName="upd-iam", TemplateBody=body({"R": role, "P": policy(["upd-no-such-role"])}))
        stack = self.stack("upd-iam")
        self.assertEqual(stack["StackStatus"], "UPDATE_ROLLBACK_COMPLETE")
        self.assertTrue(stack["StackStatusReason"].startswith("NoSuchEntity"), stack["StackStatusReason"])
        # IAM answers no GetRolePolicy yet: the role still holding its inline
        # policy shows as IAM refusing to delete it.
        with self.assertRaises(botocore.exceptions.ClientError) as held:
            iam.delete_role(RoleName="upd-role")
        self.assertEqual(held.exception.response["Error"]["Code"], "DeleteConflict")

        # The stack is whole: a later update goes through.
        self.cfn.update_stack(StackName="upd-iam", TemplateBody=body({"R": role}))
        self.assertEqual(self.status("upd-iam"), "UPDATE_COMPLETE")
        self.cfn.delete_stack(StackName="upd-iam")

    def test_stream_retention_is_lowered(self):
        kinesis = self.server.client("kinesis")
        stream = lambda hours, tags: body({"S": {"Type": "AWS::Kinesis::Stream", "Properties": {
            "Name": "upd-stream", "ShardCount": 1, "RetentionPeriodHours": hours, "Tags": tags}}})
        self.cfn.create_stack(StackName="upd-stream", TemplateBody=stream(72, []))
        summary = lambda: kinesis.describe_stream_summary(StreamName="upd-stream")["StreamDescriptionSummary"]
        self.assertEqual(summary()["RetentionPeriodHours"], 72)
        self.cfn.update_stack(StackName="upd-stream", TemplateBody=stream(48, []))
        self.assertEqual(self.status("upd-stream"), "UPDATE_COMPLETE")
        self.assertEqual(summary()["RetentionPeriodHours"], 48)
        # Neither retention nor shards are sent again when only a tag changes.
        self.cfn.update_stack(StackName="upd-stream", TemplateBody=stream(48, [{"Key": "a", "Value": "1"}]))
        self.assertEqual(self.status("upd-stream"), "UPDATE_COMPLETE")
        self.assertEqual((summary()["RetentionPeriodHours"], summary()["OpenShardCount"]), (48, 1))
        self.assertEqual(kinesis.list_tags_for_stream(StreamName="upd-stream")["Tags"], [{"Key": "a", "Value": "1"}])
        self.cfn.delete_stack(StackName="upd-stream")

    def test_a_table_with_a_time_to_live_is_updated(self):
        ddb = self.server.client("dynamodb")
        table = lambda tags: body({"T": {"Type": "AWS::DynamoDB::Table", "Properties": {
            "TableName": "upd-ttl", "BillingMode": "PAY_PER_REQUEST",
            "KeySchema": [{"AttributeName": "k", "KeyType": "HASH"}],
            "AttributeDefinitions": [{"AttributeName": "k", "AttributeType": "S"}],
            "TimeToLiveSpecification": {"AttributeName": "expires", "Enabled": True}, "Tags": tags}}})
        self.cfn.create_stack(StackName="upd-ttl", TemplateBody=table([]))
        self.assertEqual(self.status("upd-ttl"), "CREATE_COMPLETE")
        self.cfn.update_stack(StackName="upd-ttl", TemplateBody=table([{"Key": "team", "Value": "a"}]))
        self.assertEqual(self.status("upd-ttl"), "UPDATE_COMPLETE", self.stack("upd-ttl").get("StackStatusReason"))
        ttl = ddb.describe_time_to_live(TableName="upd-ttl")["TimeToLiveDescription"]
        self.assertEqual((ttl["TimeToLiveStatus"], ttl["AttributeName"]), ("ENABLED", "expires"))
        arn = ddb.describe_table(TableName="upd-ttl")["Table"]["TableArn"]
        self.assertEqual(ddb.list_tags_of_resource(ResourceArn=arn)["Tags"], [{"Key": "team", "Value": "a"}])
        self.cfn.delete_stack(StackName="upd-ttl")

    def test_stack_tags_reach_a_function(self):
        lam = self.server.client("lambda")
        template = body({
            "Role": {"Type": "AWS::IAM::Role", "Properties": {"RoleName": "upd-fn-role", "AssumeRolePolicyDocument": ASSUME}},
            "Fn": {"Type": "AWS::Lambda::Function", "Properties": {
                "FunctionName": "upd-fn", "Runtime": "python3.12", "Handler": "app.handler",
                "Role": {"Fn::GetAtt": ["Role", "Arn"]}, "Code": {"ZipFile": "def handler(e, c):\n    return e\n"},
                "Tags": [{"Key": "own", "Value": "1"}]}}})
        self.cfn.create_stack(StackName="upd-fn", TemplateBody=template, Tags=[{"Key": "team", "Value": "a"}])
        arn = lam.get_function(FunctionName="upd-fn")["Configuration"]["FunctionArn"]
        self.assertEqual(lam.list_tags(Resource=arn)["Tags"], {"own": "1", "team": "a"})

        # Through the aws CLI, as a pipeline would change a stack's tags.
        done = aws_cli(self.server.endpoint, "cloudformation", "update-stack", "--stack-name", "upd-fn",
                       "--use-previous-template", "--tags", "Key=team,Value=b", "Key=cost,Value=c")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.status("upd-fn"), "UPDATE_COMPLETE", self.stack("upd-fn").get("StackStatusReason"))
        self.assertEqual(lam.list_tags(Resource=arn)["Tags"], {"own": "1", "team": "b", "cost": "c"})
        self.cfn.update_stack(StackName="upd-fn", UsePreviousTemplate=True, Tags=[{"Key": "cost", "Value": "c"}])
        self.assertEqual(self.status("upd-fn"), "UPDATE_COMPLETE")
        self.assertEqual(lam.list_tags(Resource=arn)["Tags"], {"own": "1", "cost": "c"})
        self.cfn.delete_stack(StackName="upd-fn")
        with self.assertRaises(botocore.exceptions.ClientError):
            lam.get_function(FunctionName="upd-fn")


if __name__ == "__main__":
    unittest.main()
