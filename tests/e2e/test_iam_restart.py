"""IAM state survives a restart of velk-server on its data directory: users,
access keys still resolving to their account, roles, groups, managed
policies with their versions and attachments, instance profiles and the
alias; a reset empties every table."""
import unittest

from harness import Server


class IamRestartTest(unittest.TestCase):
    def test_restart_keeps_entities_and_keys(self):
        first = Server(ephemeral=False).start()
        try:
            iam = first.client("iam", access_key="210987654321")
            iam.create_user(UserName="keeper", Path="/k/", Tags=[{"Key": "a", "Value": "1"}])
            key = iam.create_access_key(UserName="keeper")["AccessKey"]
            role = iam.create_role(RoleName="kept-role", AssumeRolePolicyDocument="{}", MaxSessionDuration=7200)["Role"]
            iam.put_role_policy(RoleName="kept-role", PolicyName="inline", PolicyDocument="{}")
            arn = iam.create_policy(PolicyName="kept-policy", PolicyDocument='{"v":1}')["Policy"]["Arn"]
            iam.create_policy_version(PolicyArn=arn, PolicyDocument='{"v":2}', SetAsDefault=True)
            iam.attach_role_policy(RoleName="kept-role", PolicyArn=arn)
            iam.create_group(GroupName="kept-group")
            iam.add_user_to_group(GroupName="kept-group", UserName="keeper")
            iam.create_instance_profile(InstanceProfileName="kept-profile")
            iam.add_role_to_instance_profile(InstanceProfileName="kept-profile", RoleName="kept-role")
            iam.create_account_alias(AccountAlias="kept-alias")
            user_before = iam.get_user(UserName="keeper")["User"]
            first.stop()
            second = Server(ephemeral=False, data_dir=first.data_dir, port=first.port).start()
            try:
                iam = second.client("iam", access_key="210987654321")
                self.assertEqual(iam.get_user(UserName="keeper")["User"], user_before)
                # The key still names its user and account.
                me = second.client("iam", access_key=key["AccessKeyId"]).get_user()["User"]
                self.assertEqual(me["Arn"], "arn:aws:iam::210987654321:user/k/keeper")
                got = iam.get_role(RoleName="kept-role")["Role"]
                self.assertEqual((got["RoleId"], got["MaxSessionDuration"]), (role["RoleId"], 7200))
                versions = iam.list_policy_versions(PolicyArn=arn)["Versions"]
                self.assertEqual([(v["VersionId"], v["IsDefaultVersion"], v["Document"]) for v in versions],
                                 [("v1", False, {"v": 1}), ("v2", True, {"v": 2})])
                self.assertEqual(iam.list_attached_role_policies(RoleName="kept-role")["AttachedPolicies"],
                                 [{"PolicyName": "kept-policy", "PolicyArn": arn}])
                self.assertEqual([u["UserName"] for u in iam.get_group(GroupName="kept-group")["Users"]], ["keeper"])
                profile = iam.get_instance_profile(InstanceProfileName="kept-profile")["InstanceProfile"]
                self.assertEqual([r["RoleName"] for r in profile["Roles"]], ["kept-role"])
                self.assertEqual(iam.list_account_aliases()["AccountAliases"], ["kept-alias"])

                status, _, _ = second.request("POST", "/velk-api/reset")
                self.assertEqual(status, 200)
                self.assertEqual(iam.list_users()["Users"], [])
                self.assertEqual(iam.list_roles()["Roles"], [])
                self.assertEqual(iam.list_policies()["Policies"], [])
                self.assertEqual(iam.list_groups()["Groups"], [])
                self.assertEqual(iam.list_instance_profiles()["InstanceProfiles"], [])
                self.assertEqual(iam.list_account_aliases()["AccountAliases"], [])
            finally:
                second.close()
        finally:
            first.close()


if __name__ == "__main__":
    unittest.main()
