"""IAM through boto3: users, access keys, roles with inline policies,
instance profiles and the account alias, groups, managed policies with their
versions and attachments; AWS's error codes and texts; accounts kept apart by
12-digit key ids; an IAM-issued key acting in its user's account."""
import html
import json
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

import botocore

from harness import ACCOUNT, ServerTestCase

TRUST = '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"Service":"ec2.amazonaws.com"},' \
        '"Action":"sts:AssumeRole"}]}'


class IamTestCase(ServerTestCase):
    def setUp(self):
        self.iam = self.server.client("iam")
        # Sends what botocore's own checks would refuse, so the server judges it.
        self.loose = self.server.client("iam", parameter_validation=False)
        self.addCleanup(self.server.request, "POST", "/velk-api/reset")

    def assertError(self, call, code, message=None, status=None):
        with self.assertRaises(botocore.exceptions.ClientError) as caught:
            call()
        err = caught.exception.response["Error"]
        self.assertEqual(err["Code"], code, err)
        if message is not None:
            self.assertEqual(err["Message"], message)
        if status is not None:
            self.assertEqual(caught.exception.response["ResponseMetadata"]["HTTPStatusCode"], status)
        return err

    def raw(self, params, query=""):
        """A form-encoded IAM request (the signature is not checked): (status, body text)."""
        headers = {"Content-Type": "application/x-www-form-urlencoded; charset=utf-8",
                   "Authorization": "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240101/us-east-1/iam/aws4_request, "
                                    "SignedHeaders=host, Signature=0"}
        body = urllib.parse.urlencode(dict(params, Version="2010-05-08"))
        status, _, data = self.server.request("POST", "/" + (f"?{query}" if query else ""), headers=headers, body=body)
        return status, data.decode()


class UsersTest(IamTestCase):
    def test_create_get_rename_and_delete(self):
        made = self.iam.create_user(UserName="Alice", Path="/division/",
                                    Tags=[{"Key": "b", "Value": "2"}, {"Key": "a", "Value": "1"}])["User"]
        self.assertEqual(made["Arn"], f"arn:aws:iam::{ACCOUNT}:user/division/Alice")
        self.assertRegex(made["UserId"], r"^AIDA[A-Z2-7]{17}$")
        self.assertEqual(made["Tags"], [{"Key": "b", "Value": "2"}, {"Key": "a", "Value": "1"}])
        self.assertEqual(self.iam.get_user(UserName="ALICE")["User"]["UserName"], "Alice")
        self.assertError(lambda: self.iam.create_user(UserName="alice"), "EntityAlreadyExists",
                         "User with name alice already exists.", 409)
        self.assertError(lambda: self.iam.create_user(UserName="x", Path="/a"), "ValidationError", status=400)
        self.iam.create_user(UserName="bob")
        self.assertError(lambda: self.iam.update_user(UserName="bob", NewUserName="ALICE"), "EntityAlreadyExists",
                         "User with name ALICE already exists.")
        key = self.iam.create_access_key(UserName="alice")["AccessKey"]
        self.iam.update_user(UserName="alice", NewUserName="Alicia", NewPath="/ops/")
        user = self.iam.get_user(UserName="alicia")["User"]
        self.assertEqual((user["UserName"], user["Path"]), ("Alicia", "/ops/"))
        self.assertEqual(user["Tags"], made["Tags"])
        keys = self.iam.list_access_keys(UserName="Alicia")["AccessKeyMetadata"]
        self.assertEqual([(k["AccessKeyId"], k["UserName"]) for k in keys], [(key["AccessKeyId"], "Alicia")])
        self.assertError(lambda: self.iam.delete_user(UserName="Alicia"), "DeleteConflict",
                         "Cannot delete entity, must delete access keys first.", 409)
        self.iam.delete_access_key(UserName="Alicia", AccessKeyId=key["AccessKeyId"])
        self.iam.delete_user(UserName="Alicia")
        self.assertError(lambda: self.iam.get_user(UserName="Alicia"), "NoSuchEntity",
                         "The user with name Alicia cannot be found.", 404)

    def test_arns_follow_the_partition_of_the_region(self):
        self.iam.create_user(UserName="Alice")
        for region, start in (("cn-north-1", "arn:aws-cn:iam::"), ("us-gov-west-1", "arn:aws-us-gov:iam::"),
                              ("eu-west-1", "arn:aws:iam::")):
            regional = self.server.client("iam", region=region)
            self.assertTrue(regional.get_user(UserName="Alice")["User"]["Arn"].startswith(start), region)

    def test_rename_carries_keys_groups_policies_and_tags(self):
        self.iam.create_user(UserName="alice", Tags=[{"Key": "t", "Value": "1"}])
        key = self.iam.create_access_key(UserName="alice")["AccessKey"]["AccessKeyId"]
        self.iam.create_group(GroupName="g")
        self.iam.add_user_to_group(GroupName="g", UserName="alice")
        arn = self.iam.create_policy(PolicyName="p", PolicyDocument="{}")["Policy"]["Arn"]
        self.iam.attach_user_policy(UserName="alice", PolicyArn=arn)
        self.iam.update_user(UserName="alice", NewUserName="bob")
        self.assertEqual([(k["AccessKeyId"], k["UserName"]) for k in
                          self.iam.list_access_keys(UserName="bob")["AccessKeyMetadata"]], [(key, "bob")])
        self.assertEqual([g["GroupName"] for g in self.iam.list_groups_for_user(UserName="bob")["Groups"]], ["g"])
        self.assertEqual([u["UserName"] for u in self.iam.get_group(GroupName="g")["Users"]], ["bob"])
        self.assertEqual([p["PolicyArn"] for p in
                          self.iam.list_attached_user_policies(UserName="bob")["AttachedPolicies"]], [arn])
        self.assertEqual(self.iam.list_user_tags(UserName="bob")["Tags"], [{"Key": "t", "Value": "1"}])
        self.assertEqual(self.server.client("iam", access_key=key).get_user()["User"]["UserName"], "bob")
        # The old name is free again, with nothing of bob's.
        self.assertEqual(self.iam.create_user(UserName="alice")["User"]["Tags"], [])
        self.assertEqual(self.iam.list_groups_for_user(UserName="alice")["Groups"], [])
        # Neither member given: nothing changes.
        self.iam.update_user(UserName="bob")
        self.assertEqual(self.iam.get_user(UserName="bob")["User"]["Path"], "/")

    def test_list_order_paths_and_paging(self):
        for name, path in (("bob", "/"), ("Alice", "/division/"), ("carol", "/Division/"), ("dave", "/\u00e9/")):
            self.iam.create_user(UserName=name, Path=path)
        names = [u["UserName"] for u in self.iam.list_users()["Users"]]
        self.assertEqual(names, ["Alice", "bob", "carol", "dave"])
        self.assertEqual([u["UserName"] for u in self.iam.list_users(PathPrefix="/division/")["Users"]], ["Alice"])
        self.assertEqual([u["UserName"] for u in self.iam.list_users(PathPrefix="/\u00e9/")["Users"]], ["dave"])
        page = self.iam.list_users(MaxItems=2)
        self.assertEqual((len(page["Users"]), page["IsTruncated"], page["Marker"]), (2, True, "2"))
        rest = self.iam.list_users(Marker=page["Marker"])
        self.assertEqual([u["UserName"] for u in rest["Users"]], ["carol", "dave"])
        self.assertFalse(rest["IsTruncated"])
        self.assertError(lambda: self.iam.list_users(Marker="x"), "ValidationError", "Invalid Marker.")

    def test_tags(self):
        self.iam.create_user(UserName="t")
        self.iam.tag_user(UserName="t", Tags=[{"Key": "a", "Value": "1"}, {"Key": "b", "Value": "2"}])
        self.iam.tag_user(UserName="t", Tags=[{"Key": "a", "Value": "3"}])
        self.iam.untag_user(UserName="t", TagKeys=["B", "missing"])
        self.assertEqual(self.iam.list_user_tags(UserName="t")["Tags"],
                         [{"Key": "a", "Value": "3"}, {"Key": "b", "Value": "2"}])
        self.assertError(lambda: self.iam.tag_user(UserName="t", Tags=[{"Key": "Env", "Value": ""},
                                                                       {"Key": "env", "Value": ""}]),
                         "ValidationError",
                         "Duplicate tag keys found. Please note that Tag keys are case insensitive.")
        self.assertError(lambda: self.iam.tag_user(UserName="t", Tags=[{"Key": f"k{i}", "Value": ""}
                                                                       for i in range(49)]),
                         "LimitExceeded", "Maximum number of tags exceeded", 409)


