"""Secrets Manager through boto3: secrets with their versions and staging
labels, repeats by ClientRequestToken, reads, deletion and restore,
rotation, stage moves, tags, resource policies, listing with filters,
sorting and paging, generated passwords, the awsJson 1.1 envelope and the
operations velk answers as not implemented."""
import json
import re
import string
import time
import unittest

import botocore.exceptions
from botocore.config import Config

from harness import ACCOUNT, REGION, ServerTestCase

ARN_RE = re.compile(rf"^arn:aws:secretsmanager:{REGION}:{ACCOUNT}:secret:(.+)-[A-Za-z0-9]{{6}}$")
NOT_FOUND = "Secrets Manager can't find the specified secret."
MARKED = "You can't perform this operation on the secret because it was marked for deletion."


class SecretsManagerTest(ServerTestCase):
    def setUp(self):
        self.sm = self.server.client("secretsmanager")
        self.server.request("POST", "/velk-api/reset")

    def error(self, call, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            call(**kwargs)
        return cm.exception.response

    def assertError(self, call, code, message, status=400, **kwargs):
        err = self.error(call, **kwargs)
        self.assertEqual((err["Error"]["Code"], err["Error"]["Message"], err["ResponseMetadata"]["HTTPStatusCode"]),
                         (code, message, status))

    def raw(self, operation, body):
        headers = {"Content-Type": "application/x-amz-json-1.1",
                   "Authorization": f"AWS4-HMAC-SHA256 Credential=test/20250101/{REGION}/secretsmanager/aws4_request, "
                                    "SignedHeaders=host, Signature=0"}
        if operation is not None:
            headers["X-Amz-Target"] = "secretsmanager." + operation
        status, hdrs, data = self.server.request("POST", "/", headers=headers, body=body)
        return status, hdrs, json.loads(data) if data else None

    def stages(self, secret_id):
        return self.sm.describe_secret(SecretId=secret_id).get("VersionIdsToStages", {})

    # ---- values and versions ----

    def test_create_get_by_name_and_arns(self):
        made = self.sm.create_secret(Name="db-pass", SecretString="s3cr3t", ClientRequestToken="t" * 32)
        self.assertEqual(ARN_RE.match(made["ARN"]).group(1), "db-pass")
        self.assertEqual((made["Name"], made["VersionId"]), ("db-pass", "t" * 32))
        for sid in ["db-pass", made["ARN"], made["ARN"][:-7]]:
            got = self.sm.get_secret_value(SecretId=sid)
            self.assertEqual((got["SecretString"], got["VersionStages"], got["ARN"]), ("s3cr3t", ["AWSCURRENT"], made["ARN"]))
            self.assertNotIn("SecretBinary", got)
        self.assertAlmostEqual(got["CreatedDate"].timestamp(), time.time(), delta=5)
        binary = self.sm.create_secret(Name="bin", SecretBinary=b"\x00\xffraw")
        self.assertEqual(self.sm.get_secret_value(SecretId=binary["ARN"])["SecretBinary"], b"\x00\xffraw")
        bare = self.sm.create_secret(Name="bare")
        self.assertNotIn("VersionId", bare)
        self.assertError(self.sm.get_secret_value, "ResourceNotFoundException",
                         "Secrets Manager can't find the specified secret value for staging label: AWSCURRENT",
                         SecretId="bare")
        self.assertError(self.sm.get_secret_value, "ResourceNotFoundException", NOT_FOUND, SecretId="nope")

    def test_create_repeats_and_conflicts(self):
        first = self.sm.create_secret(Name="x", SecretString="v", ClientRequestToken="tok-000000000000000000000000000001")
        again = self.sm.create_secret(Name="x", SecretString="v", ClientRequestToken="tok-000000000000000000000000000001")
        self.assertEqual((again["ARN"], again["VersionId"]), (first["ARN"], first["VersionId"]))
        exists = "A resource with the ID you requested already exists."
        self.assertError(self.sm.create_secret, "ResourceExistsException", exists, Name="x", SecretString="other",
                         ClientRequestToken="tok-000000000000000000000000000001")
        self.assertError(self.sm.create_secret, "ResourceExistsException", exists, Name="x", SecretString="v")
        dup = "Duplicate tag keys found. Please note that Tag keys are case insensitive."
        self.assertError(self.sm.create_secret, "InvalidParameterException", dup, Name="t",
                         Tags=[{"Key": "env", "Value": "a"}, {"Key": "Env", "Value": "b"}])
        self.assertError(self.sm.create_secret, "InvalidParameterException", dup, Name="t",
                         Tags=[{"Key": "Σίσυφος"}, {"Key": "ΣΊΣΥΦΟΣ"}])
        self.sm.create_secret(Name="n" * 512)
        raw = self.server.client("secretsmanager", parameter_validation=False)
        self.assertError(raw.create_secret, "ValidationException",
                         "Invalid name. Must be a valid name containing alphanumeric characters, or any of the "
                         "following: -/_+=.@!", Name="n" * 513)

    def test_a_name_in_use_that_reads_as_an_arn_is_refused(self):
        exists = "A resource with the ID you requested already exists."
        whole = f"arn:aws:secretsmanager:{REGION}:{ACCOUNT}:secret:whole-AbCdEf"
        for name in ["arn:x", "arn:", whole, f"arn:aws:secretsmanager:{REGION}:{ACCOUNT}:secret:"]:
            with self.subTest(name=name):
                made = self.sm.create_secret(Name=name, SecretString="v")
                self.assertEqual(made["Name"], name)
                err = self.error(self.sm.create_secret, Name=name, SecretString="w")
                self.assertEqual((err["Error"]["Code"], err["Error"]["Message"],
                                  err["ResponseMetadata"]["HTTPStatusCode"]), ("ResourceExistsException", exists, 400))
                self.assertEqual(self.sm.get_secret_value(SecretId=made["ARN"])["SecretString"], "v")

    def test_put_value_moves_current_and_previous(self):
        v1 = self.sm.create_secret(Name="s", SecretString="one")["VersionId"]
        put = self.sm.put_secret_value(SecretId="s", SecretString="two", ClientRequestToken="tok-2" + "0" * 27)
        v2 = put["VersionId"]
        self.assertEqual(put["VersionStages"], ["AWSCURRENT"])
        self.assertEqual(self.sm.get_secret_value(SecretId="s", VersionStage="AWSPREVIOUS")["SecretString"], "one")
        v3 = self.sm.put_secret_value(SecretId="s", SecretString="three")["VersionId"]
        self.assertEqual(self.stages("s"), {v2: ["AWSPREVIOUS"], v3: ["AWSCURRENT"]})
        # A repeat of the second call answers that version's labels as they are now.
        again = self.sm.put_secret_value(SecretId="s", SecretString="two", ClientRequestToken="tok-2" + "0" * 27)
        self.assertEqual((again["VersionId"], again["VersionStages"]), (v2, ["AWSPREVIOUS"]))
        self.assertError(self.sm.put_secret_value, "ResourceExistsException",
                         "You can't modify an existing secret version with a different value.", SecretId="s",
                         SecretString="changed", ClientRequestToken="tok-2" + "0" * 27)
        listed = self.sm.list_secret_version_ids(SecretId="s")["Versions"]
        self.assertEqual([v["VersionId"] for v in listed], [v2, v3])
        every = self.sm.list_secret_version_ids(SecretId="s", IncludeDeprecated=True)["Versions"]
        self.assertEqual([v["VersionId"] for v in every], [v1, v2, v3])
        self.assertNotIn("VersionStages", every[0])
        old = self.sm.get_secret_value(SecretId="s", VersionId=v1)
        self.assertEqual(old["SecretString"], "one")
        self.assertNotIn("VersionStages", old)
        staging = self.sm.put_secret_value(SecretId="s", SecretString="four", VersionStages=["STAGING"])
        self.assertEqual(staging["VersionStages"], ["STAGING"])
        self.assertEqual(self.sm.get_secret_value(SecretId="s")["SecretString"], "three")
        for both, message in [({}, "You must provide either SecretString or SecretBinary."),
                              ({"SecretString": "a", "SecretBinary": b"b"},
                               "You can't specify both SecretString and SecretBinary.")]:
            self.assertError(self.sm.put_secret_value, "InvalidRequestException", message, SecretId="s", **both)

    def test_get_value_version_and_stage_checks(self):
        v1 = self.sm.create_secret(Name="g", SecretString="one")["VersionId"]
        self.assertError(self.sm.get_secret_value, "InvalidRequestException",
                         "You provided a VersionStage that is not associated to the provided VersionId.",
                         SecretId="g", VersionId=v1, VersionStage="AWSPREVIOUS")
        missing = "m" * 32
        self.assertError(self.sm.get_secret_value, "ResourceNotFoundException",
                         f"Secrets Manager can't find the specified secret value for VersionId: {missing}",
                         SecretId="g", VersionId=missing)
        self.assertNotIn("LastAccessedDate", self.sm.describe_secret(SecretId="g"))
        self.sm.get_secret_value(SecretId="g")
        self.assertIn("LastAccessedDate", self.sm.describe_secret(SecretId="g"))

    def test_update_secret_and_repeated_tokens(self):
        self.sm.create_secret(Name="u", SecretString="one", Description="first")
        plain = self.sm.update_secret(SecretId="u", Description="second")
        self.assertNotIn("VersionId", plain)
        self.assertEqual(self.sm.describe_secret(SecretId="u")["Description"], "second")
        token = "upd-" + "0" * 28
        v2 = self.sm.update_secret(SecretId="u", SecretString="two", ClientRequestToken=token)["VersionId"]
        self.assertEqual(v2, token)
        self.assertEqual(self.sm.get_secret_value(SecretId="u", VersionStage="AWSPREVIOUS")["SecretString"], "one")
        # The same token again: the same value is a repeat, another value a conflict (never a server fault).
        self.assertEqual(self.sm.update_secret(SecretId="u", SecretString="two", ClientRequestToken=token)["VersionId"], token)
        self.assertError(self.sm.update_secret, "ResourceExistsException",
                         "You can't modify an existing secret version with a different value.",
                         SecretId="u", SecretString="three", ClientRequestToken=token)
        self.assertEqual(len(self.sm.list_secret_version_ids(SecretId="u", IncludeDeprecated=True)["Versions"]), 2)

    def test_batch_get_with_ids_filters_and_paging(self):
        for i in range(25):
            self.sm.create_secret(Name=f"batch-{i:02d}", SecretString=f"value-{i}")
        self.sm.create_secret(Name="gone", SecretString="x")
        self.sm.delete_secret(SecretId="gone")
        ids = [f"batch-{i:02d}" for i in range(25)] + ["missing", "gone"]
        first = self.sm.batch_get_secret_value(SecretIdList=ids)
        self.assertEqual(len(first["SecretValues"]), 20)
        self.assertEqual(first["NextToken"], "20")
        self.assertEqual([e["SecretId"] for e in first["Errors"]], ["missing", "gone"])
        self.assertEqual(first["Errors"][0]["ErrorCode"], "ResourceNotFoundException")
        second = self.sm.batch_get_secret_value(SecretIdList=ids, NextToken=first["NextToken"])
        self.assertEqual([v["SecretString"] for v in second["SecretValues"]], [f"value-{i}" for i in range(20, 25)])
        self.assertEqual(len(second["Errors"]), 2)
        self.assertNotIn("NextToken", second)
        filtered = self.sm.batch_get_secret_value(Filters=[{"Key": "name", "Values": ["batch"]}], MaxResults=50)
        self.assertEqual(len(filtered["SecretValues"]), 20)
        one = self.sm.batch_get_secret_value(Filters=[{"Key": "name", "Values": ["batch-0"]}], MaxResults=1)
        self.assertEqual((len(one["SecretValues"]), one["NextToken"]), (1, "1"))
        self.assertEqual(self.sm.batch_get_secret_value()["SecretValues"], [])
        self.assertError(self.sm.batch_get_secret_value, "InvalidParameterException",
                         "Either 'SecretIdList' or 'Filters' must be provided, but not both.",
                         SecretIdList=["a"], Filters=[{"Key": "name", "Values": ["a"]}])
        self.assertError(self.sm.batch_get_secret_value, "InvalidParameterException",
                         "'Filters' not specified. 'Filters' must also be specified when 'MaxResults' is provided.",
                         SecretIdList=["a"], MaxResults=2)

    # ---- deletion, rotation, stages ----

    def test_delete_and_restore(self):
        self.sm.create_secret(Name="d", SecretString="v")
        before = time.time()
        deleted = self.sm.delete_secret(SecretId="d")
        self.assertAlmostEqual(deleted["DeletionDate"].timestamp(), before + 2592000, delta=3)
        self.assertEqual(self.sm.describe_secret(SecretId="d")["DeletedDate"], deleted["DeletionDate"])
        for call, kwargs in [(self.sm.get_secret_value, {}), (self.sm.put_secret_value, {"SecretString": "x"}),
                             (self.sm.update_secret, {"Description": "x"}), (self.sm.rotate_secret, {})]:
            self.assertError(call, "InvalidRequestException", MARKED, SecretId="d", **kwargs)
        self.assertError(self.sm.delete_secret, "InvalidRequestException",
                         "You tried to perform the operation on a secret that's currently marked deleted.", SecretId="d")
        self.assertEqual(self.sm.list_secrets()["SecretList"], [])
        self.assertEqual(len(self.sm.list_secrets(IncludePlannedDeletion=True)["SecretList"]), 1)
        self.sm.restore_secret(SecretId="d")
        self.assertEqual(self.sm.get_secret_value(SecretId="d")["SecretString"], "v")
        arn = self.sm.describe_secret(SecretId="d")["ARN"]
        self.sm.delete_secret(SecretId="d", ForceDeleteWithoutRecovery=True)
        self.assertError(self.sm.describe_secret, "ResourceNotFoundException", NOT_FOUND, SecretId="d")
        self.assertNotEqual(self.sm.create_secret(Name="d")["ARN"], arn)
        forced = self.sm.delete_secret(SecretId="nope", ForceDeleteWithoutRecovery=True)
        self.assertEqual((forced["ARN"], forced["Name"]), (f"arn:aws:secretsmanager:{REGION}:{ACCOUNT}:secret:nope", "nope"))
        for kwargs, message in [({"RecoveryWindowInDays": 31, "ForceDeleteWithoutRecovery": True},
                                 "The RecoveryWindowInDays value must be between 7 and 30 days (inclusive)."),
                                ({"RecoveryWindowInDays": 7, "ForceDeleteWithoutRecovery": True},
                                 "You can't use ForceDeleteWithoutRecovery in conjunction with RecoveryWindowInDays.")]:
            self.assertError(self.sm.delete_secret, "InvalidParameterException", message, SecretId="d", **kwargs)
        seven = self.sm.delete_secret(SecretId="d", RecoveryWindowInDays=7)
        self.assertAlmostEqual(seven["DeletionDate"].timestamp(), time.time() + 7 * 86400, delta=3)

    def test_rotate_and_cancel(self):
        v1 = self.sm.create_secret(Name="r", SecretString="v")["VersionId"]
        rotated = self.sm.rotate_secret(SecretId="r", RotationLambdaARN="arn:aws:lambda:us-east-1:123456789012:function:f",
                                        RotationRules={"AutomaticallyAfterDays": 30})
        v2 = rotated["VersionId"]
        self.assertNotEqual(v1, v2)
        self.assertEqual(self.stages("r"), {v1: ["AWSPREVIOUS"], v2: ["AWSCURRENT"]})
        self.assertEqual(self.sm.get_secret_value(SecretId="r")["SecretString"], "v")
        d = self.sm.describe_secret(SecretId="r")
        self.assertEqual((d["RotationEnabled"], d["RotationRules"]["AutomaticallyAfterDays"]), (True, 30))
        self.assertIn("LastRotatedDate", d)
        # A repeated token answers the version it wrote.
        token = "rot-" + "0" * 28
        self.assertEqual(self.sm.rotate_secret(SecretId="r", ClientRequestToken=token)["VersionId"], token)
        self.assertEqual(self.sm.rotate_secret(SecretId="r", ClientRequestToken=token)["VersionId"], token)
        self.assertEqual(len(self.sm.list_secret_version_ids(SecretId="r", IncludeDeprecated=True)["Versions"]), 3)
        self.sm.put_secret_value(SecretId="r", SecretString="new")
        self.assertError(self.sm.rotate_secret, "ResourceExistsException",
                         "You can't modify an existing secret version with a different value.",
                         SecretId="r", ClientRequestToken=token)
        for days in (0, 1001):
            self.assertError(self.server.client("secretsmanager", parameter_validation=False).rotate_secret,
                             "InvalidParameterException", "RotationRules.AutomaticallyAfterDays must be within 1-1000.",
                             SecretId="r", RotationRules={"AutomaticallyAfterDays": days})
        self.sm.cancel_rotate_secret(SecretId="r")
        self.assertNotIn("RotationEnabled", self.sm.describe_secret(SecretId="r"))
        self.assertError(self.sm.cancel_rotate_secret, "InvalidRequestException",
                         "You tried to cancel the rotation of a secret that is not rotating.", SecretId="r")
        # Without a value there is nothing to copy and no version to name.
        self.sm.create_secret(Name="empty")
        answer = self.sm.rotate_secret(SecretId="empty")
        self.assertNotIn("VersionId", answer)
        self.assertEqual(self.sm.list_secret_version_ids(SecretId="empty", IncludeDeprecated=True)["Versions"], [])
        self.assertTrue(self.sm.describe_secret(SecretId="empty")["RotationEnabled"])

    def test_update_version_stage(self):
        v1 = self.sm.create_secret(Name="st", SecretString="one")["VersionId"]
        v2 = self.sm.put_secret_value(SecretId="st", SecretString="two")["VersionId"]
        v3 = self.sm.put_secret_value(SecretId="st", SecretString="three")["VersionId"]
        self.sm.update_secret_version_stage(SecretId="st", VersionStage="AWSCURRENT", MoveToVersionId=v1,
                                            RemoveFromVersionId=v3)
        self.assertEqual(self.stages("st"), {v1: ["AWSCURRENT"], v3: ["AWSPREVIOUS"]})
        self.sm.update_secret_version_stage(SecretId="st", VersionStage="AWSCURRENT", MoveToVersionId=v1)
        self.assertEqual(self.stages("st"), {v1: ["AWSCURRENT"], v3: ["AWSPREVIOUS"]})
        self.sm.update_secret_version_stage(SecretId="st", VersionStage="TEST", MoveToVersionId=v2)
        self.sm.update_secret_version_stage(SecretId="st", VersionStage="TEST", MoveToVersionId=v3, RemoveFromVersionId=v2)
        self.assertEqual(self.stages("st")[v3], ["AWSPREVIOUS", "TEST"])
        self.sm.update_secret_version_stage(SecretId="st", VersionStage="TEST", RemoveFromVersionId=v3)
        self.assertEqual(self.stages("st"), {v1: ["AWSCURRENT"], v3: ["AWSPREVIOUS"]})
        self.assertError(self.sm.update_secret_version_stage, "InvalidRequestException",
                         f"The staging label TEST is not attached to version {v2}",
                         SecretId="st", VersionStage="TEST", RemoveFromVersionId=v2, MoveToVersionId=v1)
        missing = "x" * 32
        self.assertError(self.sm.update_secret_version_stage, "ResourceNotFoundException",
                         f"Secrets Manager can't find the specified secret version: {missing}",
                         SecretId="st", VersionStage="TEST", MoveToVersionId=missing)

    def test_rotation_by_hand_with_a_pending_version(self):
        # The steps a rotation function takes: a pending value, then the move
        # of AWSCURRENT onto it.
        v1 = self.sm.create_secret(Name="hand", SecretString="old")["VersionId"]
        pending = self.sm.put_secret_value(SecretId="hand", SecretString="new", VersionStages=["AWSPENDING"])
        self.assertEqual(pending["VersionStages"], ["AWSPENDING"])
        v2 = pending["VersionId"]
        self.assertEqual(self.sm.get_secret_value(SecretId="hand", VersionStage="AWSPENDING")["SecretString"], "new")
        self.assertEqual(self.sm.get_secret_value(SecretId="hand")["SecretString"], "old")
        self.sm.update_secret_version_stage(SecretId="hand", VersionStage="AWSCURRENT", MoveToVersionId=v2,
                                            RemoveFromVersionId=v1)
        self.assertEqual(self.stages("hand"), {v1: ["AWSPREVIOUS"], v2: ["AWSPENDING", "AWSCURRENT"]})
        self.sm.update_secret_version_stage(SecretId="hand", VersionStage="AWSPENDING", RemoveFromVersionId=v2)
        self.assertEqual(self.stages("hand"), {v1: ["AWSPREVIOUS"], v2: ["AWSCURRENT"]})
        self.assertEqual(self.sm.get_secret_value(SecretId="hand")["SecretString"], "new")

    # ---- tags and policies ----

    def test_tags_and_policies(self):
        self.sm.create_secret(Name="tp", Tags=[{"Key": "env", "Value": "dev"}, {"Key": "team", "Value": "a"}])
        self.sm.tag_resource(SecretId="tp", Tags=[{"Key": "env", "Value": "prod"}, {"Key": "new", "Value": "n"}])
        self.assertEqual(self.sm.describe_secret(SecretId="tp")["Tags"],
                         [{"Key": "env", "Value": "prod"}, {"Key": "team", "Value": "a"}, {"Key": "new", "Value": "n"}])
        self.sm.untag_resource(SecretId="tp", TagKeys=["ENV", "team"])
        self.assertEqual(self.sm.describe_secret(SecretId="tp")["Tags"],
                         [{"Key": "env", "Value": "prod"}, {"Key": "new", "Value": "n"}])
        self.assertError(self.sm.tag_resource, "InvalidParameterException",
                         "Duplicate tag keys found. Please note that Tag keys are case insensitive.",
                         SecretId="tp", Tags=[{"Key": "Env", "Value": "1"}, {"Key": "env", "Value": "2"}])
        self.assertEqual(self.sm.create_secret(Name="plain")["Name"], "plain")
        self.assertEqual(self.sm.describe_secret(SecretId="plain")["Tags"], [])

        policy = '{ "Version" : "2012-10-17",\n "Statement": [] }'
        self.sm.put_resource_policy(SecretId="tp", ResourcePolicy=policy)
        self.assertEqual(self.sm.get_resource_policy(SecretId="tp")["ResourcePolicy"], policy)
        bad = "This resource policy contains invalid JSON text."
        self.assertError(self.sm.put_resource_policy, "MalformedPolicyDocumentException", bad,
                         SecretId="tp", ResourcePolicy="{bad")
        self.assertError(self.sm.put_resource_policy, "ResourceNotFoundException", NOT_FOUND,
                         SecretId="none", ResourcePolicy="{bad")
        self.assertError(self.sm.validate_resource_policy, "MalformedPolicyDocumentException", bad,
                         ResourcePolicy="{} x")
        self.assertTrue(self.sm.validate_resource_policy(ResourcePolicy="42", SecretId="none")["PolicyValidationPassed"])
        self.sm.delete_resource_policy(SecretId="tp")
        self.assertNotIn("ResourcePolicy", self.sm.get_resource_policy(SecretId="tp"))

    # ---- listing ----

    def test_list_filters(self):
        self.sm.create_secret(Name="my-db-secret", Description="primary database")
        self.sm.create_secret(Name="DB/main", Tags=[{"Key": "Owner", "Value": "Ωmega"}])
        self.sm.create_secret(Name="mydb", Tags=[{"Key": "stage", "Value": "production"}])
        self.sm.create_secret(Name="!odd")

        def names(*filters, **kwargs):
            listed = self.sm.list_secrets(Filters=[{"Key": k, "Values": v} for k, v in filters], **kwargs)
            return sorted(s["Name"] for s in listed["SecretList"])

        cases = [
            ([("name", ["db"])], ["DB/main", "my-db-secret"]),
            ([("name", ["!db"])], ["!odd", "mydb"]),
            ([("name", ["!db", "odd"])], ["!odd"]),
            ([("name", ["!odd", "x"])], ["!odd"]),
            ([("name", ["my-d"])], ["my-db-secret"]),
            ([("description", ["datab"])], ["my-db-secret"]),
            ([("tag-key", ["owner"])], ["DB/main"]),
            ([("tag-key", ["!owner"])], ["!odd", "mydb", "my-db-secret"]),
            ([("tag-value", ["ωMEGA"])], ["DB/main"]),
            ([("all", ["prod"])], ["mydb"]),
            ([("all", ["primary"])], ["my-db-secret"]),
            ([("name", ["db"]), ("tag-key", ["owner"])], ["DB/main"]),
            ([("primary-region", ["eu-west-1"])], ["!odd", "DB/main", "my-db-secret", "mydb"]),
            ([("owning-service", ["!x"])], []),
        ]
        for filters, want in cases:
            with self.subTest(filters=filters):
                self.assertEqual(names(*filters), sorted(want))
        self.assertError(self.sm.list_secrets, "ValidationException",
                         "1 validation error detected: Value 'Name' at 'filters.1.member.key' failed to satisfy "
                         "constraint: Member must satisfy enum value set: [description, name, tag-key, tag-value, "
                         "primary-region, owning-service, all]", Filters=[{"Key": "Name", "Values": ["x"]}])

    def test_list_sorting_and_paging(self):
        for name in ["c", "a", "e", "b", "d"]:
            self.sm.create_secret(Name=name, SecretString=name)
        self.sm.get_secret_value(SecretId="e")

        def listed(**kwargs):
            return [s["Name"] for s in self.sm.list_secrets(**kwargs)["SecretList"]]

        self.assertEqual(listed(SortBy="name"), ["a", "b", "c", "d", "e"])
        self.assertEqual(listed(SortBy="name", SortOrder="desc"), ["e", "d", "c", "b", "a"])
        self.assertEqual(listed(SortBy="last-accessed-date")[-1], "e")
        self.assertEqual(listed(SortBy="last-accessed-date", SortOrder="desc")[0], "e")
        tokens, seen, token = [], [], None
        while True:
            page = self.sm.list_secrets(MaxResults=2, SortBy="name", **({"NextToken": token} if token else {}))
            seen += [s["Name"] for s in page["SecretList"]]
            token = page.get("NextToken")
            if not token:
                break
            tokens.append(token)
        self.assertEqual((tokens, seen), (["2", "4"], ["a", "b", "c", "d", "e"]))
        self.assertEqual(listed(NextToken="1000"), [])
        self.assertEqual(len(listed(NextToken="+0")), 5)
        for token in ["abc", "-1", "+", "18446744073709551616"]:
            self.assertError(self.sm.list_secrets, "InvalidNextTokenException",
                             "You provided an invalid value for parameter NextToken.", NextToken=token)
        raw = self.server.client("secretsmanager", parameter_validation=False)
        for n in (0, 101, -1):
            self.assertError(raw.list_secrets, "InvalidParameterException", "MaxResults must be between 1 and 100.",
                             MaxResults=n)
        entry = self.sm.list_secrets(SortBy="name")["SecretList"][0]
        self.assertEqual(list(entry["SecretVersionsToStages"].values()), [["AWSCURRENT"]])
        self.assertEqual(entry["Tags"], [])
        versions = raw.list_secret_version_ids(SecretId="a", MaxResults=0)
        self.assertEqual(len(versions["Versions"]), 1)

    def test_every_order_pages_as_it_lists(self):
        # Ties in every order: several secrets made, changed and read within
        # one millisecond, some never read, one marked for deletion.
        names = [f"s{i:02d}-{'odd' if i % 2 else 'even'}" for i in range(23)]
        for name in names:
            self.sm.create_secret(Name=name, SecretString=name, Tags=[{"Key": "parity", "Value": name[4:]}])
        for name in names[::3]:
            self.sm.get_secret_value(SecretId=name)
        for name in names[::4]:
            self.sm.update_secret(SecretId=name, Description="changed")
        self.sm.delete_secret(SecretId=names[5])
        never = 0.0

        def rule(sort_by):
            if sort_by == "name":
                return lambda s: s["Name"]
            column = {None: "CreatedDate", "created-date": "CreatedDate", "last-changed-date": "LastChangedDate",
                      "last-accessed-date": "LastAccessedDate"}[sort_by]
            return lambda s: (s.get(column, never).timestamp() if column in s else never,
                              s["CreatedDate"].timestamp(), s["Name"])

        for sort_by in (None, "name", "created-date", "last-changed-date", "last-accessed-date"):
            for order in (None, "asc", "desc"):
                for filters in ([], [{"Key": "tag-value", "Values": ["odd"]}]):
                    for planned in (False, True):
                        kwargs = {k: v for k, v in (("SortBy", sort_by), ("SortOrder", order)) if v}
                        kwargs.update(Filters=filters, IncludePlannedDeletion=planned)
                        whole = self.sm.list_secrets(**kwargs)["SecretList"]
                        want = sorted(whole, key=rule(sort_by), reverse=order == "desc")
                        self.assertEqual([s["Name"] for s in whole], [s["Name"] for s in want], kwargs)
                        self.assertEqual(names[5] in [s["Name"] for s in whole], planned, kwargs)
                        for size in (1, 2, 7):
                            seen, token, tokens = [], None, []
                            while True:
                                page = self.sm.list_secrets(MaxResults=size, **kwargs,
                                                            **({"NextToken": token} if token else {}))
                                seen += [s["Name"] for s in page["SecretList"]]
                                token = page.get("NextToken")
                                if not token:
                                    break
                                tokens.append(token)
                            self.assertEqual(seen, [s["Name"] for s in whole], (kwargs, size))
                            self.assertEqual(tokens, [str(n) for n in range(size, len(whole), size)], (kwargs, size))
        self.assertEqual(self.sm.list_secrets(NextToken="18446744073709551615")["SecretList"], [])

    # ---- passwords ----

    def test_random_password(self):
        pw = self.sm.get_random_password()["RandomPassword"]
        self.assertEqual(len(pw), 32)
        for chars in (string.ascii_lowercase, string.ascii_uppercase, string.digits, string.punctuation):
            self.assertTrue(any(c in chars for c in pw), pw)
        four = self.sm.get_random_password(PasswordLength=4)["RandomPassword"]
        self.assertEqual(sorted(sum(c in cls for c in four) for cls in (string.ascii_lowercase, string.ascii_uppercase,
                                                                        string.digits, string.punctuation)), [1, 1, 1, 1])
        no_digits = self.sm.get_random_password(PasswordLength=200, ExcludeCharacters=string.digits + "aA")["RandomPassword"]
        self.assertFalse(set(no_digits) & set(string.digits + "aA"))
        flags = dict(ExcludeLowercase=True, ExcludeUppercase=True, ExcludeNumbers=True, ExcludePunctuation=True)
        self.assertError(self.sm.get_random_password, "InvalidParameterException",
                         "No characters available to generate a password.", **flags)
        self.assertEqual(self.sm.get_random_password(IncludeSpace=True, ExcludeCharacters=" ", **flags)["RandomPassword"],
                         " " * 32)
        raw = self.server.client("secretsmanager", parameter_validation=False)
        for n in (0, 4097, -1):
            self.assertError(raw.get_random_password, "InvalidParameterException",
                             "Password length must be between 1 and 4096.", PasswordLength=n)
        self.assertEqual(len(self.sm.get_random_password(PasswordLength=4096)["RandomPassword"]), 4096)

    # ---- envelope and unimplemented operations ----

    def test_envelope(self):
        status, hdrs, body = self.raw(None, b'{"Name":"x"}')
        self.assertEqual((status, body["__type"], body["message"]),
                         (400, "MissingAuthenticationToken", "Missing X-Amz-Target header"))
        status, hdrs, body = self.raw("CreateSecret", b"")
        self.assertEqual((status, body["__type"], body["message"]),
                         (400, "MissingParameter", "The request must contain the parameter Name."))
        self.assertEqual(hdrs["content-type"], "application/x-amz-json-1.1")
        self.assertIn("x-amzn-requestid", hdrs)
        status, _, body = self.raw("createsecret", b"{}")
        self.assertEqual((status, body["__type"]), (400, "InvalidAction"))
        status, _, body = self.raw("DescribeSecret", b"[]")
        self.assertEqual((status, body["__type"], body["message"]),
                         (400, "SerializationException",
                          "Start of structure or map found where not expected: request body must be an object"))
        status, _, body = self.raw("GetSecretValue", b'{"SecretId":42}')
        self.assertEqual((status, body["__type"]), (400, "SerializationException"))
        self.assertIn("SecretId", body["message"])
        status, _, body = self.raw("ListSecrets", b"")
        self.assertEqual((status, body), (200, {"SecretList": []}))
        status, _, body = self.raw("TagResource", b"{}")
        self.assertEqual(body["message"], "The request must contain the parameter SecretId.")
        type_error = "Start of structure or map found where not expected: {} must be {}"
        cases = [
            ("CreateSecret", {"Name": "b", "SecretBinary": "a-Gk"}, type_error.format("SecretBinary", "a base64 string")),
            ("ListSecrets", {"MaxResults": 10.5}, type_error.format("MaxResults", "an integer")),
            ("ListSecrets", {"MaxResults": 4294967296}, type_error.format("MaxResults", "an integer")),
            ("CreateSecret", {"Name": "c", "Tags": [{"Key": "k"}, 5]}, type_error.format("Tags.2", "an object")),
            ("TagResource", {"SecretId": "s", "Tags": {}}, type_error.format("Tags", "a list")),
            ("RotateSecret", {"SecretId": "s", "RotationRules": {"AutomaticallyAfterDays": "7"}},
             type_error.format("RotationRules.AutomaticallyAfterDays", "an integer")),
            ("UpdateSecretVersionStage", {"MoveToVersionId": 7}, type_error.format("MoveToVersionId", "a string")),
            ("UpdateSecretVersionStage", {}, "The request must contain the parameter SecretId."),
        ]
        for op, request, message in cases:
            with self.subTest(op=op, request=request):
                status, _, body = self.raw(op, json.dumps(request).encode())
                self.assertEqual((status, body["message"]), (400, message))
        # Base64 without its closing padding reads as the same bytes.
        status, _, _ = self.raw("CreateSecret", b'{"Name":"pad","SecretBinary":"aGk"}')
        self.assertEqual(status, 200)
        self.assertEqual(self.sm.get_secret_value(SecretId="pad")["SecretBinary"], b"hi")

    def test_unimplemented_operations(self):
        cases = [
            ("ReplicateSecretToRegions", {}, 400, "MissingParameter"),
            ("ReplicateSecretToRegions", {"SecretId": "s", "AddReplicaRegions": []}, 501, "NotImplemented"),
            ("ReplicateSecretToRegions", {"SecretId": "s", "AddReplicaRegions": "x"}, 400, "SerializationException"),
            ("StopReplicationToReplica", {}, 400, "MissingParameter"),
            ("StopReplicationToReplica", {"SecretId": "s"}, 501, "NotImplemented"),
            ("RemoveRegionsFromReplication", {"SecretId": "s"}, 400, "MissingParameter"),
            ("RemoveRegionsFromReplication", {"SecretId": "s", "RemoveReplicaRegions": ["eu-west-1"]}, 501,
             "NotImplemented"),
        ]
        for op, body, status, code in cases:
            with self.subTest(op=op, body=body):
                got, _, answer = self.raw(op, json.dumps(body).encode())
                self.assertEqual((got, answer["__type"]), (status, code))
                if status == 501:
                    self.assertEqual(answer["message"], f"velk does not implement secretsmanager:{op} yet")


class SecretsManagerScopeTest(ServerTestCase):
    """A secret found by an ARN of another region is read and written there."""

    def test_arn_of_another_region(self):
        east = self.server.client("secretsmanager")
        west = self.server.client("secretsmanager", region="us-west-2")
        theirs = east.create_secret(Name="shared", SecretString="east-value")
        west.create_secret(Name="shared", SecretString="west-value")
        self.assertEqual(west.get_secret_value(SecretId=theirs["ARN"])["SecretString"], "east-value")
        put = west.put_secret_value(SecretId=theirs["ARN"], SecretString="east-2")
        self.assertEqual(east.get_secret_value(SecretId="shared")["VersionId"], put["VersionId"])
        self.assertEqual(west.get_secret_value(SecretId="shared")["SecretString"], "west-value")
        west.tag_resource(SecretId=theirs["ARN"], Tags=[{"Key": "k", "Value": "v"}])
        self.assertEqual(east.describe_secret(SecretId="shared")["Tags"], [{"Key": "k", "Value": "v"}])
        self.assertEqual(west.describe_secret(SecretId="shared")["Tags"], [])
        self.assertEqual(len(west.list_secret_version_ids(SecretId="shared")["Versions"]), 1)


if __name__ == "__main__":
    unittest.main()
