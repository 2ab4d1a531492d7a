"""IAM through the AWS command-line interface."""
import json
import unittest

from harness import ACCOUNT, ServerTestCase, aws_cli


class IamCliTest(ServerTestCase):
    def ok(self, *args):
        out = aws_cli(self.server.endpoint, "iam", *args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def test_create_role_with_tags_and_list_users(self):
        trust = json.dumps({"Version": "2012-10-17", "Statement": [
            {"Effect": "Allow", "Principal": {"Service": "lambda.amazonaws.com"}, "Action": "sts:AssumeRole"}]})
        role = self.ok("create-role", "--role-name", "cli-role", "--path", "/svc/",
                       "--assume-role-policy-document", trust, "--tags", "Key=team,Value=core", "Key=env,Value=")["Role"]
        self.assertEqual(role["Arn"], f"arn:aws:iam::{ACCOUNT}:role/svc/cli-role")
        self.assertEqual(role["Tags"], [{"Key": "team", "Value": "core"}, {"Key": "env", "Value": ""}])
        self.assertEqual(role["AssumeRolePolicyDocument"], json.loads(trust))
        got = self.ok("get-role", "--role-name", "CLI-ROLE")["Role"]
        self.assertEqual((got["RoleName"], got["RoleId"]), ("cli-role", role["RoleId"]))

        for name in ("zed", "Amy", "bo"):
            self.ok("create-user", "--user-name", name)
        listed = self.ok("list-users")
        self.assertEqual([u["UserName"] for u in listed["Users"]], ["Amy", "bo", "zed"])
        # The CLI follows Marker itself across pages.
        paged = self.ok("list-users", "--page-size", "1")
        self.assertEqual([u["UserName"] for u in paged["Users"]], ["Amy", "bo", "zed"])

        failed = aws_cli(self.server.endpoint, "iam", "get-user", "--user-name", "nobody")
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("NoSuchEntity", failed.stderr)


if __name__ == "__main__":
    unittest.main()