class AccessKeysTest(IamTestCase):
    def test_keys_act_in_their_users_account(self):
        other = self.server.client("iam", access_key="210987654321")
        other.create_user(UserName="carol", Path="/team/")
        key = other.create_access_key(UserName="carol")["AccessKey"]
        self.assertRegex(key["AccessKeyId"], r"^AKIA[A-Z2-7]{16}$")
        self.assertRegex(key["SecretAccessKey"], r"^[A-Za-z0-9+/]{40}$")
        # Accounts are apart: the default account has no carol.
        self.assertError(lambda: self.iam.get_user(UserName="carol"), "NoSuchEntity")
        as_carol = self.server.client("iam", access_key=key["AccessKeyId"])
        me = as_carol.get_user()["User"]
        self.assertEqual(me["Arn"], "arn:aws:iam::210987654321:user/team/carol")
        # Still hers when Inactive; a key made without a name is the caller's.
        other.update_access_key(UserName="carol", AccessKeyId=key["AccessKeyId"], Status="Inactive")
        second = as_carol.create_access_key()["AccessKey"]
        self.assertEqual(second["UserName"], "carol")
        self.assertError(lambda: as_carol.create_access_key(), "LimitExceeded",
                         "Cannot exceed quota for AccessKeysPerUser: 2", 409)
        listed = other.list_access_keys(UserName="carol")["AccessKeyMetadata"]
        self.assertEqual({k["AccessKeyId"]: k["Status"] for k in listed},
                         {key["AccessKeyId"]: "Inactive", second["AccessKeyId"]: "Active"})
        self.assertNotIn("SecretAccessKey", str(listed))
        # Without a name and without an IAM key: the user "default".
        self.assertError(lambda: self.iam.get_user(), "NoSuchEntity", "The user with name default cannot be found.")

    def test_key_errors(self):
        self.iam.create_user(UserName="a")
        self.iam.create_user(UserName="b")
        key = self.iam.create_access_key(UserName="a")["AccessKey"]
        self.assertError(lambda: self.iam.delete_access_key(UserName="b", AccessKeyId=key["AccessKeyId"]),
                         "NoSuchEntity", f"The Access Key with id {key['AccessKeyId']} cannot be found.")
        self.assertError(lambda: self.iam.update_access_key(UserName="nobody", AccessKeyId=key["AccessKeyId"],
                                                            Status="inactive"), "ValidationError",
                         "1 validation error detected: Value 'inactive' at 'status' failed to satisfy constraint: "
                         "Member must satisfy enum value set: [Active, Inactive]")
        used = self.iam.get_access_key_last_used(AccessKeyId=key["AccessKeyId"])
        self.assertEqual(used["UserName"], "a")
        self.assertEqual(used["AccessKeyLastUsed"], {"ServiceName": "N/A", "Region": "N/A"})
        self.assertError(lambda: self.loose.get_access_key_last_used(AccessKeyId="AKIAUNKNOWN"), "ValidationError",
                         "Invalid Access Key ID or Access Key ID not found: AKIAUNKNOWN")


