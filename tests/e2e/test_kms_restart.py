"""KMS keys, aliases and the ciphertexts made under them survive a restart on
the same data directory."""
import os
import sqlite3
import tempfile
import unittest

from harness import Server


class KmsRestartTest(unittest.TestCase):
    def test_keys_and_ciphertexts_survive_restart(self):
        with tempfile.TemporaryDirectory(prefix="velk-restart-") as tmp:
            data = os.path.join(tmp, "data")
            first = Server(ephemeral=False, data_dir=data).start()
            try:
                kms = first.client("kms")
                key = kms.create_key(Description="durable")["KeyMetadata"]
                kms.create_alias(AliasName="alias/durable", TargetKeyId=key["KeyId"])
                kms.tag_resource(KeyId=key["KeyId"], Tags=[{"TagKey": "team", "TagValue": "a"}])
                blob = kms.encrypt(KeyId="alias/durable", Plaintext=b"kept", EncryptionContext={"c": "1"})[
                    "CiphertextBlob"]
                data_key = kms.generate_data_key(KeyId=key["KeyId"], KeySpec="AES_256")
                disabled = kms.create_key()["KeyMetadata"]["KeyId"]
                kms.disable_key(KeyId=disabled)
            finally:
                self.assertEqual(first.stop(), 0)
                first.tmp.cleanup()

            with sqlite3.connect(os.path.join(data, "kms.db")) as db:
                self.assertEqual([r[0] for r in db.execute("SELECT version FROM _velk_migrations")], [1])
                for metadata, material in db.execute("SELECT metadata, material FROM keys"):
                    self.assertEqual(len(material), 32)
                    self.assertNotIn(material.hex(), metadata)

            second = Server(ephemeral=False, data_dir=data).start()
            try:
                kms = second.client("kms")
                self.assertEqual(sorted(k["KeyId"] for k in kms.list_keys()["Keys"]),
                                 sorted([key["KeyId"], disabled]))
                self.assertEqual(kms.describe_key(KeyId="alias/durable")["KeyMetadata"]["Description"], "durable")
                self.assertEqual(kms.describe_key(KeyId=disabled)["KeyMetadata"]["KeyState"], "Disabled")
                self.assertEqual(kms.list_resource_tags(KeyId=key["KeyId"])["Tags"],
                                 [{"TagKey": "team", "TagValue": "a"}])
                got = kms.decrypt(CiphertextBlob=blob, EncryptionContext={"c": "1"})
                self.assertEqual((got["Plaintext"], got["KeyId"]), (b"kept", key["Arn"]))
                self.assertEqual(kms.decrypt(CiphertextBlob=data_key["CiphertextBlob"])["Plaintext"],
                                 data_key["Plaintext"])
            finally:
                self.assertEqual(second.stop(), 0)
                second.tmp.cleanup()


if __name__ == "__main__":
    unittest.main()
