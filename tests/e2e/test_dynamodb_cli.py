"""DynamoDB tables and items through the AWS command-line interface."""
import json
import os
import subprocess
import unittest

from harness import ServerTestCase


class DynamoDbCliTest(ServerTestCase):
    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
                   AWS_DEFAULT_REGION="us-east-1", AWS_PAGER="")
        env.pop("AWS_PROFILE", None)
        return subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "--output", "json", "dynamodb", *args],
                              env=env, capture_output=True, text=True, timeout=120)

    def ok(self, *args):
        out = self.aws(*args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def test_table_and_item_round_trip(self):
        created = self.ok("create-table", "--table-name", "cli-t",
                          "--attribute-definitions", "AttributeName=id,AttributeType=S",
                          "--key-schema", "AttributeName=id,KeyType=HASH",
                          "--billing-mode", "PAY_PER_REQUEST")["TableDescription"]
        self.assertEqual(created["TableStatus"], "ACTIVE")
        self.ok("wait", "table-exists", "--table-name", "cli-t")
        self.assertIn("cli-t", self.ok("list-tables")["TableNames"])

        self.ok("put-item", "--table-name", "cli-t",
                "--item", '{"id":{"S":"1"},"n":{"N":"5"},"tags":{"SS":["a"]}}',
                "--condition-expression", "attribute_not_exists(id)")
        failed = self.aws("put-item", "--table-name", "cli-t", "--item", '{"id":{"S":"1"}}',
                          "--condition-expression", "attribute_not_exists(id)")
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("ConditionalCheckFailedException", failed.stderr)

        updated = self.ok("update-item", "--table-name", "cli-t", "--key", '{"id":{"S":"1"}}',
                          "--update-expression", "SET n = n - :d ADD tags :t",
                          "--expression-attribute-values", '{":d":{"N":"0.5"},":t":{"SS":["b"]}}',
                          "--return-values", "ALL_NEW")["Attributes"]
        self.assertEqual(updated["n"], {"N": "4.5"})
        self.assertEqual(sorted(updated["tags"]["SS"]), ["a", "b"])
        got = self.ok("get-item", "--table-name", "cli-t", "--key", '{"id":{"S":"1"}}',
                      "--projection-expression", "n")["Item"]
        self.assertEqual(got, {"n": {"N": "4.5"}})
        described = self.ok("describe-table", "--table-name", "cli-t")["Table"]
        self.assertEqual(described["ItemCount"], 1)

        self.ok("delete-item", "--table-name", "cli-t", "--key", '{"id":{"S":"1"}}')
        self.assertEqual(self.ok("get-item", "--table-name", "cli-t", "--key", '{"id":{"S":"1"}}'), {})
        self.ok("delete-table", "--table-name", "cli-t")
        missing = self.aws("describe-table", "--table-name", "cli-t")
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("ResourceNotFoundException", missing.stderr)


if __name__ == "__main__":
    unittest.main()