class RolesTest(IamTestCase):
    def test_role_life(self):
        made = self.iam.create_role(RoleName="Builder", Path="/app/", AssumeRolePolicyDocument=TRUST,
                                    Description="builds", Tags=[{"Key": "k", "Value": "v"}])["Role"]
        self.assertEqual(made["Arn"], f"arn:aws:iam::{ACCOUNT}:role/app/Builder")
        self.assertRegex(made["RoleId"], r"^AROA[A-Z2-7]{17}$")
        self.assertEqual(made["MaxSessionDuration"], 3600)
        self.assertEqual(made["RoleLastUsed"], {})
        self.assertError(lambda: self.iam.create_role(RoleName="builder", AssumeRolePolicyDocument=TRUST),
                         "EntityAlreadyExists", "Role with name builder already exists.")
        self.iam.update_role(RoleName="BUILDER", MaxSessionDuration=7200)
        role = self.iam.get_role(RoleName="builder")["Role"]
        self.assertEqual((role["RoleName"], role["MaxSessionDuration"], role["Description"]),
                         ("Builder", 7200, "builds"))
        described = self.iam.update_role_description(RoleName="Builder", Description="new")["Role"]
        self.assertEqual(described["Description"], "new")
        self.iam.update_assume_role_policy(RoleName="Builder", PolicyDocument="{}")
        self.iam.put_role_policy(RoleName="Builder", PolicyName="inline", PolicyDocument="{}")
        self.assertError(lambda: self.iam.delete_role(RoleName="Builder"), "DeleteConflict",
                         "Cannot delete entity, must delete policies first.")
        self.assertError(lambda: self.iam.delete_role_policy(RoleName="Builder", PolicyName="Inline"),
                         "NoSuchEntity", "The policy with name Inline cannot be found.", 404)
        self.iam.delete_role_policy(RoleName="Builder", PolicyName="inline")
        self.iam.delete_role(RoleName="Builder")
        self.assertError(lambda: self.iam.get_role(RoleName="Builder"), "NoSuchEntity",
                         "The role with name Builder cannot be found.")

    def test_checks_before_storage(self):
        cases = [
            (dict(RoleName="r", Path="a/", AssumeRolePolicyDocument="[]"), "ValidationError"),
            (dict(RoleName="r", AssumeRolePolicyDocument="[]", MaxSessionDuration=10), "MalformedPolicyDocument"),
            (dict(RoleName="r", AssumeRolePolicyDocument="", MaxSessionDuration=3600), "MalformedPolicyDocument"),
            (dict(RoleName="r", AssumeRolePolicyDocument="{}", MaxSessionDuration=43201), "ValidationError"),
            (dict(RoleName="r", AssumeRolePolicyDocument="{}", MaxSessionDuration=3599), "ValidationError"),
        ]
        for params, code in cases:
            with self.subTest(params=params):
                self.assertError(lambda: self.loose.create_role(**params), code, status=400)
        self.assertEqual(self.iam.list_roles()["Roles"], [])

    def test_trust_policy_is_echoed_unchanged(self):
        # Written URL-encoded as AWS writes it; decoded it is the text sent,
        # spaces included.
        document = ' {"Statement": [], "Note": "a & b < c"} '
        self.iam.create_role(RoleName="echo", AssumeRolePolicyDocument=document)
        status, body = self.raw({"Action": "GetRole", "RoleName": "echo"})
        self.assertEqual(status, 200)
        self.assertIn("<AssumeRolePolicyDocument>%20%7B%22Statement%22%3A%20%5B%5D%2C%20%22Note%22%3A%20"
                      "%22a%20%26%20b%20%3C%20c%22%7D%20</AssumeRolePolicyDocument>", body)
        self.assertIn("<RoleLastUsed></RoleLastUsed>", body)
        self.assertIn("<Tags></Tags>", body)

    def test_list_roles_and_tags(self):
        for name in ("bob", "Alice", "carol"):
            self.iam.create_role(RoleName=name, AssumeRolePolicyDocument="{}")
        self.assertEqual([r["RoleName"] for r in self.iam.list_roles()["Roles"]], ["Alice", "bob", "carol"])
        page = self.iam.list_roles(MaxItems=2)
        self.assertEqual((page["IsTruncated"], page["Marker"]), (True, "2"))
        self.assertEqual([r["RoleName"] for r in self.iam.list_roles(Marker="2")["Roles"]], ["carol"])
        self.iam.tag_role(RoleName="bob", Tags=[{"Key": "x", "Value": "1"}, {"Key": "y", "Value": "2"}])
        self.iam.tag_role(RoleName="bob", Tags=[{"Key": "x", "Value": "3"}])
        self.iam.untag_role(RoleName="bob", TagKeys=["Y"])
        self.assertEqual(self.iam.list_role_tags(RoleName="bob")["Tags"],
                         [{"Key": "x", "Value": "3"}, {"Key": "y", "Value": "2"}])


