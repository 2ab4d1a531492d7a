"""CloudFormation's exports index through boto3: exports and imports
survive a restart (ListExports, Fn::ImportValue and the refusal to change or
remove an imported export read the index, not the stacks); a kill -9 at a
random moment of a stack that adds, changes or removes an export leaves the
index as the stored stacks say after the next start; and an index that
disagrees with the stored stacks (documents changed without their rows, as
a server without the index would leave them) is mended at start.

The kill moment is chosen by watching the server's progress (the queues its
SQS database holds), never by waiting a while; the rounds' randomness is
seeded and the seed printed (VELK_TEST_SEED sets it)."""
import json
import os
import random
import sqlite3
import tempfile
import unittest

import botocore.exceptions

from harness import Server
from test_cloudformation_recovery import in_background, kill_when, queue_count

ENV = {"VELK_CFN_SPEC": "offline"}
QUEUES = 12


def exporter(value, exported=True, queues=QUEUES):
    outputs = {"Out": {"Value": value, **({"Export": {"Name": "shared"}} if exported else {})}}
    return json.dumps({"Resources": {f"Q{i}": {"Type": "AWS::SQS::Queue"} for i in range(queues)},
                       "Outputs": outputs})


IMPORTER = json.dumps({
    "Resources": {"Q": {"Type": "AWS::SQS::Queue",
                        "Properties": {"Tags": [{"Key": "from", "Value": {"Fn::ImportValue": "shared"}}]}}},
})


