"""CloudFormation change sets with boto3 and its waiters: stacks created from
REVIEW_IN_PROGRESS, updates planned as Add, Modify and Remove with their
replacement, empty and obsolete sets, lookups by id, stack policies and the
statuses a set refuses to run on; stack policies and termination protection
through the API; a restart keeps the sets."""
import json
import time
import os
import tempfile
import unittest

import botocore.exceptions

from harness import Server, aws_cli

ENV = {"VELK_CFN_SPEC": "offline"}


def queues(**specs):
    """A template of SQS queues: logical id -> properties."""
    return json.dumps({"Resources": {lid: {"Type": "AWS::SQS::Queue", "Properties": props}
                                     for lid, props in specs.items()}})


BASE = queues(Keep={"QueueName": "cs-keep"}, Rename={"QueueName": "cs-rename-a"},
              Tune={"QueueName": "cs-tune", "VisibilityTimeout": 30}, Gone={"QueueName": "cs-gone"})


def error_of(call):
    try:
        call()
    except botocore.exceptions.ClientError as e:
        return e.response["Error"]["Code"], e.response["Error"]["Message"]
    raise AssertionError("the call succeeded")


class ChangeSetTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(env=ENV).start()
        self.addCleanup(self.server.tmp.cleanup)
        self.addCleanup(self.server.stop)
        self.cfn = self.server.client("cloudformation")
        self.sqs = self.server.client("sqs")

    def stack(self, name):
        return self.cfn.describe_stacks(StackName=name)["Stacks"][0]

    def create_via_change_set(self, stack, body, name="first", **extra):
        out = self.cfn.create_change_set(StackName=stack, ChangeSetName=name, ChangeSetType="CREATE",
                                         TemplateBody=body, **extra)
        self.cfn.get_waiter("change_set_create_complete").wait(
            ChangeSetName=out["Id"], WaiterConfig={"Delay": 1, "MaxAttempts": 5})
        return out

    def test_create_change_set_runs_from_review_in_progress(self):
        out = self.create_via_change_set("made", queues(Q={"QueueName": "cs-made"}), Description="first one",
                                         Tags=[{"Key": "b", "Value": "2"}, {"Key": "a", "Value": "1"}])
        self.assertRegex(out["Id"], r"^arn:aws:cloudformation:us-east-1:123456789012:changeSet/first/[0-9a-f-]{36}$")
        stack = self.stack("made")
        self.assertEqual((stack["StackStatus"], stack["StackId"]), ("REVIEW_IN_PROGRESS", out["StackId"]))
        self.assertEqual(self.cfn.list_stack_resources(StackName="made")["StackResourceSummaries"], [])
        desc = self.cfn.describe_change_set(ChangeSetName="first", StackName="made")
        self.assertEqual((desc["Status"], desc["ExecutionStatus"]), ("CREATE_COMPLETE", "AVAILABLE"))
        self.assertEqual(desc["Description"], "first one")
        self.assertEqual(desc["Tags"], [{"Key": "a", "Value": "1"}, {"Key": "b", "Value": "2"}])
        self.assertEqual(desc["Capabilities"], [])
        [change] = desc["Changes"]
        self.assertEqual(change["Type"], "Resource")
        self.assertEqual({k: v for k, v in change["ResourceChange"].items() if k in
                          ("Action", "LogicalResourceId", "ResourceType", "Replacement", "PhysicalResourceId")},
                         {"Action": "Add", "LogicalResourceId": "Q", "ResourceType": "AWS::SQS::Queue"})
        self.assertEqual(self.sqs.list_queues().get("QueueUrls", []), [])

        self.cfn.execute_change_set(ChangeSetName=out["Id"])
        self.cfn.get_waiter("stack_create_complete").wait(StackName="made", WaiterConfig={"Delay": 1, "MaxAttempts": 5})
        self.sqs.get_queue_url(QueueName="cs-made")
        self.assertEqual(self.cfn.describe_change_set(ChangeSetName=out["Id"])["ExecutionStatus"], "EXECUTE_COMPLETE")
        self.assertEqual(self.stack("made")["Tags"], [{"Key": "a", "Value": "1"}, {"Key": "b", "Value": "2"}])
        # A second CREATE set for the same name: the stack exists now.
        self.assertEqual(error_of(lambda: self.cfn.create_change_set(
            StackName="made", ChangeSetName="again", ChangeSetType="CREATE", TemplateBody=BASE)),
            ("AlreadyExistsException", "Stack made already exists"))

    def test_a_failing_create_with_disable_rollback_ends_execute_failed(self):
        bad = json.dumps({"Resources": {
            "Q": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "cs-fail-q"}},
            "Broken": {"Type": "AWS::SQS::Queue", "DependsOn": "Q",
                       "Properties": {"QueueName": "cs-fail-q", "VisibilityTimeout": 30}}}})
        out = self.create_via_change_set("failing", bad)
        self.cfn.execute_change_set(ChangeSetName="first", StackName="failing", DisableRollback=True)
        self.assertEqual(self.stack("failing")["StackStatus"], "CREATE_FAILED")
        self.assertEqual(self.cfn.describe_change_set(ChangeSetName=out["Id"])["ExecutionStatus"], "EXECUTE_FAILED")
        # No rollback: the queue made first stays.
        self.sqs.get_queue_url(QueueName="cs-fail-q")

    def test_update_plans_add_modify_remove_with_replacement(self):
        self.cfn.create_stack(StackName="upd", TemplateBody=BASE)
        before = {r["LogicalResourceId"]: r["PhysicalResourceId"]
                  for r in self.cfn.list_stack_resources(StackName="upd")["StackResourceSummaries"]}
        new = json.dumps({"Resources": {
            "Keep": {"Type": "AWS::SQS::Queue", "Properties": {
                "QueueName": "cs-keep", "Tags": [{"Key": "peer", "Value": {"Fn::GetAtt": ["Added", "Arn"]}}]}},
            "Rename": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "cs-rename-b"}},
            "Tune": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "cs-tune", "VisibilityTimeout": 60}},
            "Added": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "cs-added"}},
        }})
        out = self.cfn.create_change_set(StackName="upd", ChangeSetName="plan", TemplateBody=new)
        self.cfn.get_waiter("change_set_create_complete").wait(
            ChangeSetName="plan", StackName="upd", WaiterConfig={"Delay": 1, "MaxAttempts": 5})
        changes = {c["ResourceChange"]["LogicalResourceId"]: c["ResourceChange"]
                   for c in self.cfn.describe_change_set(ChangeSetName="plan", StackName="upd")["Changes"]}
        got = {lid: (c["Action"], c.get("Replacement"), c.get("PhysicalResourceId")) for lid, c in changes.items()}
        self.assertEqual(got, {
            "Added": ("Add", None, None),
            "Keep": ("Modify", "Conditional", before["Keep"]),
            "Rename": ("Modify", "True", before["Rename"]),
            "Tune": ("Modify", "False", before["Tune"]),
            "Gone": ("Remove", None, before["Gone"]),
        })
        # Nothing ran yet.
        self.sqs.get_queue_url(QueueName="cs-gone")
        self.assertEqual(self.stack("upd")["StackStatus"], "CREATE_COMPLETE")
        self.assertEqual([s["ChangeSetName"] for s in self.cfn.list_change_sets(StackName="upd")["Summaries"]],
                         ["plan"])
        self.cfn.execute_change_set(ChangeSetName=out["Id"])
        self.cfn.get_waiter("stack_update_complete").wait(StackName="upd", WaiterConfig={"Delay": 1, "MaxAttempts": 5})
        names = sorted(u.rsplit("/", 1)[1] for u in self.sqs.list_queues()["QueueUrls"])
        self.assertEqual(names, ["cs-added", "cs-keep", "cs-rename-b", "cs-tune"])
        self.assertEqual(self.cfn.describe_change_set(ChangeSetName=out["Id"])["ExecutionStatus"], "EXECUTE_COMPLETE")

    def test_empty_and_obsolete_sets_and_lookup_by_id(self):
        self.cfn.create_stack(StackName="same", TemplateBody=BASE)
        empty = self.cfn.create_change_set(StackName="same", ChangeSetName="nothing", UsePreviousTemplate=True)
        desc = self.cfn.describe_change_set(ChangeSetName=empty["Id"])
        self.assertEqual((desc["Status"], desc["ExecutionStatus"], desc["StatusReason"]),
                         ("FAILED", "UNAVAILABLE", "The submitted information didn't contain changes. "
                                                   "Submit different information to create a change set."))
        self.assertEqual(desc["Changes"], [])
        self.assertEqual(error_of(lambda: self.cfn.execute_change_set(ChangeSetName=empty["Id"])),
                         ("ValidationError", f"ChangeSet [{empty['Id']}] cannot be executed in its current status "
                                             "of [UNAVAILABLE]"))
        one = self.cfn.create_change_set(StackName="same", ChangeSetName="one",
                                         TemplateBody=queues(Keep={"QueueName": "cs-keep"}))
        two = self.cfn.create_change_set(StackName="same", ChangeSetName="two",
                                         TemplateBody=queues(Other={"QueueName": "cs-other"}))
        self.assertEqual(error_of(lambda: self.cfn.create_change_set(
            StackName="same", ChangeSetName="one", TemplateBody=BASE)),
            ("AlreadyExistsException", "ChangeSet [one] already exists"))
        # By id alone, no StackName.
        self.cfn.execute_change_set(ChangeSetName=one["Id"])
        statuses = {s["ChangeSetName"]: s["ExecutionStatus"]
                    for s in self.cfn.list_change_sets(StackName="same")["Summaries"]}
        self.assertEqual(statuses, {"nothing": "UNAVAILABLE", "one": "EXECUTE_COMPLETE", "two": "OBSOLETE"})
        self.assertEqual(error_of(lambda: self.cfn.execute_change_set(ChangeSetName="two", StackName="same")),
                         ("ValidationError", f"ChangeSet [{two['Id']}] cannot be executed in its current status "
                                             "of [OBSOLETE]"))
        self.assertEqual(error_of(lambda: self.cfn.describe_change_set(ChangeSetName="missing")),
                         ("ValidationError", "ChangeSet [missing] does not exist"))
        self.cfn.delete_change_set(ChangeSetName="two", StackName="same")
        self.cfn.delete_change_set(ChangeSetName="never-was")
        self.assertEqual([s["ChangeSetName"] for s in self.cfn.list_change_sets(StackName="same")["Summaries"]],
                         ["nothing", "one"])

    def test_deleting_the_only_set_of_a_review_stack_deletes_the_stack(self):
        first = self.create_via_change_set("review", BASE)
        self.cfn.delete_change_set(ChangeSetName=first["Id"])
        self.assertEqual(error_of(lambda: self.cfn.describe_stacks(StackName="review")),
                         ("ValidationError", "Stack with id review does not exist"))
        again = self.create_via_change_set("review", BASE)
        self.assertNotEqual(again["StackId"], first["StackId"])

    def test_template_summary_of_a_stack_and_of_a_body(self):
        body = json.dumps({"Description": "d", "Parameters": {
            "Name": {"Type": "String", "Default": "cs-summary"}, "Size": {"Type": "String", "Default": 3}},
            "Resources": {"Q": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": {"Ref": "Name"}}}}})
        self.cfn.create_stack(StackName="sum", TemplateBody=body)
        for args in (dict(StackName="sum"), dict(TemplateBody=body)):
            out = self.cfn.get_template_summary(**args)
            self.assertEqual([(p["ParameterKey"], p["ParameterType"], p["DefaultValue"]) for p in out["Parameters"]],
                             [("Name", "String", "cs-summary"), ("Size", "String", "3")])
            self.assertEqual((out["ResourceTypes"], out["Description"]), (["AWS::SQS::Queue"], "d"))
        self.assertEqual(self.cfn.get_template_summary(TemplateBody=BASE)["Parameters"], [])

    def test_refusals_of_create_change_set(self):
        cases = [
            (dict(StackName="x", ChangeSetName="c", TemplateURL="https://b/t"),
             "TemplateURL is not supported; use TemplateBody"),
            (dict(StackName="x", ChangeSetName="c", TemplateBody=BASE, IncludeNestedStacks=True),
             "Import and nested change sets are not supported"),
            (dict(StackName="x", ChangeSetName="my.change", TemplateBody=BASE), "Invalid ChangeSetName"),
            (dict(StackName="x", ChangeSetName="c", ChangeSetType="UPDATE", TemplateBody=BASE),
             "Stack [x] does not exist"),
            (dict(StackName="x", ChangeSetName="c", ChangeSetType="IMPORT", TemplateBody=BASE),
             "Unsupported ChangeSetType: IMPORT"),
            (dict(StackName="x", ChangeSetName="c", ChangeSetType="create", TemplateBody=BASE),
             "Unsupported ChangeSetType: create"),
            (dict(StackName="bad.name", ChangeSetName="c", TemplateBody=BASE), "Invalid StackName"),
            (dict(StackName="x", ChangeSetName="c"), "TemplateBody or UsePreviousTemplate is required"),
            (dict(StackName="x", ChangeSetName="my_change-1", UsePreviousTemplate=True),
             "TemplateBody or UsePreviousTemplate is required"),
        ]
        for args, message in cases:
            self.assertEqual(error_of(lambda: self.cfn.create_change_set(**args)), ("ValidationError", message), args)
        self.assertEqual(self.cfn.list_stacks()["StackSummaries"], [])
        self.assertEqual(error_of(lambda: self.cfn.list_change_sets(StackName="nope", NextToken="t")),
                         ("ValidationError", "Pagination tokens are not supported"))

    def test_stack_policy_refuses_an_execution_and_nothing_changes(self):
        self.cfn.create_stack(StackName="guarded", TemplateBody=BASE)
        policy = ('{"Statement":[{"Effect":"Allow","Action":"Update:*","Principal":"*","Resource":"*"},'
                  '{"Effect":"Deny","Action":"Update:Modify","Principal":"*","Resource":"LogicalResourceId/Tune"}]}')
        self.cfn.set_stack_policy(StackName="guarded", StackPolicyBody=policy)
        self.assertEqual(self.cfn.get_stack_policy(StackName="guarded")["StackPolicyBody"], policy)
        tuned = BASE.replace('"VisibilityTimeout": 30', '"VisibilityTimeout": 45')
        cs = self.cfn.create_change_set(StackName="guarded", ChangeSetName="tune", TemplateBody=tuned)
        self.assertEqual(error_of(lambda: self.cfn.execute_change_set(ChangeSetName=cs["Id"])),
                         ("ValidationError", "Action denied by stack policy: Update:Modify on LogicalResourceId/Tune"))
        self.assertEqual(self.cfn.describe_change_set(ChangeSetName=cs["Id"])["ExecutionStatus"], "AVAILABLE")
        self.assertEqual(self.stack("guarded")["StackStatus"], "CREATE_COMPLETE")

    def test_deleted_and_rolled_back_stacks_refuse_their_sets(self):
        self.cfn.create_stack(StackName="gone", TemplateBody=BASE)
        cs = self.cfn.create_change_set(StackName="gone", ChangeSetName="late",
                                        TemplateBody=queues(Keep={"QueueName": "cs-keep"}))
        stack_id = self.stack("gone")["StackId"]
        self.cfn.delete_stack(StackName="gone")
        self.assertEqual(error_of(lambda: self.cfn.execute_change_set(ChangeSetName=cs["Id"])),
                         ("ValidationError", "Stack is in DELETE_COMPLETE state; delete it before recreating"))
        self.assertEqual(self.cfn.describe_stacks(StackName=stack_id)["Stacks"][0]["StackStatus"], "DELETE_COMPLETE")
        self.assertEqual(self.sqs.list_queues().get("QueueUrls", []), [])

        # A creation that rolled back.
        bad = json.dumps({"Resources": {
            "A": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": "cs-rb"}},
            "B": {"Type": "AWS::SQS::Queue", "DependsOn": "A",
                  "Properties": {"QueueName": "cs-rb", "VisibilityTimeout": 5}}}})
        self.cfn.create_stack(StackName="rolled", TemplateBody=bad)
        self.assertEqual(self.stack("rolled")["StackStatus"], "ROLLBACK_COMPLETE")
        cs = self.cfn.create_change_set(StackName="rolled", ChangeSetName="fix", TemplateBody=BASE)
        self.assertEqual(error_of(lambda: self.cfn.execute_change_set(ChangeSetName=cs["Id"])),
                         ("ValidationError", "Stack is in ROLLBACK_COMPLETE state; delete it before recreating"))
        self.assertEqual(self.cfn.describe_change_set(ChangeSetName=cs["Id"])["ExecutionStatus"], "AVAILABLE")

    def test_policies_and_termination_protection(self):
        self.cfn.create_stack(StackName="prot", TemplateBody=queues(Q={"QueueName": "cs-prot"}))
        self.assertNotIn("StackPolicyBody", self.cfn.get_stack_policy(StackName="prot"))
        for args, message in [
            (dict(StackPolicyBody="{}", StackPolicyURL="https://x"), "StackPolicyURL is not supported; use StackPolicyBody"),
            ({}, "StackPolicyBody is required"),
            (dict(StackPolicyBody='{"Statement":[]}'), "StackPolicyBody requires a non-empty Statement list"),
            (dict(StackPolicyBody='{"Statement":[{"Effect":"allow","Action":"*","Resource":"*"}]}'),
             "Each policy statement needs Effect (Allow or Deny), Action and Resource"),
        ]:
            self.assertEqual(error_of(lambda: self.cfn.set_stack_policy(StackName="prot", **args)),
                             ("ValidationError", message))
        # The policy is checked before the stack is looked up.
        self.assertEqual(error_of(lambda: self.cfn.set_stack_policy(StackName="none", StackPolicyBody="{}"))[1],
                         "StackPolicyBody requires a non-empty Statement list")
        self.assertEqual(error_of(lambda: self.cfn.get_stack_policy(StackName="none")),
                         ("ValidationError", "Stack with id none does not exist"))
        stack_id = self.stack("prot")["StackId"]
        self.assertEqual(self.cfn.update_termination_protection(
            StackName="prot", EnableTerminationProtection=True)["StackId"], stack_id)
        self.assertTrue(self.stack("prot")["EnableTerminationProtection"])
        self.assertEqual(error_of(lambda: self.cfn.delete_stack(StackName="prot")),
                         ("ValidationError", "Stack [prot] cannot be deleted while TerminationProtection is enabled."))
        self.assertEqual(self.stack("prot")["StackStatus"], "CREATE_COMPLETE")
        self.cfn.update_termination_protection(StackName="prot", EnableTerminationProtection=False)
        self.cfn.delete_stack(StackName="prot")
        self.assertEqual(self.cfn.update_termination_protection(
            StackName=stack_id, EnableTerminationProtection=True)["StackId"], stack_id)
        self.assertEqual(error_of(lambda: self.cfn.update_termination_protection(
            StackName="prot", EnableTerminationProtection=True)),
            ("ValidationError", "Stack with id prot does not exist"))


class DeployTest(unittest.TestCase):
    def test_aws_cloudformation_deploy_creates_updates_and_accepts_no_change(self):
        server = Server(env=ENV).start()
        self.addCleanup(server.close)
        path = os.path.join(server.tmp.name, "t.json")
        cfn, sqs = server.client("cloudformation"), server.client("sqs")
        # The CLI names its change set after the second it creates it in, and
        # an executed set keeps its name: each deploy starts only once the
        # second the last one ended in is over.
        last = [0]

        def next_second():
            while int(time.time()) <= last[0]:
                time.sleep(0.05)

        for body in (queues(Q={"QueueName": "cs-deploy", "VisibilityTimeout": 30}),
                     queues(Q={"QueueName": "cs-deploy", "VisibilityTimeout": 90})):
            with open(path, "w") as f:
                f.write(body)
            next_second()
            done = aws_cli(server.endpoint, "cloudformation", "deploy", "--stack-name", "dep",
                           "--template-file", path)
            last[0] = int(time.time())
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            url = sqs.get_queue_url(QueueName="cs-deploy")["QueueUrl"]
            self.assertEqual(sqs.get_queue_attributes(QueueUrl=url, AttributeNames=["VisibilityTimeout"])
                             ["Attributes"]["VisibilityTimeout"], json.loads(body)["Resources"]["Q"]
                             ["Properties"]["VisibilityTimeout"].__str__())
        self.assertEqual(cfn.describe_stacks(StackName="dep")["Stacks"][0]["StackStatus"], "UPDATE_COMPLETE")
        next_second()
        done = aws_cli(server.endpoint, "cloudformation", "deploy", "--stack-name", "dep", "--template-file", path,
                       "--no-fail-on-empty-changeset")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("No changes to deploy", done.stdout + done.stderr)
        self.assertEqual(cfn.describe_stacks(StackName="dep")["Stacks"][0]["StackStatus"], "UPDATE_COMPLETE")


class SpecificationTest(unittest.TestCase):
    def test_without_the_switch_and_without_network_one_warning_and_nothing_cached(self):
        cache = tempfile.TemporaryDirectory(prefix="velk-cs-cache-")
        self.addCleanup(cache.cleanup)
        # Every download goes through a proxy that is not there.
        env = {"VELK_CACHE_DIR": cache.name, "https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
               "VELK_CFN_SPEC": ""}
        server = Server(env=env).start()
        self.addCleanup(server.close)
        try:
            cfn = server.client("cloudformation")
            cfn.create_stack(StackName="a", TemplateBody=queues(Q={"QueueName": "cs-spec-a"}))
            cfn.create_change_set(StackName="b", ChangeSetName="c", TemplateBody=queues(Q={"QueueName": "cs-b"}))
            cfn.create_stack(StackName="c", TemplateBody=queues(Q={"QueueName": "cs-spec-c"}))
            self.assertEqual(cfn.describe_stacks(StackName="c")["Stacks"][0]["StackStatus"], "CREATE_COMPLETE")
        finally:
            server.stop()
        warnings = [l for l in server.output().splitlines() if l.startswith("warning: ")]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertTrue(warnings[0].startswith("warning: CloudFormation resource spec 267.0.0 unavailable ("))
        self.assertTrue(warnings[0].endswith("); using built-in template checks"))
        self.assertEqual(os.listdir(cache.name), [])


class ChangeSetRestartTest(unittest.TestCase):
    def test_a_restart_keeps_change_sets_and_their_statuses(self):
        with tempfile.TemporaryDirectory(prefix="velk-cs-restart-") as tmp:
            data = os.path.join(tmp, "data")
            first = Server(ephemeral=False, data_dir=data, env=ENV).start()
            try:
                cfn = first.client("cloudformation")
                cfn.create_stack(StackName="kept", TemplateBody=BASE)
                done = cfn.create_change_set(StackName="kept", ChangeSetName="done",
                                             TemplateBody=queues(Keep={"QueueName": "cs-keep"}))
                cfn.create_change_set(StackName="kept", ChangeSetName="waiting",
                                      TemplateBody=queues(Other={"QueueName": "cs-other"}))
                cfn.create_change_set(StackName="kept", ChangeSetName="pending", TemplateBody=BASE)
                cfn.execute_change_set(ChangeSetName=done["Id"])
                cfn.create_change_set(StackName="fresh", ChangeSetName="new", ChangeSetType="CREATE",
                                      TemplateBody=queues(F={"QueueName": "cs-fresh"}))
                before = cfn.list_change_sets(StackName="kept")["Summaries"]
                described = cfn.describe_change_set(ChangeSetName="new", StackName="fresh")
            finally:
                self.assertEqual(first.stop(), 0)
                first.tmp.cleanup()
            second = Server(ephemeral=False, data_dir=data, env=ENV).start()
            try:
                cfn = second.client("cloudformation")
                self.assertEqual(cfn.list_change_sets(StackName="kept")["Summaries"], before)
                self.assertEqual({s["ChangeSetName"]: s["ExecutionStatus"] for s in before},
                                 {"done": "EXECUTE_COMPLETE", "waiting": "OBSOLETE", "pending": "UNAVAILABLE"})
                again = cfn.describe_change_set(ChangeSetName="new", StackName="fresh")
                for d in (again, described):
                    d.pop("ResponseMetadata")
                self.assertEqual(again, described)
                self.assertEqual(cfn.describe_stacks(StackName="fresh")["Stacks"][0]["StackStatus"],
                                 "REVIEW_IN_PROGRESS")
                cfn.execute_change_set(ChangeSetName="new", StackName="fresh")
                self.assertEqual(cfn.describe_stacks(StackName="fresh")["Stacks"][0]["StackStatus"], "CREATE_COMPLETE")
            finally:
                self.assertEqual(second.stop(), 0)
                second.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