class ProfilesAndAliasTest(IamTestCase):
    def test_instance_profiles(self):
        self.iam.create_role(RoleName="r", AssumeRolePolicyDocument="{}", Tags=[{"Key": "t", "Value": "v"}])
        made = self.iam.create_instance_profile(InstanceProfileName="Web", Tags=[{"Key": "a", "Value": "b"}])
        profile = made["InstanceProfile"]
        self.assertEqual(profile["Arn"], f"arn:aws:iam::{ACCOUNT}:instance-profile/Web")
        self.assertRegex(profile["InstanceProfileId"], r"^AIPA[A-Z2-7]{17}$")
        self.assertEqual(profile["Roles"], [])
        self.assertError(lambda: self.iam.create_instance_profile(InstanceProfileName="WEB"), "EntityAlreadyExists",
                         "Instance profile with name WEB already exists.")
        self.assertError(lambda: self.iam.get_instance_profile(InstanceProfileName="none"), "NoSuchEntity",
                         "Instance profile none not found")
        self.iam.add_role_to_instance_profile(InstanceProfileName="web", RoleName="R")
        self.assertError(lambda: self.iam.add_role_to_instance_profile(InstanceProfileName="Web", RoleName="r"),
                         "LimitExceeded", "Cannot exceed quota for InstanceSessionsPerInstanceProfile: 1")
        roles = self.iam.get_instance_profile(InstanceProfileName="Web")["InstanceProfile"]["Roles"]
        self.assertEqual([(r["RoleName"], r["Tags"]) for r in roles], [("r", [{"Key": "t", "Value": "v"}])])
        self.assertEqual([p["InstanceProfileName"] for p in
                          self.iam.list_instance_profiles_for_role(RoleName="r")["InstanceProfiles"]], ["Web"])
        self.assertError(lambda: self.iam.delete_role(RoleName="r"), "DeleteConflict",
                         "Cannot delete entity, must remove roles from instance profile first.")
        self.assertError(lambda: self.iam.delete_instance_profile(InstanceProfileName="Web"), "DeleteConflict",
                         "Cannot delete entity, must remove roles from instance profile first.")
        self.iam.create_role(RoleName="other", AssumeRolePolicyDocument="{}")
        self.assertError(lambda: self.iam.remove_role_from_instance_profile(InstanceProfileName="Web",
                                                                            RoleName="other"),
                         "NoSuchEntity", "The role in instance profile with name other cannot be found.")
        self.iam.remove_role_from_instance_profile(InstanceProfileName="Web", RoleName="r")
        self.iam.tag_instance_profile(InstanceProfileName="Web", Tags=[{"Key": "c", "Value": "d"}])
        self.iam.untag_instance_profile(InstanceProfileName="Web", TagKeys=["a"])
        self.assertEqual(self.iam.list_instance_profile_tags(InstanceProfileName="Web")["Tags"],
                         [{"Key": "c", "Value": "d"}])
        self.assertEqual([p["InstanceProfileName"] for p in self.iam.list_instance_profiles()["InstanceProfiles"]],
                         ["Web"])
        self.iam.delete_instance_profile(InstanceProfileName="Web")
        self.assertEqual(self.iam.list_instance_profiles()["InstanceProfiles"], [])

    def test_account_alias(self):
        other = self.server.client("iam", access_key="210987654321")
        self.assertEqual(self.iam.list_account_aliases()["AccountAliases"], [])
        self.iam.create_account_alias(AccountAlias="my-alias")
        self.iam.create_account_alias(AccountAlias="other-alias")
        self.assertEqual(self.iam.list_account_aliases()["AccountAliases"], ["other-alias"])
        other.create_account_alias(AccountAlias="my-alias")
        self.assertError(lambda: other.create_account_alias(AccountAlias="other-alias"), "EntityAlreadyExists",
                         "Account Alias with name other-alias already exists.")
        self.assertError(lambda: self.iam.delete_account_alias(AccountAlias="my-alias"), "NoSuchEntity",
                         "The Account Alias with name my-alias cannot be found.")
        self.iam.delete_account_alias(AccountAlias="other-alias")
        self.assertEqual(self.iam.list_account_aliases()["AccountAliases"], [])


class GroupsTest(IamTestCase):
    def test_groups_members_and_inline_policies(self):
        group = self.iam.create_group(GroupName="devs")["Group"]
        self.assertEqual(group["Arn"], f"arn:aws:iam::{ACCOUNT}:group/devs")
        self.assertError(lambda: self.iam.create_group(GroupName="DEVS"), "EntityAlreadyExists",
                         "Group with name DEVS already exists.")
        self.iam.create_user(UserName="bob")
        self.iam.add_user_to_group(GroupName="devs", UserName="bob")
        self.iam.add_user_to_group(GroupName="devs", UserName="Bob")
        self.assertEqual([u["UserName"] for u in self.iam.get_group(GroupName="devs")["Users"]], ["bob"])
        self.assertEqual([g["GroupName"] for g in self.iam.list_groups_for_user(UserName="bob")["Groups"]], ["devs"])
        document = '{"Statement": "100% \\"quoted\\""}'
        self.iam.put_group_policy(GroupName="devs", PolicyName="p", PolicyDocument=document)
        got = self.iam.get_group_policy(GroupName="DEVS", PolicyName="p")
        self.assertEqual((got["GroupName"], got["PolicyName"]), ("devs", "p"))
        self.assertEqual(got["PolicyDocument"], {"Statement": '100% "quoted"'})
        self.assertError(lambda: self.iam.get_group_policy(GroupName="devs", PolicyName="P"), "NoSuchEntity",
                         "Policy P not found")
        self.assertEqual(self.iam.list_group_policies(GroupName="devs")["PolicyNames"], ["p"])
        self.assertError(lambda: self.iam.delete_group(GroupName="devs"), "DeleteConflict",
                         "Cannot delete group, must remove users and policies first.")
        self.iam.create_group(GroupName="ops")
        err = self.assertError(lambda: self.iam.update_group(GroupName="devs", NewGroupName="OPS"), "Conflict",
                               "Group OPS already exists", 409)
        arn = self.iam.create_policy(PolicyName="team", PolicyDocument="{}")["Policy"]["Arn"]
        self.iam.attach_group_policy(GroupName="devs", PolicyArn=arn)
        self.iam.update_group(GroupName="devs", NewGroupName="eng", NewPath="/eng/")
        self.assertEqual(self.iam.list_attached_group_policies(GroupName="eng")["AttachedPolicies"],
                         [{"PolicyName": "team", "PolicyArn": arn}])
        self.iam.detach_group_policy(GroupName="ENG", PolicyArn=arn)
        self.assertEqual([u["UserName"] for u in self.iam.get_group(GroupName="eng")["Users"]], ["bob"])
        self.assertEqual(self.iam.list_group_policies(GroupName="eng")["PolicyNames"], ["p"])
        self.assertEqual([g["GroupName"] for g in self.iam.list_groups(PathPrefix="/eng/")["Groups"]], ["eng"])
        self.assertError(lambda: self.iam.get_group(GroupName="devs"), "NoSuchEntity", "Group devs not found")
        self.assertError(lambda: self.iam.delete_group(GroupName="devs"), "NoSuchEntity",
                         "The group with name devs cannot be found.")
        self.assertError(lambda: self.iam.remove_user_from_group(GroupName="eng", UserName="nobody"), "NoSuchEntity",
                         "User nobody not in group eng")
        self.iam.remove_user_from_group(GroupName="eng", UserName="BOB")
        self.iam.delete_group_policy(GroupName="eng", PolicyName="p")
        self.iam.delete_group(GroupName="eng")
        self.assertEqual([g["GroupName"] for g in self.iam.list_groups()["Groups"]], ["ops"])


