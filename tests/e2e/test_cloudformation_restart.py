"""CloudFormation stacks, their events, outputs and exports survive a restart
on the same data directory, and the stack is still deleted with its
resources."""
import json
import os
import tempfile
import unittest

from harness import Server

TEMPLATE = json.dumps({
    "Resources": {"Queue": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "kept-queue"}}},
    "Outputs": {"Arn": {"Value": {"Fn::GetAtt": ["Queue", "Arn"]}, "Export": {"Name": "kept-arn"}}},
})


class CloudFormationRestartTest(unittest.TestCase):
    def test_stacks_events_outputs_and_exports_survive_restart(self):
        with tempfile.TemporaryDirectory(prefix="velk-restart-") as tmp:
            data = os.path.join(tmp, "data")
            env = {"VELK_CFN_SPEC": "offline"}
            first = Server(ephemeral=False, data_dir=data, env=env).start()
            try:
                cfn = first.client("cloudformation")
                stack_id = cfn.create_stack(StackName="kept", TemplateBody=TEMPLATE,
                                            Tags=[{"Key": "team", "Value": "a"}])["StackId"]
                [before] = cfn.describe_stacks(StackName="kept")["Stacks"]
                events = cfn.describe_stack_events(StackName="kept")["StackEvents"]
                exports = cfn.list_exports()["Exports"]
            finally:
                self.assertEqual(first.stop(), 0)
                first.tmp.cleanup()

            second = Server(ephemeral=False, data_dir=data, env=env).start()
            try:
                cfn = second.client("cloudformation")
                [after] = cfn.describe_stacks(StackName="kept")["Stacks"]
                self.assertEqual(after["StackId"], stack_id)
                self.assertEqual(after["StackStatus"], "CREATE_COMPLETE")
                self.assertEqual(after["Outputs"], before["Outputs"])
                self.assertEqual(after["Tags"], [{"Key": "team", "Value": "a"}])
                self.assertEqual(cfn.describe_stack_events(StackName="kept")["StackEvents"], events)
                self.assertEqual(cfn.list_exports()["Exports"], exports)
                self.assertEqual(json.loads(json.dumps(cfn.get_template(StackName="kept")["TemplateBody"])),
                                 json.loads(TEMPLATE))
                sqs = second.client("sqs")
                sqs.get_queue_url(QueueName="kept-queue")
                cfn.delete_stack(StackName="kept")
                self.assertEqual(sqs.list_queues().get("QueueUrls", []), [])
                self.assertEqual(cfn.list_exports()["Exports"], [])
            finally:
                self.assertEqual(second.stop(), 0)
                second.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
