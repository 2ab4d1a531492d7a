"""What a CloudFormation template expands to, through boto3: a template
within AWS's size limits whose Fn::Sub or Fn::Join repeats a 40,000-byte
parameter thousands of times (a queue's tag, a topic's name, an output, in a
TemplateBody and in a nested template read from S3) fails its resource with
a "Template error" naming the resource and the bound, the stack rolls back
as for any failed resource, and the server stays small while it does; the
same templates through UpdateStack and CreateChangeSet too."""
import json
import unittest

from harness import Server, assert_peak_memory_below

MIB = 1024 * 1024
BOUND = 1048576
P = {"P": {"Type": "String", "Default": "p" * 40000}}


def sub_tag(times):
    return {"Type": "AWS::SQS::Queue", "Properties": {
        "Tags": [{"Key": "k", "Value": {"Fn::Sub": "${P}" * times}}]}}


def join_topic(times):
    return {"Type": "AWS::SNS::Topic", "Properties": {
        "TopicName": {"Fn::Join": ["", [{"Ref": "P"}] * times]}}}


def body(resources, **sections):
    text = json.dumps({"Parameters": P, "Resources": resources, **sections}, separators=(",", ":"))
    assert len(text) <= 51200, len(text)
    return text


class Expansion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"VELK_CFN_SPEC": "offline"})
        cls.server.start()
        cls.cfn = cls.server.client("cloudformation")
        cls.sqs = cls.server.client("sqs")
        cls.s3 = cls.server.client("s3")
        cls.s3.create_bucket(Bucket="templates")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def tearDown(self):
        assert_peak_memory_below(self, self.server.proc.pid, 256 * MIB, self.id())

    def stack(self, name):
        [stack] = self.cfn.describe_stacks(StackName=name)["Stacks"]
        return stack["StackStatus"], stack.get("StackStatusReason", "")

    def failed(self, name):
        """(logical id, status, reason) of the stack's failed resource events."""
        events = self.cfn.describe_stack_events(StackName=name)["StackEvents"]
        return [(e["LogicalResourceId"], e["ResourceStatus"], e.get("ResourceStatusReason", ""))
                for e in events if e["ResourceStatus"].endswith("_FAILED")]

    def bound_text(self, what):
        return f"Template error: {what} resolves to more than {BOUND} bytes"

    def test_a_tag_and_a_topic_name_built_by_sub_and_join_fail_their_resource(self):
        cases = [
            ("sub-tag", {"Q": sub_tag(2500)}, "the Properties of resource Q"),
            ("join-topic", {"T": join_topic(800)}, "the Properties of resource T"),
        ]
        for name, resources, what in cases:
            with self.subTest(name):
                self.cfn.create_stack(StackName=name, TemplateBody=body(resources))
                status, reason = self.stack(name)
                self.assertEqual(status, "ROLLBACK_COMPLETE")
                self.assertIn(self.bound_text(what), reason)
                [(logical_id, failed, why)] = self.failed(name)
                self.assertEqual((failed, why), ("CREATE_FAILED", "ValidationError: " + self.bound_text(what)))
                self.assertEqual(self.sqs.list_queues(QueueNamePrefix=name).get("QueueUrls", []), [])
                self.cfn.delete_stack(StackName=name)

    def test_an_output_built_by_sub_rolls_the_stack_back(self):
        outputs = {"Big": {"Value": {"Fn::Sub": "${P}" * 2500}}}
        self.cfn.create_stack(StackName="big-output", TemplateBody=body({"Q": {"Type": "AWS::SQS::Queue"}},
                                                                         Outputs=outputs))
        status, reason = self.stack("big-output")
        self.assertEqual(status, "ROLLBACK_COMPLETE")
        self.assertIn(self.bound_text("the Value of output Big"), reason)
        self.assertEqual(self.sqs.list_queues(QueueNamePrefix="big-output").get("QueueUrls", []), [])
        self.cfn.delete_stack(StackName="big-output")

    def test_metadata_is_kept_as_written(self):
        resources = {"Q": {"Type": "AWS::SQS::Queue", "Metadata": {"Big": {"Fn::Sub": "${P}" * 2500}}}}
        self.cfn.create_stack(StackName="metadata", TemplateBody=body(resources))
        self.assertEqual(self.stack("metadata")[0], "CREATE_COMPLETE")
        self.cfn.delete_stack(StackName="metadata")

    def test_a_nested_template_from_s3(self):
        child = json.dumps({"Parameters": P, "Resources": {f"Q{i}": sub_tag(1000) for i in range(20)}})
        self.assertGreater(len(child), 120000)
        self.s3.put_object(Bucket="templates", Key="child.json", Body=child.encode())
        parent = json.dumps({"Resources": {"Child": {"Type": "AWS::CloudFormation::Stack", "Properties": {
            "TemplateURL": f"{self.server.endpoint}/templates/child.json"}}}})
        self.cfn.create_stack(StackName="parent", TemplateBody=parent)
        status, reason = self.stack("parent")
        self.assertEqual(status, "ROLLBACK_COMPLETE")
        [child_stack] = [s for s in self.cfn.list_stacks()["StackSummaries"]
                         if s.get("ParentId") and s["StackName"].startswith("parent-Child")]
        self.assertEqual(child_stack["StackStatus"], "DELETE_COMPLETE")
        failed = self.failed(child_stack["StackId"])
        self.assertIn(("Q0", "CREATE_FAILED", "ValidationError: " + self.bound_text("the Properties of resource Q0")),
                      failed)
        self.assertEqual(self.sqs.list_queues().get("QueueUrls", []), [])
        self.cfn.delete_stack(StackName="parent")

    def test_update_stack_and_change_sets(self):
        self.cfn.create_stack(StackName="small", TemplateBody=body({"Q": {"Type": "AWS::SQS::Queue"}}))
        hostile = body({"Q": sub_tag(2500)})
        self.cfn.create_change_set(StackName="small", ChangeSetName="cs", TemplateBody=hostile)
        self.cfn.get_waiter("change_set_create_complete").wait(
            StackName="small", ChangeSetName="cs", WaiterConfig={"Delay": 1, "MaxAttempts": 60})
        self.cfn.delete_change_set(StackName="small", ChangeSetName="cs")
        self.cfn.update_stack(StackName="small", TemplateBody=hostile)
        status, reason = self.stack("small")
        self.assertEqual(status, "UPDATE_ROLLBACK_COMPLETE")
        self.assertIn(self.bound_text("the Properties of resource Q"), reason)
        self.assertIn(("Q", "UPDATE_FAILED", "ValidationError: " + self.bound_text("the Properties of resource Q")),
                      self.failed("small"))
        self.cfn.delete_stack(StackName="small")
        self.assertEqual(self.sqs.list_queues(QueueNamePrefix="small").get("QueueUrls", []), [])


if __name__ == "__main__":
    unittest.main()