class PoliciesTest(IamTestCase):
    def test_managed_policies_versions_and_attachments(self):
        policy = self.iam.create_policy(PolicyName="Reader", Path="/team/", PolicyDocument='{"Version":"2012-10-17"}',
                                        Tags=[{"Key": "env", "Value": "a"}])["Policy"]
        arn = policy["Arn"]
        self.assertEqual(arn, f"arn:aws:iam::{ACCOUNT}:policy/team/Reader")
        self.assertEqual((policy["DefaultVersionId"], policy["AttachmentCount"], policy["IsAttachable"]),
                         ("v1", 0, True))
        self.assertError(lambda: self.iam.create_policy(PolicyName="reader", PolicyDocument="{}"),
                         "EntityAlreadyExists", "A policy called reader already exists. Duplicate names are not allowed.")
        self.assertError(lambda: self.iam.create_policy(PolicyName="x", PolicyDocument="null"),
                         "MalformedPolicyDocument", "Syntax errors in policy.")
        # A key differing in case replaces the stored one.
        self.iam.tag_policy(PolicyArn=arn, Tags=[{"Key": "Env", "Value": "b"}])
        self.assertEqual(self.iam.list_policy_tags(PolicyArn=arn)["Tags"], [{"Key": "Env", "Value": "b"}])
        self.assertError(lambda: self.iam.tag_policy(PolicyArn=arn, Tags=[{"Key": "a#b", "Value": ""}]),
                         "ValidationError",
                         "Member must satisfy regular expression pattern: [\\p{L}\\p{Z}\\p{N}_.:/=+\\-@]+")
        self.iam.untag_policy(PolicyArn=arn, TagKeys=["Env"])
        for i in range(4):
            self.iam.create_policy_version(PolicyArn=arn, PolicyDocument="{}", SetAsDefault=(i == 3))
        self.assertError(lambda: self.iam.create_policy_version(PolicyArn=arn, PolicyDocument="{}"), "LimitExceeded")
        versions = self.iam.list_policy_versions(PolicyArn=arn)["Versions"]
        self.assertEqual([(v["VersionId"], v["IsDefaultVersion"]) for v in versions],
                         [("v1", False), ("v2", False), ("v3", False), ("v4", False), ("v5", True)])
        self.assertError(lambda: self.iam.delete_policy_version(PolicyArn=arn, VersionId="v5"), "DeleteConflict",
                         "Cannot delete the default version of a policy.")
        self.iam.delete_policy_version(PolicyArn=arn, VersionId="v3")
        made = self.iam.create_policy_version(PolicyArn=arn, PolicyDocument="{}")["PolicyVersion"]
        self.assertEqual((made["VersionId"], made["IsDefaultVersion"]), ("v6", False))
        self.assertError(lambda: self.iam.set_default_policy_version(PolicyArn=arn, VersionId="v1.0"),
                         "ValidationError")
        self.assertError(lambda: self.iam.set_default_policy_version(PolicyArn=arn + "x", VersionId="v1.0"),
                         "NoSuchEntity", f"Policy {arn}x not found")
        self.iam.set_default_policy_version(PolicyArn=arn, VersionId="v2")
        self.assertEqual(self.iam.get_policy(PolicyArn=arn)["Policy"]["DefaultVersionId"], "v2")
        self.assertEqual(self.iam.get_policy_version(PolicyArn=arn, VersionId="v2")["PolicyVersion"]["Document"], {})
        self.assertError(lambda: self.iam.get_policy_version(PolicyArn=arn, VersionId="v9"), "NoSuchEntity",
                         f"Policy {arn} version v9 does not exist or is not attachable.")

        self.iam.create_user(UserName="u")
        self.iam.create_role(RoleName="r", AssumeRolePolicyDocument="{}")
        self.iam.create_group(GroupName="g")
        self.iam.attach_user_policy(UserName="u", PolicyArn=arn)
        self.iam.attach_user_policy(UserName="U", PolicyArn=arn)
        self.iam.attach_role_policy(RoleName="r", PolicyArn=arn)
        self.iam.attach_group_policy(GroupName="g", PolicyArn=arn)
        self.assertEqual(self.iam.list_attached_user_policies(UserName="u")["AttachedPolicies"],
                         [{"PolicyName": "Reader", "PolicyArn": arn}])
        self.assertEqual(self.iam.list_attached_role_policies(RoleName="r", PathPrefix="/Team/")["AttachedPolicies"],
                         [])
        self.assertError(lambda: self.iam.attach_role_policy(RoleName="r",
                                                             PolicyArn="arn:aws:iam::aws:policy/ReadOnlyAccess"),
                         "NoSuchEntity", "Policy arn:aws:iam::aws:policy/ReadOnlyAccess does not exist or is not "
                                         "attachable.")
        self.assertError(lambda: self.iam.attach_group_policy(GroupName="none", PolicyArn=arn), "NoSuchEntity",
                         "Group none not found")
        entities = self.iam.list_entities_for_policy(PolicyArn=arn, MaxItems=2)
        self.assertEqual((entities["PolicyUsers"], entities["PolicyRoles"], entities["PolicyGroups"]),
                         ([{"UserName": "u", "UserId": self.iam.get_user(UserName="u")["User"]["UserId"]}],
                          [{"RoleName": "r", "RoleId": self.iam.get_role(RoleName="r")["Role"]["RoleId"]}], []))
        self.assertEqual(entities["Marker"], "2")
        self.assertEqual([g["GroupName"] for g in self.iam.list_entities_for_policy(
            PolicyArn=arn, Marker="2")["PolicyGroups"]], ["g"])
        self.assertError(lambda: self.iam.list_entities_for_policy(PolicyArn=arn, EntityFilter="user"),
                         "ValidationError", "Invalid entity filter.")
        self.assertEqual(self.iam.get_policy(PolicyArn=arn)["Policy"]["AttachmentCount"], 3)
        self.assertEqual([p["PolicyName"] for p in self.iam.list_policies(OnlyAttached=True)["Policies"]], ["Reader"])
        self.assertEqual(self.iam.list_policies(Scope="AWS")["Policies"], [])
        self.assertError(lambda: self.iam.list_policies(Scope="aws"), "ValidationError", "Invalid policy scope.")
        self.assertError(lambda: self.iam.delete_policy(PolicyArn=arn), "DeleteConflict",
                         "Cannot delete a policy attached to entities.")
        self.assertError(lambda: self.iam.delete_user(UserName="u"), "DeleteConflict",
                         "Cannot delete entity, must detach all policies first.")
        self.iam.detach_user_policy(UserName="U", PolicyArn=arn)
        self.assertError(lambda: self.iam.detach_user_policy(UserName="u", PolicyArn=arn), "NoSuchEntity",
                         f"Policy {arn} was not found.")
        self.iam.detach_role_policy(RoleName="r", PolicyArn=arn)
        self.iam.detach_group_policy(GroupName="g", PolicyArn=arn)
        self.assertError(lambda: self.iam.delete_policy(PolicyArn=arn), "DeleteConflict",
                         "Cannot delete a policy with non-default versions.")
        for v in ("v1", "v4", "v5", "v6"):
            self.iam.delete_policy_version(PolicyArn=arn, VersionId=v)
        self.iam.delete_policy(PolicyArn=arn)
        self.assertEqual(self.iam.list_policies()["Policies"], [])


