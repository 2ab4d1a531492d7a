"""No README block meant to be run reaches anything but velk.

readme_walk.py walks every sh, python and js block of README.md (the list
read from the README: only a block marked `<!-- not walked: WHY -->` is
left out) in a network namespace of its own, in each of its scenarios: the
Quick start's exports, with and without a ~/.aws; no AWS variable, with a ~/.aws that names a region
and keys, and without; AWS_PROFILE naming no profile, with and without the
exports; the exports with a ~/.aws/config naming `defaults_mode = auto`;
and each shell block once more without its AWS_ exports. Every
connect() of every process a block starts is traced; one to an address
outside loopback fails the walk, with what it looked up and what the sink
it reached received.

The walk is shown to find what it looks for: given a README whose
JavaScript quick start makes its clients from the environment alone (as
velk's did, `new SQSClient({})`) and whose CDK block sets velk's endpoint
in an `export` line of its own, it finds the TLS hellos for
`sqs.eu-west-3.amazonaws.com` (the ~/.aws region), the calls to the
instance-metadata service, and the CDK's DescribeStacks sent to AWS; and a
boto3 client without `AWS_DEFAULTS_MODE` under `defaults_mode = auto`
asking the metadata service.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import readme_walk
from harness import SERVER

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "README.md")

# The JavaScript quick start and the CDK block as they were written when
# both reached AWS without the Quick start's export.
REACHES_AWS = """\
# A README

<!-- recipe: quick-start-js -->
```js
import { SQSClient, CreateQueueCommand } from "@aws-sdk/client-sqs";

// Endpoint, keys and region from the environment.
const sqs = new SQSClient({});
const { QueueUrl } = await sqs.send(new CreateQueueCommand({ QueueName: "jobs" }));
console.log(QueueUrl);
```

```sh
npm install aws-cdk aws-cdk-lib constructs
echo '{"app": "node app.js"}' > cdk.json
export AWS_ENDPOINT_URL=http://127.0.0.1:5070 AWS_ACCESS_KEY_ID=test AWS_SECRET_ACCESS_KEY=test AWS_DEFAULT_REGION=us-east-1 AWS_REGION=us-east-1
npx cdk deploy --method=direct --no-version-reporting --require-approval never
```

<!-- recipe: quick-start-python -->
```python
import os
import boto3

# The quick start's exports as they were, without the defaults mode.
os.environ.pop("AWS_DEFAULTS_MODE", None)
sqs = boto3.client("sqs", endpoint_url=os.environ.get("AWS_ENDPOINT_URL", "http://127.0.0.1:5070"))
print(sqs.list_queues().get("QueueUrls", []))
```

