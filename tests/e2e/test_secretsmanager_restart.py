"""Secrets Manager state survives a restart of velk-server on its data
directory: secrets with every version and label, tags, policies, rotation
settings and deletion marks."""
import unittest

from harness import Server


class SecretsManagerRestartTest(unittest.TestCase):
    def test_restart_keeps_secrets_and_versions(self):
        first = Server(ephemeral=False).start()
        try:
            sm = first.client("secretsmanager")
            made = sm.create_secret(Name="kept", SecretString="one", Tags=[{"Key": "k", "Value": "v"}])
            v2 = sm.put_secret_value(SecretId="kept", SecretBinary=b"\x00two")["VersionId"]
            v3 = sm.put_secret_value(SecretId="kept", SecretString="three", VersionStages=["STAGING"])["VersionId"]
            sm.put_resource_policy(SecretId="kept", ResourcePolicy='{"Version": "2012-10-17"}')
            sm.rotate_secret(SecretId="kept", RotationRules={"AutomaticallyAfterDays": 10})
            sm.create_secret(Name="doomed", SecretString="x")
            sm.delete_secret(SecretId="doomed", RecoveryWindowInDays=7)
            before = sm.describe_secret(SecretId="kept")
            versions_before = sm.list_secret_version_ids(SecretId="kept", IncludeDeprecated=True)["Versions"]
            self.assertEqual(first.stop(), 0)
            second = Server(ephemeral=False, data_dir=first.data_dir).start()
            try:
                sm = second.client("secretsmanager")
                after = sm.describe_secret(SecretId=made["ARN"])
                for key in ("ARN", "Tags", "VersionIdsToStages", "RotationRules", "RotationEnabled", "CreatedDate",
                            "LastChangedDate", "LastRotatedDate"):
                    self.assertEqual(after[key], before[key], key)
                self.assertEqual(sm.list_secret_version_ids(SecretId="kept", IncludeDeprecated=True)["Versions"],
                                 versions_before)
                self.assertEqual(sm.get_secret_value(SecretId="kept", VersionId=v2)["SecretBinary"], b"\x00two")
                self.assertEqual(sm.get_secret_value(SecretId="kept", VersionStage="STAGING")["VersionId"], v3)
                self.assertEqual(sm.get_secret_value(SecretId="kept", VersionStage="AWSPREVIOUS")["SecretBinary"],
                                 b"\x00two")
                self.assertEqual(sm.get_resource_policy(SecretId="kept")["ResourcePolicy"], '{"Version": "2012-10-17"}')
                self.assertIn("DeletedDate", sm.describe_secret(SecretId="doomed"))
                sm.restore_secret(SecretId="doomed")
                self.assertEqual(sm.get_secret_value(SecretId="doomed")["SecretString"], "x")
            finally:
                second.close()
        finally:
            first.close()


if __name__ == "__main__":
    unittest.main()