class VersionOrderTest(IamTestCase):
    def test_versions_list_by_number_and_numbers_are_never_reused(self):
        arn = self.iam.create_policy(PolicyName="counted", PolicyDocument="{}")["Policy"]["Arn"]

        def create():
            return self.iam.create_policy_version(PolicyArn=arn, PolicyDocument="{}")["PolicyVersion"]["VersionId"]

        self.assertEqual([create() for _ in range(4)], ["v2", "v3", "v4", "v5"])
        for v in ("v2", "v3", "v4", "v5"):
            self.iam.delete_policy_version(PolicyArn=arn, VersionId=v)
        self.assertEqual([create() for _ in range(4)], ["v6", "v7", "v8", "v9"])
        for v in ("v6", "v7", "v8"):
            self.iam.delete_policy_version(PolicyArn=arn, VersionId=v)
        self.assertEqual(create(), "v10")
        listed = self.iam.list_policy_versions(PolicyArn=arn)
        self.assertEqual([v["VersionId"] for v in listed["Versions"]], ["v1", "v9", "v10"])
        page = self.iam.list_policy_versions(PolicyArn=arn, MaxItems=2)
        self.assertEqual((page["IsTruncated"], page["Marker"]), (True, "2"))
        self.assertEqual(create(), "v11")


# Texts an SDK's decoding would change if the answer were not encoded: "%2F"
# and "%25" sequences, "+", spaces, non-ASCII.
ODD_DOCUMENT = ('{"Version":"2012-10-17","Statement":[{"Sid":"a%2Fb","Effect":"Allow","Action":"s3:GetObject",'
                '"Resource":"arn:aws:s3:::b/50%25 off+more","Condition":{"StringLike":{"s3:prefix":'
                '["caf\u00e9 \u2603 x+y %zz"]}}}]}')
ODD_TRUST = ' { "Statement" : [ { "Sid" : "t%2Fu+v w\u00fc" } ] , "Note": "100%" } '