<!-- not walked: a set-up command -->
```sh
make run
```
"""


def js_missing():
    if not shutil.which("node"):
        return "node (Node.js) is not installed; scripts/setup installs it"
    if not os.path.isdir(readme_walk.JS_MODULES):
        return "the JavaScript clients are not installed (no tests/e2e/js/node_modules)"
    return None


class Walk(unittest.TestCase):
    def setUp(self):
        if (why := js_missing()):
            if os.environ.get("VELK_E2E_REQUIRE_JS"):
                self.fail(why)
            self.skipTest(why)
        self.dir = tempfile.mkdtemp(prefix="velk-walk-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def walk(self, readme):
        out = os.path.join(self.dir, "runs.json")
        done = subprocess.run([sys.executable, readme_walk.__file__, "--readme", readme, "--server",
                               os.path.abspath(SERVER), "--out", out], capture_output=True, text=True,
                              timeout=3600)
        if done.returncode == readme_walk.SKIP_STATUS:
            self.skipTest(done.stderr.strip())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(out) as f:
            return json.load(f), done.stdout

    def test_no_readme_block_connects_beyond_loopback(self):
        runs, printed = self.walk(README)
        walked = [r for r in runs if "scenario" in r]
        self.assertEqual([readme_walk.describe(r) for r in walked if r["outside"]], [], printed)
        # Every block ran to its end in every scenario, none was cut at the bound.
        self.assertEqual([(r["block"], r["scenario"]) for r in walked if r["status"] is None], [], printed)
        scenarios = {}
        for r in walked:
            scenarios.setdefault(r["block"], set()).add(r["scenario"])
        self.assertEqual({b: s for b, s in scenarios.items() if s != set(readme_walk.SCENARIOS)}, {})
        # The trace sees what the recipes do: with the exports, the quick
        # starts run through, against velk.
        for name in ("quick-start-python", "quick-start-js"):
            run = next(r for r in walked if r["block"] == name and r["scenario"] == "the quick start's exports")
            self.assertEqual(run["status"], 0, run["output"])
            self.assertIn(f"127.0.0.1:{readme_walk.QUICK_START_PORT}", run["loopback"], run)
        # Without the endpoint the JavaScript quick start stops before any
        # call, saying why.
        for r in walked:
            if r["block"] == "quick-start-js" and "AWS_ENDPOINT_URL" not in readme_walk.SCENARIOS[r["scenario"]][1]:
                self.assertEqual(r["status"], 1, r)
                self.assertIn("AWS_ENDPOINT_URL is not set", r["output"])
                self.assertEqual(r["loopback"], [], r)
        # Only the blocks that fetch packages or set up velk are left out, each saying why.
        left_out = [r for r in runs if "not_walked" in r]
        self.assertTrue(all(r["not_walked"].strip() for r in left_out), left_out)

    def test_the_walk_finds_a_javascript_client_without_an_endpoint_and_the_metadata_service(self):
        readme = os.path.join(self.dir, "README.md")
        with open(readme, "w") as f:
            f.write(REACHES_AWS)
        runs, printed = self.walk(readme)
        js = {r["scenario"]: r for r in runs if r.get("block") == "quick-start-js"}
        # A user's ~/.aws and no export: the user's region and keys, to AWS.
        user = js["no AWS variable, a ~/.aws with a region and keys"]
        self.assertIn(f"{readme_walk.SINK}:443", user["outside"], printed)
        self.assertIn(f"sqs.{readme_walk.USER_REGION}.amazonaws.com", user["looked_up"], printed)
        self.assertIn(f"{readme_walk.SINK}:443: TLS hello for sqs.{readme_walk.USER_REGION}.amazonaws.com",
                      user["sink"], printed)
        # A profile that does not exist, with the exports or without: the metadata service.
        for scenario in ("AWS_PROFILE=nosuch, a ~/.aws", "the quick start's exports and AWS_PROFILE=nosuch, a ~/.aws"):
            self.assertIn(f"{readme_walk.METADATA}:80", js[scenario]["outside"], printed)
        # With the exports and no profile it reaches velk and nothing else.
        for scenario in ("the quick start's exports", "the quick start's exports, a ~/.aws"):
            self.assertEqual(js[scenario]["outside"], [], printed)
        # The CDK block pasted without its export: the deploy goes to the
        # ~/.aws region; with a profile that does not exist, export or not,
        # it asks the metadata service.
        cdk = [r for r in runs if r.get("language") == "sh" and "scenario" in r]
        pasted = [r for r in cdk if r["without_exports"]]
        self.assertEqual(len(pasted), 1, printed)
        self.assertIn(f"{readme_walk.SINK}:443", pasted[0]["outside"], printed)
        self.assertIn(f"cloudformation.{readme_walk.USER_REGION}.amazonaws.com", pasted[0]["looked_up"], printed)
        self.assertEqual(sorted(r["scenario"] for r in cdk if not r["without_exports"] and r["outside"]),
                         ["AWS_PROFILE=nosuch, a ~/.aws", "the quick start's exports and AWS_PROFILE=nosuch, a ~/.aws"],
                         printed)
        self.assertTrue(all(f"{readme_walk.METADATA}:80" in r["outside"]
                            for r in cdk if not r["without_exports"] and r["outside"]), printed)
        self.assertEqual([r["not_walked"] for r in runs if "not_walked" in r], ["a set-up command"])
        # boto3 under a ~/.aws/config naming defaults_mode = auto, with the
        # exports but no AWS_DEFAULTS_MODE, asks the metadata service; with
        # the mode the exports now set, it reaches velk alone.
        python = {r["scenario"]: r for r in runs if r.get("block") == "quick-start-python"}
        self.assertIn(f"{readme_walk.METADATA}:80",
                      python["the quick start's exports, a ~/.aws naming defaults_mode = auto"]["outside"], printed)
        self.assertEqual(python["the quick start's exports, a ~/.aws"]["outside"], [], printed)


if __name__ == "__main__":
    unittest.main()