class ExportsIndex(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velk-exports-")
        self.data = os.path.join(self.tmp.name, "data")
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
            self.server.tmp.cleanup()
        self.tmp.cleanup()

    def start(self):
        if self.server:
            self.server.stop()
            self.server.tmp.cleanup()
        self.server = Server(ephemeral=False, data_dir=self.data, env=ENV).start()
        return self.server.client("cloudformation")

    def refused(self, call):
        with self.assertRaises(botocore.exceptions.ClientError) as raised:
            call()
        return raised.exception.response["Error"]["Message"]

    def exports(self, cfn):
        return sorted((e["Name"], e["Value"], e["ExportingStackId"]) for e in cfn.list_exports()["Exports"])

    def from_stacks(self, cfn):
        """The exports the live stacks' descriptions hold."""
        out = []
        for page in cfn.get_paginator("describe_stacks").paginate():
            for s in page["Stacks"]:
                if s["StackStatus"] in ("DELETE_COMPLETE", "ROLLBACK_COMPLETE"):
                    continue
                out += [(o["ExportName"], o["OutputValue"], s["StackId"]) for o in s.get("Outputs", [])
                        if "ExportName" in o]
        return sorted(out)

    def test_exports_and_imports_survive_a_restart(self):
        cfn = self.start()
        exporter_id = cfn.create_stack(StackName="exp", TemplateBody=exporter("one"))["StackId"]
        cfn.create_stack(StackName="imp", TemplateBody=IMPORTER)
        self.assertEqual(cfn.describe_stacks(StackName="imp")["Stacks"][0]["StackStatus"], "CREATE_COMPLETE")
        cfn = self.start()
        self.assertEqual(self.exports(cfn), [("shared", "one", exporter_id)])
        held = "Export shared cannot be modified or removed because stack imp imports it"
        # The update rolls back at its outputs; the deletion is refused at the call.
        cfn.update_stack(StackName="exp", TemplateBody=exporter("two"))
        [stack] = cfn.describe_stacks(StackName="exp")["Stacks"]
        self.assertEqual(stack["StackStatus"], "UPDATE_ROLLBACK_COMPLETE")
        self.assertIn(held, stack["StackStatusReason"])
        self.assertEqual(self.refused(lambda: cfn.delete_stack(StackName="exp")), held)
        self.assertEqual(self.exports(cfn), [("shared", "one", exporter_id)])
        # A new importer reads the export from the index after the restart.
        cfn.create_stack(StackName="imp2", TemplateBody=IMPORTER)
        self.assertEqual(cfn.describe_stacks(StackName="imp2")["Stacks"][0]["StackStatus"], "CREATE_COMPLETE")
        for name in ("imp", "imp2"):
            cfn.delete_stack(StackName=name)
        cfn = self.start()
        cfn.update_stack(StackName="exp", TemplateBody=exporter("two"))
        self.assertEqual(self.exports(cfn), [("shared", "two", exporter_id)])
        cfn.delete_stack(StackName="exp")
        self.assertEqual(self.exports(cfn), [])

    def test_kill_9_while_a_stack_adds_changes_or_removes_an_export(self):
        seed = int(os.environ.get("VELK_TEST_SEED", random.randrange(1 << 30)))
        print(f"seed {seed}")
        rnd = random.Random(seed)
        cfn = self.start()
        steps = [
            ("create", lambda c: c.create_stack(StackName="exp", TemplateBody=exporter("one"))),
            ("change", lambda c: c.update_stack(StackName="exp", TemplateBody=exporter("two", queues=2 * QUEUES))),
            ("remove", lambda c: c.update_stack(StackName="exp", TemplateBody=exporter("two", False, QUEUES))),
            ("delete", lambda c: c.delete_stack(StackName="exp")),
        ]
        for what, step in steps:
            with self.subTest(what, seed=seed):
                # The stack as the step found it, settled after the last kill.
                status = {s["StackName"]: s["StackStatus"] for s in cfn.list_stacks()["StackSummaries"]}.get("exp")
                if what == "create" or status in (None, "DELETE_COMPLETE", "ROLLBACK_COMPLETE"):
                    if status == "ROLLBACK_COMPLETE":
                        cfn.delete_stack(StackName="exp")
                    if what != "create":
                        cfn.create_stack(StackName="exp", TemplateBody=exporter("one"))
                before = queue_count(self.data, "exp")
                # Killed once the step has made or deleted that many queues,
                # or has answered, whichever comes first.
                moment = rnd.randint(0, QUEUES)
                server = self.server
                call = in_background(lambda: step(server.client("cloudformation")))
                kill_when(server, lambda: not call.is_alive() or abs(queue_count(self.data, "exp") - before) >= moment)
                cfn = self.start()
                self.assertEqual(self.exports(cfn), self.from_stacks(cfn), self.server.output())
                # What the index says an import finds, a new importer finds.
                names = [e[0] for e in self.exports(cfn)]
                cfn.create_stack(StackName="probe", TemplateBody=IMPORTER)
                probe = cfn.describe_stacks(StackName="probe")["Stacks"][0]["StackStatus"]
                self.assertEqual(probe, "CREATE_COMPLETE" if "shared" in names else "ROLLBACK_COMPLETE")
                cfn.delete_stack(StackName="probe")

    def test_an_index_that_disagrees_with_the_stacks_is_mended_at_start(self):
        cfn = self.start()
        exporter_id = cfn.create_stack(StackName="exp", TemplateBody=exporter("one"))["StackId"]
        cfn.create_stack(StackName="imp", TemplateBody=IMPORTER)
        self.server.stop()
        # As a server without the index would leave them: documents
        # changed, the index rows not.
        db = sqlite3.connect(os.path.join(self.data, "cloudformation.db"))
        with db:
            db.execute("UPDATE stacks SET body = json_set(body, '$.outputs[0].value', 'changed') WHERE name = 'exp'")
            db.execute("DELETE FROM stack_imports")
            db.execute("UPDATE stacks SET body = body WHERE name = 'imp'")
            db.execute("INSERT INTO stack_exports VALUES ('123456789012', 'us-east-1', 'gone', 'gone', 0, 'x', 'y')")
        db.close()
        cfn = self.start()
        self.server.wait_for_lines("the exports index was brought in line with the stored stacks")
        self.assertEqual(self.exports(cfn), [("shared", "changed", exporter_id)])
        self.assertEqual(self.refused(lambda: cfn.delete_stack(StackName="exp")),
                         "Export shared cannot be modified or removed because stack imp imports it")


if __name__ == "__main__":
    unittest.main()