class PolicyDocumentEncodingTest(IamTestCase):
    """Every answer carrying a policy document writes it URL-encoded, as AWS
    does; the SDK decodes it back to the text as sent."""

    def raw_documents(self, params, element):
        status, body = self.raw(params)
        self.assertEqual(status, 200, body)
        root = ET.fromstring(body)
        return [e.text or "" for e in root.iter("{https://iam.amazonaws.com/doc/2010-05-08/}" + element)]

    def assert_raw(self, params, element, *documents):
        texts = self.raw_documents(params, element)
        self.assertEqual(texts, [urllib.parse.quote(d, safe="-._~") for d in documents])
        self.assertEqual([urllib.parse.unquote(t) for t in texts], list(documents))

    def test_roles_and_instance_profiles(self):
        made = self.iam.create_role(RoleName="odd", AssumeRolePolicyDocument=ODD_DOCUMENT)["Role"]
        self.assertEqual(made["AssumeRolePolicyDocument"], json.loads(ODD_DOCUMENT))
        self.assertEqual(self.iam.get_role(RoleName="odd")["Role"]["AssumeRolePolicyDocument"], json.loads(ODD_DOCUMENT))
        self.assert_raw({"Action": "GetRole", "RoleName": "odd"}, "AssumeRolePolicyDocument", ODD_DOCUMENT)
        self.iam.create_role(RoleName="plain", AssumeRolePolicyDocument="{}")
        self.assertEqual([r["AssumeRolePolicyDocument"] for r in self.iam.list_roles()["Roles"]],
                         [json.loads(ODD_DOCUMENT), {}])
        self.assert_raw({"Action": "ListRoles"}, "AssumeRolePolicyDocument", ODD_DOCUMENT, "{}")
        self.iam.update_assume_role_policy(RoleName="plain", PolicyDocument=ODD_TRUST)
        self.assertEqual(self.iam.get_role(RoleName="plain")["Role"]["AssumeRolePolicyDocument"], json.loads(ODD_TRUST))
        self.assert_raw({"Action": "GetRole", "RoleName": "plain"}, "AssumeRolePolicyDocument", ODD_TRUST)
        described = self.iam.update_role_description(RoleName="plain", Description="d")["Role"]
        self.assertEqual(described["AssumeRolePolicyDocument"], json.loads(ODD_TRUST))
        self.iam.create_instance_profile(InstanceProfileName="ip")
        self.iam.add_role_to_instance_profile(InstanceProfileName="ip", RoleName="odd")
        profile = self.iam.get_instance_profile(InstanceProfileName="ip")["InstanceProfile"]
        self.assertEqual(profile["Roles"][0]["AssumeRolePolicyDocument"], json.loads(ODD_DOCUMENT))
        self.assert_raw({"Action": "ListInstanceProfilesForRole", "RoleName": "odd"}, "AssumeRolePolicyDocument",
                        ODD_DOCUMENT)
        self.iam.remove_role_from_instance_profile(InstanceProfileName="ip", RoleName="odd")
        self.iam.delete_instance_profile(InstanceProfileName="ip")
        # Stored as sent: encoded again by UpdateAssumeRolePolicy's answer
        # path, a stored encoded text would come back encoded twice.
        self.iam.update_assume_role_policy(RoleName="odd", PolicyDocument=ODD_DOCUMENT)
        self.assert_raw({"Action": "GetRole", "RoleName": "odd"}, "AssumeRolePolicyDocument", ODD_DOCUMENT)

    def test_group_inline_policies(self):
        self.iam.create_group(GroupName="g")
        self.iam.put_group_policy(GroupName="g", PolicyName="p", PolicyDocument=ODD_DOCUMENT)
        got = self.iam.get_group_policy(GroupName="g", PolicyName="p")
        self.assertEqual(got["PolicyDocument"], json.loads(ODD_DOCUMENT))
        self.assert_raw({"Action": "GetGroupPolicy", "GroupName": "g", "PolicyName": "p"}, "PolicyDocument",
                        ODD_DOCUMENT)

    def test_managed_policy_versions(self):
        arn = self.iam.create_policy(PolicyName="odd", PolicyDocument=ODD_DOCUMENT)["Policy"]["Arn"]
        self.assertEqual(self.iam.get_policy_version(PolicyArn=arn, VersionId="v1")["PolicyVersion"]["Document"],
                         json.loads(ODD_DOCUMENT))
        self.assert_raw({"Action": "GetPolicyVersion", "PolicyArn": arn, "VersionId": "v1"}, "Document", ODD_DOCUMENT)
        self.iam.create_policy_version(PolicyArn=arn, PolicyDocument=ODD_TRUST, SetAsDefault=True)
        self.assertEqual(self.iam.get_policy_version(PolicyArn=arn, VersionId="v2")["PolicyVersion"]["Document"],
                         json.loads(ODD_TRUST))
        self.assert_raw({"Action": "GetPolicyVersion", "PolicyArn": arn, "VersionId": "v2"}, "Document", ODD_TRUST)
        for version in self.iam.list_policy_versions(PolicyArn=arn)["Versions"]:
            if "Document" in version:
                self.assertEqual(version["Document"],
                                 json.loads(ODD_DOCUMENT if version["VersionId"] == "v1" else ODD_TRUST))
        texts = self.raw_documents({"Action": "ListPolicyVersions", "PolicyArn": arn}, "Document")
        for text in texts:
            self.assertIn(urllib.parse.unquote(text), (ODD_DOCUMENT, ODD_TRUST))


