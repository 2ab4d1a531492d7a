"""Lambda functions across a restart: configurations, code digests, tags and
policies are kept, and invocations a restart interrupted are settled."""
import json
import os
import sqlite3
import time
import unittest

from harness import ACCOUNT, REGION, Server

ARN_PREFIX = f"arn:aws:lambda:{REGION}:{ACCOUNT}:function:"
ROLE = f"arn:aws:iam::{ACCOUNT}:role/r"


class LambdaRestartTest(unittest.TestCase):
    def test_functions_survive_and_interrupted_invocations_settle(self):
        server = Server(ephemeral=False)
        self.addCleanup(server.close)
        server.start()
        lam = server.client("lambda")
        layer = f"arn:aws:lambda:{REGION}:{ACCOUNT}:layer:l:1"
        created = lam.create_function(FunctionName="keep", Role=ROLE, Code={"ZipFile": b"zip bytes"},
                                      Layers=[layer], Tags={"a": "1"}, Environment={"Variables": {"K": "V"}})
        lam.add_permission(FunctionName="keep", StatementId="s1", Action="lambda:InvokeFunction",
                           Principal="sns.amazonaws.com")
        lam.tag_resource(Resource=ARN_PREFIX + "keep", Tags={"b": "2"})
        lam.create_function(FunctionName="gone", Role=ROLE, Code={"ZipFile": b"x"})
        lam.delete_function(FunctionName="gone")
        server.stop()

        # Invocations a crash left running, one of each origin. The queue
        # worker runs what is due: "async-1" is due only far in the future,
        # "async-bad" at once, and its job cannot be read. "direct-0" was
        # written running as its run began (a direct row's attempts then),
        # "direct-1" as a hand-made row.
        db = sqlite3.connect(os.path.join(server.data_dir, "lambda.db"))
        for id_, origin, created_ms, due, attempts in (("async-1", "async", 1, 2**62, 1),
                                                       ("direct-1", "direct", 2, 5, 1),
                                                       ("async-bad", "async", 0, 5, 1),
                                                       ("direct-0", "direct", 3, 5, 0)):
            db.execute("INSERT INTO invocations (id, arn, job, state, attempts, due, result, created, origin) "
                       "VALUES (?, ?, '{}', 'running', ?, ?, '{\"r\":1}', ?, ?)",
                       (id_, ARN_PREFIX + "keep", attempts, due, created_ms, origin))
        db.commit()
        db.close()

        server.start()
        lam = server.client("lambda")
        got = lam.get_function(FunctionName="keep")
        conf = got["Configuration"]
        for key in ("RevisionId", "CodeSha256", "CodeSize", "LastModified", "Environment", "Layers"):
            self.assertEqual(conf[key], created[key], key)
        self.assertEqual(got["Tags"], {"a": "1", "b": "2"})
        self.assertIn('"Sid":"s1"', lam.get_policy(FunctionName="keep")["Policy"])
        self.assertEqual([f["FunctionName"] for f in lam.list_functions()["Functions"]], ["keep"])

        for _ in range(100):
            status, _, data = server.request("GET", "/velk-api/lambda/invocations")
            self.assertEqual(status, 200)
            rows = {r["id"]: r for r in json.loads(data)["invocations"]}
            if rows["async-bad"]["state"] != "queued":
                break
            time.sleep(0.05)
        self.assertEqual(list(rows), ["direct-0", "direct-1", "async-1", "async-bad"])
        # A stored job that cannot be read is failed for good, not run again.
        self.assertEqual((rows["async-bad"]["state"], rows["async-bad"]["attempts"]), ("failed", 2))
        self.assertEqual(rows["async-bad"]["result"],
                         {"errorMessage": "Invalid persisted Lambda job: missing field `executor`",
                          "errorType": "ExecutorError"})
        self.assertEqual((rows["async-1"]["state"], rows["async-1"]["attempts"], rows["async-1"]["logs"]),
                         ("queued", 1, None))
        self.assertEqual(rows["direct-1"]["state"], "failed")
        self.assertEqual(rows["direct-1"]["logs"], "Execution interrupted by server restart")
        self.assertEqual(rows["direct-1"]["result"], {"r": 1})
        self.assertEqual(rows["direct-1"]["functionArn"], ARN_PREFIX + "keep")
        # A run interrupted so is one attempt, as one the stop's grace cut.
        self.assertEqual((rows["direct-0"]["state"], rows["direct-0"]["attempts"], rows["direct-0"]["logs"]),
                         ("failed", 1, "Execution interrupted by server restart"))
        # The log says what became of each.
        output = server.output()
        for id_, fate in (("async-1", "queued again"), ("async-bad", "queued again"),
                          ("direct-1", "recorded failed: Execution interrupted by server restart"),
                          ("direct-0", "recorded failed: Execution interrupted by server restart")):
            said = [l for l in output.splitlines() if f"request_id={id_}" in l and "interrupted by the last stop" in l]
            self.assertEqual(len(said), 1, f"{id_}:\n{output[-3000:]}")
            self.assertIn(fate, said[0])
            self.assertIn("function=keep", said[0])


if __name__ == "__main__":
    unittest.main()
