"""Names an earlier build stored and the name rules now refuse (a blank, a
tab, an "é", a role name of 80 characters) stay reachable: every IAM call
that names a user, group, role, instance profile or inline policy finds it
by its stored name, STS assumes such a role, and CloudFormation deletes a
stack that holds one. Only a name that matches nothing, and every new name,
meets the rules.

The rows are stored below the rules: made through the API under placeholder
names, then renamed in the databases with the server stopped."""
import json
import os
import sqlite3
import unittest

from botocore.exceptions import ClientError

from harness import ACCOUNT, Server

USER = "a user"
GROUP = "a\tgroup"
ROLE = "rôle-é"
LONG_ROLE = "r" * 80
PROFILE = "a profile"
POLICY = "an inline policy"
CFN_ROLE = "cfn role"
# Each placeholder, made through the API, and the name it becomes.
RENAMES = {
    "zzuserzz": USER, "zzgroupzz": GROUP, "zzrolezz": ROLE, "zzlongrolezz": LONG_ROLE, "zzprofilezz": PROFILE,
    "zzpolicyzz": POLICY, "zzcfnrolezz": CFN_ROLE,
}
ASSUME = json.dumps({"Version": "2012-10-17", "Statement": [
    {"Effect": "Allow", "Principal": {"Service": "ec2.amazonaws.com"}, "Action": "sts:AssumeRole"}]})
DOCUMENT = json.dumps({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]})


def rename_below_the_rules(data_dir):
    """Every text of the IAM and CloudFormation databases that holds a
    placeholder holds its name instead."""
    for db in ("iam.db", "cloudformation.db"):
        conn = sqlite3.connect(os.path.join(data_dir, db))
        try:
            tables = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' "
                                                 "AND name NOT LIKE 'sqlite_%'")]
            for table in tables:
                columns = [r[1] for r in conn.execute(f'PRAGMA table_info("{table}")')]
                for column in columns:
                    for old, new in RENAMES.items():
                        conn.execute(f'UPDATE "{table}" SET "{column}" = replace("{column}", ?, ?) '
                                     f'WHERE typeof("{column}") = \'text\' AND instr("{column}", ?) > 0',
                                     (old, new, old))
            conn.commit()
        finally:
            conn.close()


class IamStoredNamesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(ephemeral=False).start()
        iam = cls.server.client("iam")
        iam.create_user(UserName="zzuserzz")
        iam.create_group(GroupName="zzgroupzz")
        iam.add_user_to_group(GroupName="zzgroupzz", UserName="zzuserzz")
        cls.key = iam.create_access_key(UserName="zzuserzz")["AccessKey"]["AccessKeyId"]
        cls.policy = iam.create_policy(PolicyName="kept-policy", PolicyDocument=DOCUMENT)["Policy"]["Arn"]
        for role in ("zzrolezz", "zzlongrolezz"):
            iam.create_role(RoleName=role, AssumeRolePolicyDocument=ASSUME)
            iam.attach_role_policy(RoleName=role, PolicyArn=cls.policy)
            iam.put_role_policy(RoleName=role, PolicyName="zzpolicyzz", PolicyDocument=DOCUMENT)
            iam.tag_role(RoleName=role, Tags=[{"Key": "k", "Value": "v"}])
        iam.attach_user_policy(UserName="zzuserzz", PolicyArn=cls.policy)
        iam.attach_group_policy(GroupName="zzgroupzz", PolicyArn=cls.policy)
        iam.put_group_policy(GroupName="zzgroupzz", PolicyName="zzpolicyzz", PolicyDocument=DOCUMENT)
        iam.tag_user(UserName="zzuserzz", Tags=[{"Key": "k", "Value": "v"}])
        iam.create_instance_profile(InstanceProfileName="zzprofilezz")
        iam.add_role_to_instance_profile(InstanceProfileName="zzprofilezz", RoleName="zzrolezz")
        iam.tag_instance_profile(InstanceProfileName="zzprofilezz", Tags=[{"Key": "k", "Value": "v"}])
        cfn = cls.server.client("cloudformation")
        cfn.create_stack(StackName="holds-a-role", TemplateBody=json.dumps({"Resources": {"Role": {
            "Type": "AWS::IAM::Role",
            "Properties": {"RoleName": "zzcfnrolezz", "AssumeRolePolicyDocument": json.loads(ASSUME)}}}}))
        cfn.get_waiter("stack_create_complete").wait(StackName="holds-a-role", WaiterConfig={"Delay": 1})
        cls.server.stop()
        rename_below_the_rules(cls.server.data_dir)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.iam = self.server.client("iam")

    def refused(self, call, **params):
        with self.assertRaises(ClientError) as raised:
            call(**params)
        return raised.exception.response["Error"]

    def test_every_call_finds_the_stored_names(self):
        iam = self.iam
        self.assertEqual(sorted(u["UserName"] for u in iam.list_users()["Users"]), [USER])
        self.assertEqual(sorted(r["RoleName"] for r in iam.list_roles()["Roles"]), sorted([ROLE, LONG_ROLE, CFN_ROLE]))

        # The user.
        self.assertEqual(iam.get_user(UserName=USER)["User"]["UserName"], USER)
        self.assertEqual([k["AccessKeyId"] for k in iam.list_access_keys(UserName=USER)["AccessKeyMetadata"]],
                         [self.key])
        iam.update_access_key(UserName=USER, AccessKeyId=self.key, Status="Inactive")
        second = iam.create_access_key(UserName=USER)["AccessKey"]["AccessKeyId"]
        for key in (self.key, second):
            iam.delete_access_key(UserName=USER, AccessKeyId=key)
        self.assertEqual(iam.list_user_tags(UserName=USER)["Tags"], [{"Key": "k", "Value": "v"}])
        iam.tag_user(UserName=USER, Tags=[{"Key": "k2", "Value": "v2"}])
        iam.untag_user(UserName=USER, TagKeys=["k", "k2"])
        self.assertEqual([g["GroupName"] for g in iam.list_groups_for_user(UserName=USER)["Groups"]], [GROUP])
        self.assertEqual([p["PolicyArn"] for p in iam.list_attached_user_policies(UserName=USER)["AttachedPolicies"]],
                         [self.policy])
        iam.detach_user_policy(UserName=USER, PolicyArn=self.policy)
        iam.attach_user_policy(UserName=USER, PolicyArn=self.policy)
        iam.detach_user_policy(UserName=USER, PolicyArn=self.policy)

        # The group.
        got = iam.get_group(GroupName=GROUP)
        self.assertEqual((got["Group"]["GroupName"], [u["UserName"] for u in got["Users"]]), (GROUP, [USER]))
        self.assertEqual(iam.list_group_policies(GroupName=GROUP)["PolicyNames"], [POLICY])
        self.assertEqual(iam.get_group_policy(GroupName=GROUP, PolicyName=POLICY)["GroupName"], GROUP)
        iam.delete_group_policy(GroupName=GROUP, PolicyName=POLICY)
        iam.put_group_policy(GroupName=GROUP, PolicyName="second", PolicyDocument=DOCUMENT)
        iam.delete_group_policy(GroupName=GROUP, PolicyName="second")
        self.assertEqual(len(iam.list_attached_group_policies(GroupName=GROUP)["AttachedPolicies"]), 1)
        iam.detach_group_policy(GroupName=GROUP, PolicyArn=self.policy)
        iam.attach_group_policy(GroupName=GROUP, PolicyArn=self.policy)
        iam.detach_group_policy(GroupName=GROUP, PolicyArn=self.policy)
        iam.remove_user_from_group(GroupName=GROUP, UserName=USER)
        iam.add_user_to_group(GroupName=GROUP, UserName=USER)
        iam.remove_user_from_group(GroupName=GROUP, UserName=USER)

        # The roles and the instance profile.
        self.assertEqual(iam.get_instance_profile(InstanceProfileName=PROFILE)["InstanceProfile"]["Roles"][0]
                         ["RoleName"], ROLE)
        self.assertEqual(iam.list_instance_profile_tags(InstanceProfileName=PROFILE)["Tags"],
                         [{"Key": "k", "Value": "v"}])
        iam.tag_instance_profile(InstanceProfileName=PROFILE, Tags=[{"Key": "k2", "Value": "v2"}])
        iam.untag_instance_profile(InstanceProfileName=PROFILE, TagKeys=["k", "k2"])
        self.assertEqual([p["InstanceProfileName"] for p in iam.list_instance_profiles_for_role(RoleName=ROLE)
                          ["InstanceProfiles"]], [PROFILE])
        iam.remove_role_from_instance_profile(InstanceProfileName=PROFILE, RoleName=ROLE)
        iam.add_role_to_instance_profile(InstanceProfileName=PROFILE, RoleName=LONG_ROLE)
        iam.remove_role_from_instance_profile(InstanceProfileName=PROFILE, RoleName=LONG_ROLE)
        iam.delete_instance_profile(InstanceProfileName=PROFILE)
        sts = self.server.client("sts")
        for role in (ROLE, LONG_ROLE):
            self.assertEqual(iam.get_role(RoleName=role)["Role"]["RoleName"], role)
            arn = f"arn:aws:iam::{ACCOUNT}:role/{role}"
            assumed = sts.assume_role(RoleArn=arn, RoleSessionName="session")["AssumedRoleUser"]
            self.assertEqual(assumed["Arn"], f"arn:aws:sts::{ACCOUNT}:assumed-role/{role}/session")
            iam.update_role(RoleName=role, Description="updated")
            iam.update_role_description(RoleName=role, Description="again")
            iam.update_assume_role_policy(RoleName=role, PolicyDocument=ASSUME)
            self.assertEqual(iam.get_role(RoleName=role)["Role"]["Description"], "again")
            self.assertEqual(iam.list_role_tags(RoleName=role)["Tags"], [{"Key": "k", "Value": "v"}])
            iam.tag_role(RoleName=role, Tags=[{"Key": "k2", "Value": "v2"}])
            iam.untag_role(RoleName=role, TagKeys=["k", "k2"])
            iam.delete_role_policy(RoleName=role, PolicyName=POLICY)
            iam.put_role_policy(RoleName=role, PolicyName="second", PolicyDocument=DOCUMENT)
            iam.delete_role_policy(RoleName=role, PolicyName="second")
            self.assertEqual(len(iam.list_attached_role_policies(RoleName=role)["AttachedPolicies"]), 1)
            iam.detach_role_policy(RoleName=role, PolicyArn=self.policy)
            iam.delete_role(RoleName=role)

        # Nothing holds the managed policy any more.
        iam.delete_policy(PolicyArn=self.policy)
        iam.delete_group(GroupName=GROUP)
        # A stored name is renamed to one the rules take.
        iam.update_user(UserName=USER, NewUserName="renamed")
        iam.delete_user(UserName="renamed")
        self.assertEqual(iam.list_users()["Users"], [])
        self.assertEqual([r["RoleName"] for r in iam.list_roles()["Roles"]], [CFN_ROLE])

        # The stack deletes whole, the role it made under its stored name too.
        cfn = self.server.client("cloudformation")
        stack_id = cfn.describe_stacks(StackName="holds-a-role")["Stacks"][0]["StackId"]
        cfn.delete_stack(StackName="holds-a-role")
        try:
            cfn.get_waiter("stack_delete_complete").wait(StackName=stack_id, WaiterConfig={"Delay": 1})
        finally:
            stack = cfn.describe_stacks(StackName=stack_id)["Stacks"][0]
            self.assertEqual(stack["StackStatus"], "DELETE_COMPLETE", stack.get("StackStatusReason"))
        self.assertEqual(iam.list_roles()["Roles"], [])

    def test_a_name_that_matches_nothing_and_every_new_name_meet_the_rules(self):
        iam = self.iam
        for call, params in (
                (iam.get_user, {"UserName": "no such user"}),
                (iam.get_role, {"RoleName": "x" * 65}),
                (iam.get_group, {"GroupName": "no\tgroup"}),
                (iam.get_instance_profile, {"InstanceProfileName": "no profile"}),
                (iam.delete_role_policy, {"RoleName": "ok", "PolicyName": "no such policy"}),
                (iam.create_user, {"UserName": USER}),
                (iam.create_group, {"GroupName": GROUP}),
                (iam.create_role, {"RoleName": LONG_ROLE, "AssumeRolePolicyDocument": ASSUME}),
                (iam.create_instance_profile, {"InstanceProfileName": PROFILE}),
                (iam.put_role_policy, {"RoleName": ROLE, "PolicyName": "new policy", "PolicyDocument": DOCUMENT}),
                (iam.update_group, {"GroupName": GROUP, "NewGroupName": "new\tname"}),
        ):
            with self.subTest(call=call.__name__, params=params):
                error = self.refused(call, **params)
                self.assertEqual(error["Code"], "ValidationError")
                self.assertIn("failed to satisfy constraint", error["Message"])


if __name__ == "__main__":
    unittest.main()
