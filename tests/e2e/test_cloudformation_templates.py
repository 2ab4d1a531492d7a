"""Hostile and oversized CloudFormation templates through boto3: a YAML alias
cycle, an anchor bomb and a template nested too deep are refused with a
400 ValidationError at every entry point (CreateStack, UpdateStack,
CreateChangeSet, GetTemplateSummary, a nested stack's TemplateURL) before
anything is stored or made, and the server goes on answering; AWS's size
and count limits answer AWS's texts; a stored stack that cannot be read
(written into the database while the server is stopped) is left out of the
listings and can still be deleted with its queue; ContinueUpdateRollback
reads ForceRollback as a boolean."""
import json
import os
import sqlite3
import tempfile
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

import botocore.exceptions

from harness import Server, assert_peak_growth_below, reset_peak_memory

AUTH = ("AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/cloudformation/aws4_request, "
        "SignedHeaders=host, Signature=x")
NS = "{http://cloudformation.amazonaws.com/doc/2010-05-15/}"

# The 51-byte template that once overflowed the server's stack.
CYCLE = "a: &a [*a]\nResources: {Q: {Type: AWS::SQS::Queue}}\n"
CYCLE_TEXT = "Template format error: YAML alias *a refers to a node that contains it"
DEPTH_TEXT = "Template format error: the template nests deeper than 100 levels"
BOMB_TEXT = "Template format error: YAML aliases expand to more than 100000 nodes"


# A template whose aliases expand to a few nodes.
SMALL_ALIASES = ("Resources: {Q: {Type: AWS::SQS::Queue, Properties: {QueueName: small}}}\n"
                 "Metadata: {a: &a [x, x], b: [*a, *a]}\n")


def bomb():
    """Nine levels of nine aliases: 9^9 leaves once expanded, in 600 bytes."""
    lines = ["Resources: {Q: {Type: AWS::SQS::Queue, Properties: {QueueName: bombed}}}", "Metadata:",
             "  l0: &l0 [x, x, x, x, x, x, x, x, x]"]
    for i in range(1, 9):
        lines.append(f"  l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 9) + "]")
    return "\n".join(lines) + "\n"


def deep_metadata(depth, name="deep"):
    return json.dumps({"Resources": {"Q": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": name},
                                           "Metadata": json.loads("[" * depth + "]" * depth)}}})


def queue_template(name, **extra):
    return json.dumps(dict({"Resources": {"Q": {"Type": "AWS::SQS::Queue", "Properties": {"QueueName": name}}}},
                           **extra))


class TemplateTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"VELK_CFN_SPEC": "offline"}).start()
        cls.cfn = cls.server.client("cloudformation")
        cls.sqs = cls.server.client("sqs")
        cls.s3 = cls.server.client("s3")
        cls.s3.create_bucket(Bucket="templates")
        cls.cfn.create_stack(StackName="base", TemplateBody=queue_template("base-queue"))

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def refused(self, call, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            call(**kwargs)
        return cm.exception.response["ResponseMetadata"]["HTTPStatusCode"], cm.exception.response["Error"]

    def every_entry_point(self, body):
        """(entry point, status, error code, message) of each way a template
        body reaches the parser."""
        calls = [
            ("CreateStack", self.cfn.create_stack, {"StackName": "fresh", "TemplateBody": body}),
            ("UpdateStack", self.cfn.update_stack, {"StackName": "base", "TemplateBody": body}),
            ("CreateChangeSet CREATE", self.cfn.create_change_set,
             {"StackName": "fresh", "ChangeSetName": "cs", "ChangeSetType": "CREATE", "TemplateBody": body}),
            ("CreateChangeSet UPDATE", self.cfn.create_change_set,
             {"StackName": "base", "ChangeSetName": "cs", "TemplateBody": body}),
            ("GetTemplateSummary", self.cfn.get_template_summary, {"TemplateBody": body}),
        ]
        out = []
        for name, call, kwargs in calls:
            status, error = self.refused(call, **kwargs)
            out.append((name, status, error["Code"], error["Message"]))
        return out

    def nested(self, body):
        """The parent stack's status and reason for a nested stack whose
        template, read from S3, is `body`."""
        self.s3.put_object(Bucket="templates", Key="child.yaml", Body=body.encode())
        parent = json.dumps({"Resources": {"Child": {"Type": "AWS::CloudFormation::Stack", "Properties": {
            "TemplateURL": f"{self.server.endpoint}/templates/child.yaml"}}}})
        self.cfn.create_stack(StackName="parent", TemplateBody=parent)
        [stack] = self.cfn.describe_stacks(StackName="parent")["Stacks"]
        names = [s["StackName"] for s in self.cfn.list_stacks()["StackSummaries"] if s["StackStatus"] != "DELETE_COMPLETE"]
        self.cfn.delete_stack(StackName="parent")
        return stack["StackStatus"], stack.get("StackStatusReason", ""), names

    def assert_nothing_made(self):
        """Only the base stack and its queue: nothing of a refused template
        was stored or made, and the listings answer."""
        live = [s["StackName"] for s in self.cfn.list_stacks()["StackSummaries"] if s["StackStatus"] != "DELETE_COMPLETE"]
        self.assertEqual(live, ["base"])
        [base] = self.cfn.describe_stacks()["Stacks"]
        self.assertEqual(base["StackStatus"], "CREATE_COMPLETE")
        self.assertEqual(self.cfn.list_change_sets(StackName="base")["Summaries"], [])
        self.cfn.list_exports()
        urls = self.sqs.list_queues().get("QueueUrls", [])
        self.assertEqual([u.rsplit("/", 1)[1] for u in urls], ["base-queue"])


class Templates(TemplateTestCase):
    def test_an_alias_cycle_is_refused_everywhere_and_the_server_lives(self):
        self.assertEqual(len(CYCLE), 51)
        for entry, status, code, message in self.every_entry_point(CYCLE):
            self.assertEqual((status, code, message), (400, "ValidationError", CYCLE_TEXT), entry)
        status, reason, stacks = self.nested(CYCLE)
        self.assertEqual(status, "ROLLBACK_COMPLETE")
        self.assertIn(CYCLE_TEXT, reason)
        self.assertEqual(sorted(stacks), ["base", "parent"])  # no child stored
        self.assert_nothing_made()

    def test_an_anchor_bomb_is_refused_without_expanding_it(self):
        body = bomb()
        self.assertLess(len(body), 600)
        # Measured from what the server holds once it has read a template
        # with a few aliases: its size before (some 20 MiB, 250 under
        # AddressSanitizer, varying from run to run) is no part of what a bomb
        # costs. (Not from after a bomb: the memory the first one took would
        # be there for the others to reuse.)
        self.cfn.get_template_summary(TemplateBody=SMALL_ALIASES)
        since = reset_peak_memory(self.server.proc.pid)
        for entry, status, code, message in self.every_entry_point(body):
            self.assertEqual((status, code, message), (400, "ValidationError", BOMB_TEXT), entry)
        status, reason, _ = self.nested(body)
        self.assertIn(BOMB_TEXT, reason)
        self.assert_nothing_made()
        # Expanded, the bomb is 9^9 values, gigabytes; refused, it costs at
        # most the nodes its aliases may expand to (a few MiB).
        assert_peak_growth_below(self, self.server.proc.pid, since, 64 * 1024 * 1024, "after six anchor bombs")

    def test_a_metadata_nested_130_deep_is_refused_before_anything_is_made(self):
        for depth in (130, 500):
            for body in (deep_metadata(depth), "Resources:\n  Q:\n    Type: AWS::SQS::Queue\n"
                                               "    Properties: {QueueName: deep}\n"
                                               "    Metadata: " + "[" * depth + "]" * depth + "\n"):
                for entry, status, code, message in self.every_entry_point(body):
                    self.assertEqual((status, code, message), (400, "ValidationError", DEPTH_TEXT),
                                     f"{entry}, depth {depth}")
        status, reason, _ = self.nested(deep_metadata(130))
        self.assertIn(DEPTH_TEXT, reason)
        self.assert_nothing_made()
        # Within the limit the same template is a stack like any other.
        self.cfn.create_stack(StackName="deep-ok", TemplateBody=deep_metadata(97, "deep-ok"))
        [ok] = self.cfn.describe_stacks(StackName="deep-ok")["Stacks"]
        self.assertEqual(ok["StackStatus"], "CREATE_COMPLETE")
        self.cfn.get_template(StackName="deep-ok")
        self.cfn.delete_stack(StackName="deep-ok")
        self.assert_nothing_made()

    def test_template_body_over_51200_bytes(self):
        body = queue_template("big", Description="x" * 51200)
        for entry, status, code, message in self.every_entry_point(body):
            self.assertEqual((status, code), (400, "ValidationError"), entry)
            self.assertEqual(message, f"1 validation error detected: Value '{body}' at 'templateBody' failed to "
                                      "satisfy constraint: Member must have length less than or equal to 51200", entry)
        fits = queue_template("big", Description="x" * (51200 - len(queue_template("big", Description=""))))
        self.assertEqual(len(fits), 51200)
        self.assertEqual(self.cfn.get_template_summary(TemplateBody=fits)["ResourceTypes"], ["AWS::SQS::Queue"])
        self.assert_nothing_made()

    def test_more_than_500_resources(self):
        def resources(n):
            return json.dumps({"Resources": {f"Q{i}": {"Type": "AWS::SQS::Queue"} for i in range(n)}},
                              separators=(",", ":"))
        for entry, status, code, message in self.every_entry_point(resources(501)):
            self.assertEqual((status, code, message), (400, "ValidationError", "Template format error: Number of "
                             "resources, 501, is greater than maximum allowed, 500"), entry)
        self.assertEqual(self.cfn.get_template_summary(TemplateBody=resources(500))["ResourceTypes"],
                         ["AWS::SQS::Queue"])
        self.assert_nothing_made()

    def test_a_nested_template_from_s3_up_to_1_mib(self):
        big = queue_template("nested-big", Description="x" * 1_000_000)
        self.assertGreater(len(big), 51200)
        status, reason, _ = self.nested(big)
        self.assertEqual(status, "CREATE_COMPLETE", reason)
        too_big = queue_template("nested-big", Description="x" * 1048576)
        status, reason, _ = self.nested(too_big)
        self.assertEqual(status, "ROLLBACK_COMPLETE")
        self.assertIn("Template may not exceed 1048576 bytes in size.", reason)
        self.assert_nothing_made()

    def post(self, params):
        body = urllib.parse.urlencode(dict({"Action": "ContinueUpdateRollback", "Version": "2010-05-15"}, **params))
        status, _, data = self.server.request(
            "POST", "/", {"Content-Type": "application/x-www-form-urlencoded", "Authorization": AUTH}, body)
        error = ET.fromstring(data).find(f"{NS}Error")
        return status, error.findtext(f"{NS}Code"), error.findtext(f"{NS}Message")

    def test_force_rollback_is_a_boolean(self):
        self.assertEqual(self.post({"StackName": "base", "ForceRollback": "TRUE"}),
                         (400, "InvalidParameterValue", "Value 'TRUE' at 'ForceRollback' must be true or false"))
        self.assertEqual(self.post({"ForceRollback": "1"})[:2], (400, "InvalidParameterValue"))
        for value in ("true", "false"):
            self.assertEqual(self.post({"StackName": "base", "ForceRollback": value})[:2], (501, "NotImplemented"))


class UnreadableStoredStack(unittest.TestCase):
    def test_listings_skip_it_and_delete_stack_deletes_it(self):
        with tempfile.TemporaryDirectory(prefix="velk-unreadable-") as tmp:
            data = os.path.join(tmp, "data")
            env = {"VELK_CFN_SPEC": "offline"}
            with Server(ephemeral=False, data_dir=data, env=env) as first:
                cfn = first.client("cloudformation")
                cfn.create_stack(StackName="damaged", TemplateBody=queue_template("damaged-queue"))
                cfn.create_stack(StackName="fine", TemplateBody=queue_template(
                    "fine-queue", Outputs={"U": {"Value": {"Ref": "Q"}, "Export": {"Name": "fine-url"}}}))
            # The document as a server without the nesting limit stored it:
            # its template deeper than the JSON reader takes.
            db = sqlite3.connect(os.path.join(data, "cloudformation.db"))
            try:
                [(body,)] = db.execute("SELECT body FROM stacks WHERE name = 'damaged'").fetchall()
                at = body.index('"template":') + len('"template":')
                end = body.index(',"parameters":')
                deep = '{"Resources":{},"Metadata":' + "[" * 200 + "]" * 200 + "}"
                db.execute("UPDATE stacks SET body = ? WHERE name = 'damaged'", (body[:at] + deep + body[end:],))
                db.commit()
            finally:
                db.close()

            with Server(ephemeral=False, data_dir=data, env=env) as second:
                cfn = second.client("cloudformation")
                sqs = second.client("sqs")
                names = [s["StackName"] for s in cfn.list_stacks()["StackSummaries"]]
                self.assertEqual(names, ["fine"])
                self.assertEqual([s["StackName"] for s in cfn.describe_stacks()["Stacks"]], ["fine"])
                self.assertEqual([e["Name"] for e in cfn.list_exports()["Exports"]], ["fine-url"])
                cfn.create_change_set(StackName="fine", ChangeSetName="cs", TemplateBody=queue_template("fine-queue"))
                self.assertTrue(second.wait_for_lines(r"skipping a stored stack that cannot be read .*name=damaged"))
                # Its own reads report the damage; deleting it deletes its queue.
                with self.assertRaises(botocore.exceptions.ClientError) as cm:
                    cfn.describe_stacks(StackName="damaged")
                self.assertEqual(cm.exception.response["ResponseMetadata"]["HTTPStatusCode"], 500)
                cfn.delete_stack(StackName="damaged")
                urls = sqs.list_queues().get("QueueUrls", [])
                self.assertEqual([u.rsplit("/", 1)[1] for u in urls], ["fine-queue"])
                deleted = [s for s in cfn.list_stacks()["StackSummaries"] if s["StackName"] == "damaged"]
                self.assertEqual([s["StackStatus"] for s in deleted], ["DELETE_COMPLETE"])


if __name__ == "__main__":
    unittest.main()