class ReadingAndNotImplementedTest(IamTestCase):
    def test_reading_errors_come_before_501(self):
        cases = [
            ({"Action": "GetAccountSummary", "Anything": "x"}, 501, "NotImplemented",
             "velk does not implement iam:GetAccountSummary yet"),
            ({"Action": "GetRolePolicy"}, 400, "MissingParameter", "The request must contain the parameter PolicyName."),
            ({"Action": "GetRolePolicy", "PolicyName": "p", "RoleName": "r"}, 501, "NotImplemented", None),
            ({"Action": "UpdateAccountPasswordPolicy", "MinimumPasswordLength": "8.5"}, 400, "InvalidParameterValue",
             "Value '8.5' at 'MinimumPasswordLength' is not a valid i32"),
            ({"Action": "UpdateAccountPasswordPolicy", "MinimumPasswordLength": "8"}, 501, "NotImplemented", None),
            ({"Action": "ListMFADevices", "MaxItems": "abc"}, 400, "InvalidParameterValue", None),
            ({"Action": "ListMFADevices"}, 501, "NotImplemented", None),
            ({"Action": "TagSAMLProvider", "SAMLProviderArn": "a", "Tags.member.1.Key": "k"}, 400, "MissingParameter",
             "The request must contain the parameter Tags.member.1.Value."),
            ({"Action": "TagSAMLProvider", "SAMLProviderArn": "a"}, 400, "MissingParameter",
             "The request must contain the parameter Tags."),
            ({"Action": "TagSAMLProvider", "Tags.member.1.Key": "k", "Tags.member.1.Value": "v"}, 400,
             "MissingParameter", "The request must contain the parameter SAMLProviderArn."),
            ({"Action": "GetMFADevice"}, 400, "MissingParameter", "The request must contain the parameter SerialNumber."),
            ({"Action": "GetMFADevice", "SerialNumber": "s"}, 501, "NotImplemented", None),
            ({"Action": "GetContextKeysForCustomPolicy", "PolicyInputList.member.2": "x"}, 400, "MissingParameter",
             "The request must contain the parameter PolicyInputList."),
            ({"Action": "CreateDelegationRequest", "Description": "d", "NotificationChannel": "n",
              "RequestorWorkflowId": "w", "SessionDuration": "1"}, 400, "MissingParameter",
             "The request must contain the parameter Permissions."),
            ({"Action": "AcquireRole", "TemplateArn": "t", "ReplacementValues.entry.1.key": "k"}, 400,
             "MissingParameter", "The request must contain the parameter ReplacementValues.entry.1.value."),
            ({"Action": "AcquireRole", "TemplateArn": "t"}, 501, "NotImplemented", None),
            ({"Action": "GetRoleTemplateVersion", "MinorVersion": "x", "TemplateArn": "t"}, 400,
             "InvalidParameterValue", None),
            ({"Action": "GetAccountProperties"}, 501, "NotImplemented", None),
            ({"Action": "PutAccountProperties", "Properties.entry.1.key": "k"}, 400, "MissingParameter", None),
            ({"Action": "PutAccountProperties"}, 501, "NotImplemented", None),
            ({"Action": "EnableOrganizationsRootSessions"}, 501, "NotImplemented", None),
            ({"Action": "SimulateCustomPolicy"}, 400, "MissingParameter",
             "The request must contain the parameter ActionNames."),
            ({"Action": "SimulateCustomPolicy", "ActionNames.member.1": "s3:GetObject"}, 400, "MissingParameter",
             "The request must contain the parameter PolicyInputList."),
            ({"Action": "SimulateCustomPolicy", "ActionNames.member.1": "s3:GetObject", "PolicyInputList.member.1": "{}",
              "MaxItems": "x"}, 400, "InvalidParameterValue", "Value 'x' at 'MaxItems' is not a valid i32"),
            ({"Action": "SimulateCustomPolicy", "ActionNames.member.1": "s3:GetObject", "PolicyInputList.member.1": "{}",
              "MaxItems": "5"}, 501, "NotImplemented", "velk does not implement iam:SimulateCustomPolicy yet"),
            ({"Action": "SimulateCustomPolicy", "ActionNames.member.1": "s3:GetObject", "PolicyInputList.member.1": "{}",
              "OrderedOrganizationPolicyInputList.member.1.ServiceControlPolicyInputList.member.1": "{}"}, 501,
             "NotImplemented", "velk does not implement iam:SimulateCustomPolicy yet"),
            ({"Action": "SimulatePrincipalPolicy", "ActionNames.member.1": "s3:GetObject", "PolicySourceArn": "a",
              "PolicyExclusionList.member.1.InlinePolicyIdentifier.AttachmentName": "r",
              "PolicyExclusionList.member.1.InlinePolicyIdentifier.AttachmentType": "Role"}, 400, "MissingParameter",
             "The request must contain the parameter PolicyExclusionList.member.1.InlinePolicyIdentifier.PolicyName."),
            ({"Action": "SimulatePrincipalPolicy", "ActionNames.member.1": "s3:GetObject", "PolicySourceArn": "a",
              "PolicyExclusionList.member.1.PolicyArn": "x",
              "PolicyExclusionList.member.2.InlinePolicyIdentifier.AttachmentName": "r"}, 400, "MissingParameter",
             "The request must contain the parameter PolicyExclusionList.member.2.InlinePolicyIdentifier.AttachmentType."),
            ({"Action": "SimulatePrincipalPolicy", "ActionNames.member.1": "s3:GetObject", "PolicySourceArn": "a",
              "PolicyExclusionList.member.1.InlinePolicyIdentifier.AttachmentName": "r",
              "PolicyExclusionList.member.1.InlinePolicyIdentifier.AttachmentType": "Role",
              "PolicyExclusionList.member.1.InlinePolicyIdentifier.PolicyName": "p",
              "PolicyExclusionList.member.2.PolicyArn": "arn:aws:iam::aws:policy/x"}, 501, "NotImplemented",
             "velk does not implement iam:SimulatePrincipalPolicy yet"),
            ({"Action": "ListPolicies", "OnlyAttached": "1"}, 400, "InvalidParameterValue",
             "Value '1' at 'OnlyAttached' must be true or false"),
            ({"Action": "UntagRole", "RoleName": "r1"}, 400, "MissingParameter",
             "The request must contain the parameter TagKeys."),
            ({"Action": "TagUser", "Tags.member.1.Value": "x"}, 400, "MissingParameter",
             "The request must contain the parameter Tags.member.1.Key."),
            ({"Action": "getaccountsummary"}, 400, "InvalidAction",
             "Could not find operation getaccountsummary for this service"),
            ({"Action": "CreateRole", "AssumeRolePolicyDocument": "{}", "MaxSessionDuration": "abc"}, 400, "InvalidParameterValue",
             "Value 'abc' at 'MaxSessionDuration' is not a valid i32"),
            ({"Action": "CreatePolicyVersion", "PolicyArn": "a", "PolicyDocument": "{}", "SetAsDefault": "TRUE"}, 400,
             "InvalidParameterValue", "Value 'TRUE' at 'SetAsDefault' must be true or false"),
        ]
        for params, status, code, message in cases:
            with self.subTest(params=params):
                got_status, body = self.raw(params)
                self.assertEqual(got_status, status, body)
                self.assertIn(f"<Code>{code}</Code>", body)
                self.assertIn('xmlns="https://iam.amazonaws.com/doc/2010-05-08/"', body)
                if message is not None:
                    self.assertIn(f"<Message>{message}</Message>", html.unescape(body))

    def test_query_string_wins_and_empty_lists_are_written_whole(self):
        self.iam.create_role(RoleName="a", AssumeRolePolicyDocument="{}")
        status, body = self.raw({"Action": "GetRole", "RoleName": "b"}, query="RoleName=a")
        self.assertEqual(status, 200, body)
        self.assertIn("<RoleName>a</RoleName>", body)
        status, body = self.raw({"Action": "ListUsers"})
        self.assertIn("<IsTruncated>false</IsTruncated><Users></Users>", body)
        self.assertRegex(body, r"<ListUsersResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\"><ListUsersResult>")
        status, body = self.raw({"Action": "CreateUser", "UserName": "u"})
        self.assertRegex(body, r"<CreateDate>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ</CreateDate>")
        status, body = self.raw({"Action": "DeleteUser", "UserName": "u"})
        self.assertRegex(body, r'^<DeleteUserResponse xmlns="https://iam.amazonaws.com/doc/2010-05-08/">'
                               r"<ResponseMetadata><RequestId>[0-9a-f-]{36}</RequestId></ResponseMetadata>"
                               r"</DeleteUserResponse>$")

    def test_boto3_names_a_501(self):
        self.assertError(lambda: self.iam.list_saml_providers(), "NotImplemented",
                         "velk does not implement iam:ListSAMLProviders yet", 501)


if __name__ == "__main__":
    unittest.main()
