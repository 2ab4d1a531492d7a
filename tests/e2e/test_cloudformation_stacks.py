"""CloudFormation stacks through boto3, each resource checked with its own
service's client: functions, roles and policies, every type updated in place
and replaced, nested stacks read from S3, stack policies, retention, forced
deletion, termination protection, event paging, every way a creation can
fail and an update that rolls back."""
import json
import unittest

import botocore.exceptions

from harness import ACCOUNT, Server

ASSUME = {"Version": "2012-10-17", "Statement": [
    {"Effect": "Allow", "Principal": {"Service": "lambda.amazonaws.com"}, "Action": "sts:AssumeRole"}]}


def body(resources, outputs=None):
    t = {"Resources": resources}
    if outputs:
        t["Outputs"] = outputs
    return json.dumps(t)


def outputs(stack):
    return {o["OutputKey"]: o["OutputValue"] for o in stack.get("Outputs", [])}


class StackTestCase(unittest.TestCase):
    def setUp(self):
        # A server each: the tests reuse resource names.
        self.server = Server(env={"VELK_CFN_SPEC": "offline"}).start()
        self.addCleanup(self.server.tmp.cleanup)
        self.addCleanup(self.server.stop)
        self.cfn = self.server.client("cloudformation")

    def stack(self, name):
        [s] = self.cfn.describe_stacks(StackName=name)["Stacks"]
        return s

    def status(self, name):
        return self.stack(name)["StackStatus"]

    def events(self, name):
        """(logical id, status, reason) oldest first, every page read."""
        out = []
        for page in self.cfn.get_paginator("describe_stack_events").paginate(StackName=name):
            out += [(e["LogicalResourceId"], e["ResourceStatus"], e.get("ResourceStatusReason"))
                    for e in page["StackEvents"]]
        return list(reversed(out))

    def resources(self, name):
        return {r["LogicalResourceId"]: r for r in self.cfn.describe_stack_resources(StackName=name)["StackResources"]}

    def refused(self, call, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            call(**kwargs)
        return cm.exception.response["Error"]


class FunctionsRolesAndPolicies(StackTestCase):
    def template(self, function="cfn-fn", description="first", statement_action="sqs:*"):
        return json.dumps({
            "Parameters": {"ManagedArn": {"Type": "String"}},
            "Resources": {
                "Role": {"Type": "AWS::IAM::Role", "Properties": {
                    "RoleName": "cfn-fn-role", "Description": description, "AssumeRolePolicyDocument": ASSUME,
                    "ManagedPolicyArns": [{"Ref": "ManagedArn"}]}},
                "Inline": {"Type": "AWS::IAM::Policy", "Properties": {
                    "PolicyName": "cfn-inline", "Roles": [{"Ref": "Role"}],
                    "PolicyDocument": {"Version": "2012-10-17", "Statement": [
                        {"Effect": "Allow", "Action": statement_action, "Resource": "*"}]}}},
                "Fn": {"Type": "AWS::Lambda::Function", "DependsOn": "Inline", "Properties": {
                    "FunctionName": function, "Runtime": "python3.12", "Handler": "app.handler",
                    "Role": {"Fn::GetAtt": ["Role", "Arn"]}, "Timeout": "7",
                    "Code": {"ZipFile": "def handler(event, context):\n    return event\n"},
                    "Tags": [{"Key": "team", "Value": "cfn"}]}}},
            "Outputs": {"FunctionRef": {"Value": {"Ref": "Fn"}}, "FunctionArn": {"Value": {"Fn::GetAtt": ["Fn", "Arn"]}},
                        "RoleRef": {"Value": {"Ref": "Role"}}}})

    def test_created_updated_replaced_and_deleted(self):
        iam, lam = self.server.client("iam"), self.server.client("lambda")
        arn = iam.create_policy(PolicyName="cfn-managed", PolicyDocument=json.dumps({
            "Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))["Policy"]["Arn"]
        params = [{"ParameterKey": "ManagedArn", "ParameterValue": arn}]
        self.cfn.create_stack(StackName="fn", TemplateBody=self.template(), Parameters=params)
        stack = self.stack("fn")
        self.assertEqual(stack["StackStatus"], "CREATE_COMPLETE", stack.get("StackStatusReason"))
        out = outputs(stack)
        # Ref of a function and of a role give their names, as in AWS.
        self.assertEqual(out["FunctionRef"], "cfn-fn")
        self.assertEqual(out["RoleRef"], "cfn-fn-role")
        role = iam.get_role(RoleName="cfn-fn-role")["Role"]
        self.assertEqual(role["Description"], "first")
        self.assertEqual([p["PolicyArn"] for p in iam.list_attached_role_policies(RoleName="cfn-fn-role")
                          ["AttachedPolicies"]], [arn])
        # IAM answers no GetRolePolicy yet: the inline policy shows as the
        # stack's resource.
        self.assertEqual(self.resources("fn")["Inline"]["PhysicalResourceId"], "cfn-inline")
        fn = lam.get_function(FunctionName="cfn-fn")
        self.assertEqual(fn["Configuration"]["FunctionArn"], out["FunctionArn"])
        self.assertEqual(fn["Configuration"]["Role"], role["Arn"])
        self.assertEqual(fn["Configuration"]["Timeout"], 7)
        self.assertEqual(fn["Tags"]["team"], "cfn")

        # In place: the role's description and the inline policy's document.
        self.cfn.update_stack(StackName="fn", TemplateBody=self.template(description="second", statement_action="sns:*"),
                              Parameters=params)
        self.assertEqual(self.status("fn"), "UPDATE_COMPLETE", self.stack("fn").get("StackStatusReason"))
        self.assertEqual(iam.get_role(RoleName="cfn-fn-role")["Role"]["Description"], "second")
        self.assertEqual(self.resources("fn")["Inline"]["ResourceStatus"], "UPDATE_COMPLETE")
        self.assertEqual(lam.get_function(FunctionName="cfn-fn")["Configuration"]["Timeout"], 7)

        # Replaced: a new function name makes a new function and drops the old.
        self.cfn.update_stack(StackName="fn", TemplateBody=self.template(
            description="second", statement_action="sns:*", function="cfn-fn-2"), Parameters=params)
        self.assertEqual(self.status("fn"), "UPDATE_COMPLETE", self.stack("fn").get("StackStatusReason"))
        self.assertEqual(lam.get_function(FunctionName="cfn-fn-2")["Configuration"]["Role"], role["Arn"])
        self.assertEqual(self.refused(lam.get_function, FunctionName="cfn-fn")["Code"], "ResourceNotFoundException")
        self.assertEqual(outputs(self.stack("fn"))["FunctionRef"], "cfn-fn-2")

        self.cfn.delete_stack(StackName="fn")
        self.assertEqual(self.refused(iam.get_role, RoleName="cfn-fn-role")["Code"], "NoSuchEntity")
        self.assertEqual(lam.list_functions()["Functions"], [])
        # The managed policy is the account's own: it stays, detached.
        self.assertEqual(iam.get_policy(PolicyArn=arn)["Policy"]["AttachmentCount"], 0)

    def test_function_configuration_change_rolls_back(self):
        lam = self.server.client("lambda")
        fn = {"Role": {"Type": "AWS::IAM::Role", "Properties": {"RoleName": "r", "AssumeRolePolicyDocument": ASSUME}},
              "Fn": {"Type": "AWS::Lambda::Function", "Properties": {
                  "FunctionName": "f", "Runtime": "python3.12", "Handler": "app.handler", "Timeout": 3,
                  "Role": {"Fn::GetAtt": ["Role", "Arn"]}, "Code": {"ZipFile": "x"}}}}
        self.cfn.create_stack(StackName="f", TemplateBody=body(fn))
        fn["Fn"]["Properties"]["Timeout"] = 9
        self.cfn.update_stack(StackName="f", TemplateBody=body(fn))
        stack = self.stack("f")
        self.assertEqual(stack["StackStatus"], "UPDATE_ROLLBACK_COMPLETE")
        self.assertEqual(stack["StackStatusReason"],
                         "ValidationError: Updating AWS::Lambda::Function configuration is not supported")
        self.assertEqual(lam.get_function(FunctionName="f")["Configuration"]["Timeout"], 3)


class EveryTypeInPlaceAndReplaced(StackTestCase):
    """Per type: its properties at creation, changed in place, and changed so
    that it is replaced; what its own service says of the resource the
    stack's physical id names after each step; and its service's listing."""

    def test_each_type(self):
        sns, ddb, kinesis, s3, iam, sqs = (self.server.client(s) for s in
                                          ("sns", "dynamodb", "kinesis", "s3", "iam", "sqs"))
        key = lambda name: {"KeySchema": [{"AttributeName": name, "KeyType": "HASH"}],
                            "AttributeDefinitions": [{"AttributeName": name, "AttributeType": "S"}]}
        throughput = lambda read: {"ProvisionedThroughput": {"ReadCapacityUnits": read, "WriteCapacityUnits": 1}}

        def table(physical):
            t = ddb.describe_table(TableName=physical)["Table"]
            return t["KeySchema"][0]["AttributeName"], t["ProvisionedThroughput"]["ReadCapacityUnits"]

        def versioning(physical):
            return s3.get_bucket_versioning(Bucket=physical).get("Status")

        iam.create_role(RoleName="holder", AssumeRolePolicyDocument=json.dumps(ASSUME))
        def held():
            try:
                iam.delete_role(RoleName="holder")
                return []
            except botocore.exceptions.ClientError as e:
                return [e.response["Error"]["Code"]]

        doc = lambda action: {"Version": "2012-10-17",
                              "Statement": [{"Effect": "Allow", "Action": action, "Resource": "*"}]}
        cases = [  # (type, created, in place, replaced, read(physical id), values after each step, listing)
            ("AWS::SQS::Queue", {"QueueName": "q1"}, {"QueueName": "q1", "DelaySeconds": 4},
             {"QueueName": "q2", "DelaySeconds": 4},
             lambda p: (p.rsplit("/", 1)[1], sqs.get_queue_attributes(QueueUrl=p, AttributeNames=["DelaySeconds"])
                        ["Attributes"]["DelaySeconds"]),
             [("q1", "0"), ("q1", "4"), ("q2", "4")], lambda: sqs.list_queues().get("QueueUrls", [])),
            ("AWS::SNS::Topic", {"TopicName": "t1", "DisplayName": "one"}, {"TopicName": "t1", "DisplayName": "two"},
             {"TopicName": "t2", "DisplayName": "two"},
             lambda p: (p.rsplit(":", 1)[1], sns.get_topic_attributes(TopicArn=p)["Attributes"]["DisplayName"]),
             [("t1", "one"), ("t1", "two"), ("t2", "two")], lambda: sns.list_topics()["Topics"]),
            ("AWS::DynamoDB::Table", dict(key("a"), **throughput(1)), dict(key("a"), **throughput("5")),
             dict(key("b"), **throughput("5")), table,
             [("a", 1), ("a", 5), ("b", 5)], lambda: ddb.list_tables()["TableNames"]),
            ("AWS::Kinesis::Stream", {"Name": "k1", "ShardCount": 1},
             {"Name": "k1", "ShardCount": 1, "RetentionPeriodHours": 48},
             {"Name": "k2", "ShardCount": 1, "RetentionPeriodHours": 48},
             lambda p: (p, kinesis.describe_stream_summary(StreamName=p)
                        ["StreamDescriptionSummary"]["RetentionPeriodHours"]),
             [("k1", 24), ("k1", 48), ("k2", 48)], lambda: kinesis.list_streams()["StreamNames"]),
            ("AWS::S3::Bucket", {"BucketName": "cfn-b1"},
             {"BucketName": "cfn-b1", "VersioningConfiguration": {"Status": "Enabled"}},
             {"BucketName": "cfn-b2", "VersioningConfiguration": {"Status": "Enabled"}},
             lambda p: (p, versioning(p)),
             [("cfn-b1", None), ("cfn-b1", "Enabled"), ("cfn-b2", "Enabled")], lambda: s3.list_buckets()["Buckets"]),
            ("AWS::IAM::Role", {"RoleName": "r1", "AssumeRolePolicyDocument": ASSUME, "Description": "one"},
             {"RoleName": "r1", "AssumeRolePolicyDocument": ASSUME, "Description": "two"},
             {"RoleName": "r2", "AssumeRolePolicyDocument": ASSUME, "Description": "two"},
             lambda p: (p, iam.get_role(RoleName=p)["Role"]["Description"]),
             [("r1", "one"), ("r1", "two"), ("r2", "two")],
             lambda: [r for r in iam.list_roles()["Roles"] if r["RoleName"] != "holder"]),
            # IAM answers no GetRolePolicy yet: an inline policy shows as the
            # conflict it gives DeleteRole of its role (the last case deletes
            # that role once the policy is gone).
            ("AWS::IAM::Policy", {"PolicyName": "p1", "Roles": ["holder"], "PolicyDocument": doc("sqs:*")},
             {"PolicyName": "p1", "Roles": ["holder"], "PolicyDocument": doc("sns:*")},
             {"PolicyName": "p2", "Roles": ["holder"], "PolicyDocument": doc("sns:*")},
             lambda p: (p, len(held())), [("p1", 1), ("p1", 1), ("p2", 1)], held),
        ]
        for kind, first, in_place, replaced, read, values, listing in cases:
            with self.subTest(kind):
                name = kind.split("::")[1].lower()
                steps = [first, in_place, replaced]
                for i, properties in enumerate(steps):
                    template = body({"R": {"Type": kind, "Properties": properties}})
                    if i == 0:
                        self.cfn.create_stack(StackName=name, TemplateBody=template)
                    else:
                        self.cfn.update_stack(StackName=name, TemplateBody=template)
                    stack = self.stack(name)
                    self.assertEqual(stack["StackStatus"], ["CREATE_COMPLETE", "UPDATE_COMPLETE"][min(i, 1)],
                                     stack.get("StackStatusReason"))
                    physical = self.resources(name)["R"]["PhysicalResourceId"]
                    got = read(physical)
                    if kind == "AWS::DynamoDB::Table":
                        # A generated table name: replaced means renamed.
                        if i == 1:
                            self.assertEqual(physical, before)
                        if i == 2:
                            self.assertNotEqual(physical, before)
                    self.assertEqual(got, values[i])
                    self.assertEqual(len(listing()), 1, listing())
                    before = physical
                self.cfn.delete_stack(StackName=name)
                self.assertEqual(listing(), [])


class NestedStacks(StackTestCase):
    def test_child_template_from_s3_created_updated_and_deleted(self):
        s3, sqs = self.server.client("s3"), self.server.client("sqs")
        s3.create_bucket(Bucket="cfn-templates")
        s3.put_object(Bucket="cfn-templates", Key="child.json", Body=json.dumps({
            "Parameters": {"Delay": {"Type": "String"}},
            "Resources": {"Q": {"Type": "AWS::SQS::Queue",
                                "Properties": {"QueueName": "cfn-child-q", "DelaySeconds": {"Ref": "Delay"}}}},
            "Outputs": {"Url": {"Value": {"Ref": "Q"}}}}).encode())
        parent = lambda delay: body({"Child": {"Type": "AWS::CloudFormation::Stack", "Properties": {
            "TemplateURL": "https://cfn-templates.s3.amazonaws.com/child.json",
            "Parameters": {"Delay": delay}}}}, {"ChildUrl": {"Value": {"Fn::GetAtt": ["Child", "Outputs.Url"]}}})
        parent_id = self.cfn.create_stack(StackName="parent", TemplateBody=parent("2"))["StackId"]
        stack = self.stack("parent")
        self.assertEqual(stack["StackStatus"], "CREATE_COMPLETE", stack.get("StackStatusReason"))
        url = sqs.get_queue_url(QueueName="cfn-child-q")["QueueUrl"]
        self.assertEqual(outputs(stack)["ChildUrl"], url)
        self.assertEqual(sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["DelaySeconds"])
                         ["Attributes"]["DelaySeconds"], "2")
        child_id = self.resources("parent")["Child"]["PhysicalResourceId"]
        child = self.stack(child_id)
        self.assertEqual((child["ParentId"], child["RootId"]), (parent_id, parent_id))
        self.assertEqual(child["StackStatus"], "CREATE_COMPLETE")

        self.cfn.update_stack(StackName="parent", TemplateBody=parent("4"))
        self.assertEqual(self.status("parent"), "UPDATE_COMPLETE")
        self.assertEqual(self.status(child_id), "UPDATE_COMPLETE")
        self.assertEqual(sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["DelaySeconds"])
                         ["Attributes"]["DelaySeconds"], "4")

        self.cfn.delete_stack(StackName="parent")
        self.assertEqual(self.status(child_id), "DELETE_COMPLETE")
        self.assertEqual(sqs.list_queues().get("QueueUrls", []), [])

    def test_missing_child_template_fails_the_parent(self):
        self.server.client("s3").create_bucket(Bucket="cfn-templates")
        self.cfn.create_stack(StackName="parent", TemplateBody=body({"Child": {
            "Type": "AWS::CloudFormation::Stack",
            "Properties": {"TemplateURL": "https://cfn-templates.s3.amazonaws.com/none.json"}}}))
        self.assertEqual(self.status("parent"), "ROLLBACK_COMPLETE")
        [failed] = [e for e in self.events("parent") if e[:2] == ("Child", "CREATE_FAILED")]
        self.assertTrue(failed[2].startswith("NoSuchKey: "), failed)


class PoliciesRetentionAndDeletion(StackTestCase):
    def queue(self, name="cfn-q", timeout=30):
        return {"Q": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": name, "VisibilityTimeout": timeout}}}

    def test_stack_policy_refuses_a_replacement(self):
        policy = json.dumps({"Statement": [
            {"Effect": "Allow", "Action": "Update:*", "Principal": "*", "Resource": "*"},
            {"Effect": "Deny", "Action": "Update:Replace", "Principal": "*", "Resource": "LogicalResourceId/Q"}]})
        self.cfn.create_stack(StackName="p", TemplateBody=body(self.queue()), StackPolicyBody=policy)
        error = self.refused(self.cfn.update_stack, StackName="p", TemplateBody=body(self.queue(name="cfn-q2")))
        self.assertEqual((error["Code"], error["Message"]),
                         ("ValidationError", "Action denied by stack policy: Update:Replace on LogicalResourceId/Q"))
        self.assertEqual(self.status("p"), "CREATE_COMPLETE")
        self.server.client("sqs").get_queue_url(QueueName="cfn-q")
        # A change in place passes; so does the replacement with a policy for this update.
        self.cfn.update_stack(StackName="p", TemplateBody=body(self.queue(timeout=40)))
        self.assertEqual(self.status("p"), "UPDATE_COMPLETE")
        self.cfn.update_stack(StackName="p", TemplateBody=body(self.queue(name="cfn-q2", timeout=40)),
                              StackPolicyDuringUpdateBody=json.dumps({"Statement": [
                                  {"Effect": "Allow", "Action": "Update:*", "Principal": "*", "Resource": "*"}]}))
        self.assertEqual(self.status("p"), "UPDATE_COMPLETE")
        self.server.client("sqs").get_queue_url(QueueName="cfn-q2")

    def test_deletion_policy_retain_keeps_the_resource(self):
        sqs = self.server.client("sqs")
        kept = {"Type": "AWS::SQS::Queue", "DeletionPolicy": "Retain", "Properties": {"QueueName": "cfn-kept"}}
        self.cfn.create_stack(StackName="r", TemplateBody=body(dict(self.queue(), Kept=kept)))
        stack_id = self.stack("r")["StackId"]
        self.cfn.delete_stack(StackName="r")
        self.assertEqual(self.status(stack_id), "DELETE_COMPLETE")
        self.assertEqual([u.rsplit("/", 1)[1] for u in sqs.list_queues()["QueueUrls"]], ["cfn-kept"])
        self.assertIn(("Kept", "DELETE_SKIPPED", None), self.events(stack_id))
        self.assertIn(("Q", "DELETE_COMPLETE", None), self.events(stack_id))

    def test_failed_deletion_then_retained_or_forced(self):
        s3 = self.server.client("s3")
        buckets = {"A": {"Type": "AWS::S3::Bucket", "Properties": {"BucketName": "cfn-full-a"}},
                   "B": {"Type": "AWS::S3::Bucket", "Properties": {"BucketName": "cfn-full-b"}},
                   "Q": self.queue()["Q"]}
        for name in ("retain", "force"):
            with self.subTest(name):
                stack_id = self.cfn.create_stack(StackName=name, TemplateBody=body(buckets))["StackId"]
                s3.put_object(Bucket="cfn-full-a", Key="k", Body=b"x")
                self.cfn.delete_stack(StackName=name)
                stack = self.stack(name)
                self.assertEqual(stack["StackStatus"], "DELETE_FAILED")
                self.assertTrue(stack["StackStatusReason"].startswith("BucketNotEmpty: "), stack["StackStatusReason"])
                self.assertEqual(self.resources(name)["A"]["ResourceStatus"], "DELETE_FAILED")
                if name == "retain":
                    self.assertEqual(self.refused(self.cfn.delete_stack, StackName=name, RetainResources=["Nope"])
                                     ["Message"], "Resource Nope does not exist in stack retain")
                    self.cfn.delete_stack(StackName=name, RetainResources=["A"])
                else:
                    self.cfn.delete_stack(StackName=name, DeletionMode="FORCE_DELETE_STACK")
                self.assertEqual(self.status(stack_id), "DELETE_COMPLETE")
                self.assertEqual([b["Name"] for b in s3.list_buckets()["Buckets"]], ["cfn-full-a"])
                self.assertEqual(self.server.client("sqs").list_queues().get("QueueUrls", []), [])
                s3.delete_object(Bucket="cfn-full-a", Key="k")
                s3.delete_bucket(Bucket="cfn-full-a")

    def test_termination_protection_refuses_deletion(self):
        self.cfn.create_stack(StackName="guarded", TemplateBody=body(self.queue()), EnableTerminationProtection=True)
        self.assertTrue(self.stack("guarded")["EnableTerminationProtection"])
        error = self.refused(self.cfn.delete_stack, StackName="guarded")
        self.assertEqual((error["Code"], error["Message"]), (
            "ValidationError", "Stack [guarded] cannot be deleted while TerminationProtection is enabled."))
        self.assertEqual(self.status("guarded"), "CREATE_COMPLETE")
        self.server.client("sqs").get_queue_url(QueueName="cfn-q")


class FailuresAndRollbacks(StackTestCase):
    # The second queue's timeout is out of SQS's range: its CreateQueue fails.
    FAILING = {"Good": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "cfn-good"}},
               "Bad": {"Type": "AWS::SQS::Queue", "DependsOn": "Good",
                       "Properties": {"QueueName": "cfn-bad", "VisibilityTimeout": 999999}}}
    WHY = "InvalidAttributeValue: Invalid value for the parameter VisibilityTimeout."

    def queues(self):
        return sorted(u.rsplit("/", 1)[1] for u in self.server.client("sqs").list_queues().get("QueueUrls", []))

    def test_every_on_failure_mode(self):
        cases = [  # (create_stack arguments, final status, resources left, queues left)
            ({}, "ROLLBACK_COMPLETE", {}, []),
            ({"OnFailure": "ROLLBACK"}, "ROLLBACK_COMPLETE", {}, []),
            ({"OnFailure": "DELETE"}, "DELETE_COMPLETE", None, []),
            ({"OnFailure": "DO_NOTHING"}, "CREATE_FAILED",
             {"Good": "CREATE_COMPLETE", "Bad": "CREATE_FAILED"}, ["cfn-good"]),
            ({"DisableRollback": True}, "CREATE_FAILED",
             {"Good": "CREATE_COMPLETE", "Bad": "CREATE_FAILED"}, ["cfn-good"]),
        ]
        for i, (args, final, left, queues) in enumerate(cases):
            with self.subTest(args=args):
                name = f"s{i}"
                stack_id = self.cfn.create_stack(StackName=name, TemplateBody=body(self.FAILING), **args)["StackId"]
                stack = self.stack(stack_id)
                self.assertEqual((stack["StackStatus"], stack.get("StackStatusReason")),
                                 (final, None if final == "DELETE_COMPLETE" else self.WHY))
                if left is not None:
                    self.assertEqual({k: r["ResourceStatus"] for k, r in self.resources(name).items()}, left)
                self.assertEqual(self.queues(), queues)
                events = [e for e in self.events(stack_id) if e[0] == "Bad"]
                expected = [("Bad", "CREATE_IN_PROGRESS", None), ("Bad", "CREATE_FAILED", self.WHY)]
                if final != "CREATE_FAILED":
                    expected += [("Bad", "DELETE_IN_PROGRESS", self.WHY), ("Bad", "DELETE_COMPLETE", None)]
                self.assertEqual(events, expected)
                seen = [e[:2] for e in self.events(stack_id)]
                if final == "ROLLBACK_COMPLETE":
                    self.assertEqual(seen, [
                        (name, "CREATE_IN_PROGRESS"), ("Good", "CREATE_IN_PROGRESS"), ("Good", "CREATE_COMPLETE"),
                        ("Bad", "CREATE_IN_PROGRESS"), ("Bad", "CREATE_FAILED"), (name, "ROLLBACK_IN_PROGRESS"),
                        ("Bad", "DELETE_IN_PROGRESS"), ("Bad", "DELETE_COMPLETE"),
                        ("Good", "DELETE_IN_PROGRESS"), ("Good", "DELETE_COMPLETE"), (name, "ROLLBACK_COMPLETE")])
                if final == "CREATE_FAILED":
                    # The failed stack deletes, the resource that never was included.
                    self.cfn.delete_stack(StackName=name)
                    self.assertEqual(self.status(stack_id), "DELETE_COMPLETE")
                    self.assertEqual(self.queues(), [])
        error = self.refused(self.cfn.create_stack, StackName="x", TemplateBody=body(self.FAILING), OnFailure="LATER")
        self.assertEqual(error["Message"], "OnFailure must be ROLLBACK, DELETE or DO_NOTHING")

    def test_update_rolls_back_with_statuses_and_events(self):
        sns, sqs = self.server.client("sns"), self.server.client("sqs")
        tpl = lambda display, timeout, extra=None: body(dict({
            "T": {"Type": "AWS::SNS::Topic", "Properties": {"TopicName": "cfn-t", "DisplayName": display}},
            "Q": {"Type": "AWS::SQS::Queue", "DependsOn": "T",
                  "Properties": {"QueueName": "cfn-q", "VisibilityTimeout": timeout}}}, **(extra or {})))
        self.cfn.create_stack(StackName="u", TemplateBody=tpl("before", 30))
        arn = f"arn:aws:sns:us-east-1:{ACCOUNT}:cfn-t"
        url = sqs.get_queue_url(QueueName="cfn-q")["QueueUrl"]
        created = len(self.events("u"))

        # The topic changes first, then the queue's change is refused: both come back.
        self.cfn.update_stack(StackName="u", TemplateBody=tpl("after", 999999))
        stack = self.stack("u")
        why = "InvalidAttributeValue: Invalid value for the parameter VisibilityTimeout."
        self.assertEqual((stack["StackStatus"], stack["StackStatusReason"]), ("UPDATE_ROLLBACK_COMPLETE", why))
        self.assertEqual(sns.get_topic_attributes(TopicArn=arn)["Attributes"]["DisplayName"], "before")
        self.assertEqual(sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["VisibilityTimeout"])
                         ["Attributes"]["VisibilityTimeout"], "30")
        self.assertEqual(self.events("u")[created:], [
            ("u", "UPDATE_IN_PROGRESS", None),
            ("T", "UPDATE_IN_PROGRESS", None), ("T", "UPDATE_COMPLETE", None),
            ("Q", "UPDATE_IN_PROGRESS", None), ("Q", "UPDATE_FAILED", why),
            ("u", "UPDATE_ROLLBACK_IN_PROGRESS", why),
            ("T", "UPDATE_IN_PROGRESS", None), ("T", "UPDATE_COMPLETE", None),
            ("Q", "UPDATE_IN_PROGRESS", None), ("Q", "UPDATE_COMPLETE", None),
            ("u", "UPDATE_ROLLBACK_COMPLETE_CLEANUP_IN_PROGRESS", None),
            ("u", "UPDATE_ROLLBACK_COMPLETE", why)])
        self.assertEqual({k: r["ResourceStatus"] for k, r in self.resources("u").items()},
                         {"T": "UPDATE_COMPLETE", "Q": "UPDATE_COMPLETE"})

        # A resource the update adds and cannot create is removed again.
        self.cfn.update_stack(StackName="u", TemplateBody=tpl("before", 30, self.FAILING))
        self.assertEqual(self.status("u"), "UPDATE_ROLLBACK_COMPLETE")
        self.assertEqual(self.queues(), ["cfn-q"])
        self.assertEqual(sorted(self.resources("u")), ["Q", "T"])
        # Its removal is the rollback's cleanup step.
        self.assertEqual([e[:2] for e in self.events("u")][-12:], [
            ("u", "UPDATE_IN_PROGRESS"), ("Good", "CREATE_IN_PROGRESS"), ("Good", "CREATE_COMPLETE"),
            ("Bad", "CREATE_IN_PROGRESS"), ("Bad", "CREATE_FAILED"), ("u", "UPDATE_ROLLBACK_IN_PROGRESS"),
            ("u", "UPDATE_ROLLBACK_COMPLETE_CLEANUP_IN_PROGRESS"),
            ("Bad", "DELETE_IN_PROGRESS"), ("Bad", "DELETE_COMPLETE"),
            ("Good", "DELETE_IN_PROGRESS"), ("Good", "DELETE_COMPLETE"), ("u", "UPDATE_ROLLBACK_COMPLETE")])

        # A replacement the queue service refuses leaves the old queue untouched.
        self.cfn.update_stack(StackName="u", TemplateBody=tpl("before", 30).replace('"cfn-q"', '"cfn bad name"'))
        self.assertEqual(self.status("u"), "UPDATE_ROLLBACK_COMPLETE")
        self.assertEqual(self.queues(), ["cfn-q"])
        self.assertEqual(self.resources("u")["Q"]["ResourceStatus"], "UPDATE_COMPLETE")

        error = self.refused(self.cfn.update_stack, StackName="u", TemplateBody=tpl("before", 30))
        self.assertEqual(error["Message"], "No updates are to be performed.")

    def test_exports_and_imports_between_stacks(self):
        exporter = lambda value: body({"Q": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": value}}},
                                      {"Name": {"Value": {"Fn::GetAtt": ["Q", "QueueName"]},
                                                "Export": {"Name": "shared-name"}}})
        self.cfn.create_stack(StackName="exp", TemplateBody=exporter("cfn-shared"))
        # The import feeds a property: the importer's queue is named after the export.
        self.cfn.create_stack(StackName="imp", TemplateBody=body({"Q": {"Type": "AWS::SQS::Queue", "Properties": {
            "QueueName": {"Fn::Join": ["-", [{"Fn::ImportValue": "shared-name"}, "copy"]]}}}}))
        self.assertEqual(self.status("imp"), "CREATE_COMPLETE")
        self.assertEqual(self.queues(), ["cfn-shared", "cfn-shared-copy"])
        # An imported export cannot change.
        self.cfn.update_stack(StackName="exp", TemplateBody=exporter("cfn-other"))
        stack = self.stack("exp")
        self.assertEqual((stack["StackStatus"], stack["StackStatusReason"]), (
            "UPDATE_ROLLBACK_COMPLETE",
            "ValidationError: Export shared-name cannot be modified or removed because stack imp imports it"))
        self.assertEqual(self.queues(), ["cfn-shared", "cfn-shared-copy"])
        # A second stack exporting the same name rolls back.
        self.cfn.create_stack(StackName="dup", TemplateBody=exporter("cfn-dup"))
        self.assertEqual(self.stack("dup")["StackStatusReason"],
                         "ValidationError: Export name shared-name is already exported by stack exp")
        # An import of a name nobody exports fails its stack.
        self.cfn.create_stack(StackName="orphan", TemplateBody=body({"Q": {"Type": "AWS::SQS::Queue", "Properties": {
            "QueueName": {"Fn::ImportValue": "nobody"}}}}))
        self.assertEqual(self.stack("orphan")["StackStatusReason"],
                         "ValidationError: No export named nobody found in this account and region")
        self.assertEqual([(e["Name"], e["Value"]) for e in self.cfn.list_exports()["Exports"]],
                         [("shared-name", "cfn-shared")])
        self.cfn.delete_stack(StackName="imp")
        self.cfn.delete_stack(StackName="exp")
        self.assertEqual(self.cfn.list_exports()["Exports"], [])


class EventPaging(StackTestCase):
    def test_events_page_by_hundred(self):
        queues = lambda delay: body({f"Q{i:02}": {"Type": "AWS::SQS::Queue",
                                                  "Properties": {"QueueName": f"cfn-page-{i:02}", "DelaySeconds": delay}}
                                     for i in range(30)})
        self.cfn.create_stack(StackName="many", TemplateBody=queues(1))
        self.cfn.update_stack(StackName="many", TemplateBody=queues(2))
        # 2 + 60 events each for the creation and the update, and the
        # update's cleanup step.
        first = self.cfn.describe_stack_events(StackName="many")
        self.assertEqual(len(first["StackEvents"]), 100)
        self.assertEqual(first["NextToken"], "100")
        self.assertEqual(first["StackEvents"][0]["ResourceStatus"], "UPDATE_COMPLETE")
        second = self.cfn.describe_stack_events(StackName="many", NextToken=first["NextToken"])
        self.assertEqual(len(second["StackEvents"]), 25)
        self.assertNotIn("NextToken", second)
        self.assertEqual(second["StackEvents"][-1]["ResourceStatus"], "CREATE_IN_PROGRESS")
        ids = [e["EventId"] for e in first["StackEvents"] + second["StackEvents"]]
        self.assertEqual(len(set(ids)), 125)
        past = self.cfn.describe_stack_events(StackName="many", NextToken="18446744073709551615")
        self.assertEqual((past["StackEvents"], past.get("NextToken")), ([], None))
        for token in ("-1", "abc", "18446744073709551616"):
            self.assertEqual(self.refused(self.cfn.describe_stack_events, StackName="many", NextToken=token)
                             ["Message"], "Invalid NextToken")


if __name__ == "__main__":
    unittest.main()
