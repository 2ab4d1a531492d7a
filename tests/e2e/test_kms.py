"""KMS through boto3: keys and their states, aliases, policies, tags and
ciphertexts, with the errors of each."""
import base64
import json
import time
import unittest

import botocore.exceptions

from harness import ACCOUNT, REGION, Server, ServerTestCase

ARN_PREFIX = f"arn:aws:kms:{REGION}:{ACCOUNT}"


class KmsTestBase(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.kms = cls.server.client("kms")
        cls.raw_kms = cls.server.client("kms", parameter_validation=False)

    def assert_error(self, code, message, fn, *args, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            fn(*args, **kwargs)
        err = cm.exception.response["Error"]
        self.assertEqual((err["Code"], err["Message"]), (code, message))
        self.assertEqual(cm.exception.response["ResponseMetadata"]["HTTPStatusCode"], 400)

    def new_key(self, **kwargs):
        return self.kms.create_key(**kwargs)["KeyMetadata"]

    def raw(self, target, body, headers=None):
        h = {"content-type": "application/x-amz-json-1.1",
             "authorization": f"AWS4-HMAC-SHA256 Credential=test/20250101/{REGION}/kms/aws4_request, "
                              "SignedHeaders=host, Signature=0"}
        if target is not None:
            h["x-amz-target"] = target
        h.update(headers or {})
        status, headers, data = self.server.request("POST", "/", headers=h, body=body)
        return status, headers, json.loads(data) if data else None


class KmsKeysTest(KmsTestBase):
    def test_create_and_describe(self):
        before = time.time()
        meta = self.new_key(Description="first", Tags=[{"TagKey": "env", "TagValue": "dev"}])
        key_id = meta["KeyId"]
        self.assertRegex(key_id, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(meta["Arn"], f"{ARN_PREFIX}:key/{key_id}")
        expected = {"AWSAccountId": ACCOUNT, "Enabled": True, "KeyState": "Enabled", "Description": "first",
                    "KeyUsage": "ENCRYPT_DECRYPT", "KeySpec": "SYMMETRIC_DEFAULT",
                    "CustomerMasterKeySpec": "SYMMETRIC_DEFAULT", "Origin": "AWS_KMS", "KeyManager": "CUSTOMER",
                    "MultiRegion": False, "EncryptionAlgorithms": ["SYMMETRIC_DEFAULT"]}
        self.assertEqual({k: meta[k] for k in expected}, expected)
        self.assertLessEqual(abs(meta["CreationDate"].timestamp() - before), 5)
        for absent in ("Policy", "Tags", "KeyRotationEnabled", "DeletionDate"):
            self.assertNotIn(absent, meta)
        described = self.kms.describe_key(KeyId=key_id)["KeyMetadata"]
        self.assertEqual(described, meta)
        # Members of the raw answer stand in byte order of their names.
        status, _, body = self.raw("TrentService.DescribeKey", json.dumps({"KeyId": key_id}))
        self.assertEqual(status, 200)
        self.assertEqual(list(body["KeyMetadata"]), sorted(body["KeyMetadata"]))
        self.assertIsInstance(body["KeyMetadata"]["CreationDate"], int)

        self.kms.update_key_description(KeyId=key_id, Description="second")
        self.assertEqual(self.kms.describe_key(KeyId=key_id)["KeyMetadata"]["Description"], "second")
        listed = self.kms.list_keys()
        self.assertIn({"KeyId": key_id, "KeyArn": meta["Arn"]}, listed["Keys"])
        self.assertEqual([k["KeyId"] for k in listed["Keys"]], sorted(k["KeyId"] for k in listed["Keys"]))
        self.assertFalse(listed["Truncated"])
        # Another region has none of them.
        self.assertEqual(self.server.client("kms", region="eu-west-1").list_keys().get("Keys", []), [])

    def test_create_refusals(self):
        for kwargs in ({"KeySpec": "RSA_2048"}, {"CustomerMasterKeySpec": "ECC_NIST_P256"},
                       {"KeyUsage": "SIGN_VERIFY"}, {"Origin": "EXTERNAL"}):
            self.assert_error("ValidationException", "Only AWS_KMS symmetric encryption keys are supported",
                              self.kms.create_key, **kwargs)
        self.assert_error("ValidationException", "Multi-region keys are unsupported", self.kms.create_key,
                          MultiRegion=True)
        self.assertEqual(self.new_key(MultiRegion=False, KeySpec="SYMMETRIC_DEFAULT")["KeyState"], "Enabled")

    def test_references_and_missing_keys(self):
        key_id = self.new_key()["KeyId"]
        other_arn = f"arn:aws:kms:eu-west-1:{ACCOUNT}:key/{key_id}"
        self.assert_error("NotFoundException", f"Invalid keyId {other_arn}", self.kms.describe_key, KeyId=other_arn)
        self.assert_error("NotFoundException", "Alias not found", self.kms.describe_key, KeyId="alias/none")
        self.assert_error("NotFoundException", "Invalid keyId 00000000-0000-0000-0000-000000000000",
                          self.kms.enable_key, KeyId="00000000-0000-0000-0000-000000000000")

    def test_states_and_deletion_schedule(self):
        key_id = self.new_key()["KeyId"]
        blob = self.kms.encrypt(KeyId=key_id, Plaintext=b"x")["CiphertextBlob"]
        self.assertEqual(self.kms.disable_key(KeyId=key_id)["ResponseMetadata"]["HTTPStatusCode"], 200)
        meta = self.kms.describe_key(KeyId=key_id)["KeyMetadata"]
        self.assertEqual((meta["KeyState"], meta["Enabled"]), ("Disabled", False))
        for call, kwargs in ((self.kms.decrypt, {"CiphertextBlob": blob}),
                             (self.kms.encrypt, {"KeyId": key_id, "Plaintext": b"x"}),
                             (self.kms.generate_data_key, {"KeyId": key_id, "KeySpec": "AES_256"})):
            self.assert_error("DisabledException", "Key is disabled", call, **kwargs)
        self.kms.enable_key(KeyId=key_id)
        self.assertEqual(self.kms.decrypt(CiphertextBlob=blob)["Plaintext"], b"x")

        self.assert_error("KMSInvalidStateException", "Key is not pending deletion", self.kms.cancel_key_deletion,
                          KeyId=key_id)
        for bad in (6, 31, -7):
            self.assert_error("ValidationException", "PendingWindowInDays must be between 7 and 30",
                              self.raw_kms.schedule_key_deletion, KeyId=key_id, PendingWindowInDays=bad)
        before = time.time()
        scheduled = self.kms.schedule_key_deletion(KeyId=key_id, PendingWindowInDays=7)
        self.assertEqual((scheduled["KeyId"], scheduled["KeyState"], scheduled["PendingWindowInDays"]),
                         (key_id, "PendingDeletion", 7))
        self.assertLessEqual(abs(scheduled["DeletionDate"].timestamp() - (before + 7 * 86400)), 5)
        self.assertEqual(scheduled["DeletionDate"].timestamp() % 1, 0)
        self.assert_error("DisabledException", "Key is disabled", self.kms.decrypt, CiphertextBlob=blob)
        self.assertEqual(self.kms.cancel_key_deletion(KeyId=key_id)["KeyId"], key_id)
        meta = self.kms.describe_key(KeyId=key_id)["KeyMetadata"]
        self.assertEqual((meta["KeyState"], meta["Enabled"]), ("Disabled", False))
        self.assertNotIn("DeletionDate", meta)

        # Enabling a key pending deletion ends its schedule.
        default = self.kms.schedule_key_deletion(KeyId=key_id)
        self.assertEqual(default["PendingWindowInDays"], 30)
        self.kms.enable_key(KeyId=key_id)
        meta = self.kms.describe_key(KeyId=key_id)["KeyMetadata"]
        self.assertEqual(meta["KeyState"], "Enabled")
        self.assertNotIn("DeletionDate", meta)
        self.assert_error("KMSInvalidStateException", "Key is not pending deletion", self.kms.cancel_key_deletion,
                          KeyId=key_id)

    def test_rotation_settings(self):
        key_id = self.new_key()["KeyId"]
        self.kms.create_alias(AliasName="alias/rotating", TargetKeyId=key_id)
        status = self.kms.get_key_rotation_status(KeyId="alias/rotating")
        self.assertEqual((status["KeyId"], status["KeyRotationEnabled"], status["RotationPeriodInDays"]),
                         (key_id, False, 365))
        for bad in (89, 2561):
            self.assert_error("ValidationException", "RotationPeriodInDays must be between 90 and 2560",
                              self.raw_kms.enable_key_rotation, KeyId=key_id, RotationPeriodInDays=bad)
        self.assert_error("NotFoundException", "Invalid keyId alias/rotating", self.kms.enable_key_rotation,
                          KeyId="alias/rotating")
        for period in (90, 2560):
            self.kms.enable_key_rotation(KeyId=key_id, RotationPeriodInDays=period)
            status = self.kms.get_key_rotation_status(KeyId=key_id)
            self.assertEqual((status["KeyRotationEnabled"], status["RotationPeriodInDays"]), (True, period))
        self.kms.disable_key_rotation(KeyId=key_id)
        status = self.kms.get_key_rotation_status(KeyId=key_id)
        self.assertEqual((status["KeyRotationEnabled"], status["RotationPeriodInDays"]), (False, 2560))


class KmsAliasesTest(KmsTestBase):
    def test_alias_lifecycle(self):
        key = self.new_key()
        other = self.new_key()
        self.kms.create_alias(AliasName="alias/test", TargetKeyId=key["KeyId"])
        self.kms.create_alias(AliasName="alias/Test", TargetKeyId=key["Arn"])
        self.assert_error("AlreadyExistsException",
                          f"An alias with the name {ARN_PREFIX}:alias/test already exists",
                          self.kms.create_alias, AliasName="alias/test", TargetKeyId=other["KeyId"])
        listed = self.kms.list_aliases(KeyId=key["Arn"])
        self.assertFalse(listed["Truncated"])
        self.assertEqual(listed["Aliases"], [
            {"AliasName": "alias/Test", "AliasArn": f"{ARN_PREFIX}:alias/Test", "TargetKeyId": key["KeyId"]},
            {"AliasName": "alias/test", "AliasArn": f"{ARN_PREFIX}:alias/test", "TargetKeyId": key["KeyId"]},
        ])
        self.assertEqual(self.kms.list_aliases(KeyId="alias/test").get("Aliases", []), [])
        self.assertEqual(self.kms.describe_key(KeyId=f"{ARN_PREFIX}:alias/test")["KeyMetadata"]["KeyId"],
                         key["KeyId"])

        # An update may name the new target by any reference, an alias too.
        self.kms.create_alias(AliasName="alias/other", TargetKeyId=other["KeyId"])
        self.kms.update_alias(AliasName="alias/test", TargetKeyId="alias/other")
        self.assertEqual(self.kms.describe_key(KeyId="alias/test")["KeyMetadata"]["KeyId"], other["KeyId"])
        self.assert_error("NotFoundException", f"Alias {ARN_PREFIX}:alias/nope is not found.",
                          self.kms.update_alias, AliasName="alias/nope", TargetKeyId=key["KeyId"])
        self.assert_error("NotFoundException", "Alias not found",
                          self.kms.update_alias, AliasName="alias/nope", TargetKeyId="alias/missing")

        self.kms.delete_alias(AliasName="alias/test")
        self.assert_error("NotFoundException", f"Alias {ARN_PREFIX}:alias/test is not found.",
                          self.kms.delete_alias, AliasName="alias/test")
        self.assert_error("NotFoundException", "Alias not found", self.kms.describe_key, KeyId="alias/test")
        self.assertEqual(self.kms.describe_key(KeyId=key["KeyId"])["KeyMetadata"]["KeyState"], "Enabled")

    def test_alias_name_rules(self):
        key_id = self.new_key()["KeyId"]
        cases = [
            ("alias/", "ValidationException", "Invalid identifier"),
            ("aliasx/abc", "ValidationException", "Invalid identifier"),
            ("alias/aws/", "NotAuthorizedException", ""),
            ("alias/aws/x", "NotAuthorizedException", ""),
            ("alias/a.b", "ValidationException", "Alias contains invalid characters"),
            ("alias/a b", "ValidationException", "Alias contains invalid characters"),
            ("alias/\u00e9t\u00e9", "ValidationException", "Alias contains invalid characters"),
        ]
        for name, code, message in cases:
            with self.subTest(name=name):
                self.assert_error(code, message, self.raw_kms.create_alias, AliasName=name, TargetKeyId=key_id)
        for name in ("alias/aws", "alias/awsx", "alias/Ok_-9/sub"):
            self.kms.create_alias(AliasName=name, TargetKeyId=key_id)
        self.assert_error("ValidationException", "Aliases must refer to keys. Not aliases", self.kms.create_alias,
                          AliasName="alias/second", TargetKeyId="alias/aws")
        self.assert_error("ValidationException", "Invalid identifier", self.kms.delete_alias, AliasName="nope")
        self.assert_error("NotFoundException", f"Alias {ARN_PREFIX}:alias/ is not found.", self.raw_kms.delete_alias,
                          AliasName="alias/")


class KmsPoliciesAndTagsTest(KmsTestBase):
    def test_policies(self):
        key_id = self.new_key()["KeyId"]
        self.kms.create_alias(AliasName="alias/policy", TargetKeyId=key_id)
        got = self.kms.get_key_policy(KeyId="alias/policy", PolicyName="default")
        self.assertEqual(got["PolicyName"], "default")
        self.assertEqual(json.loads(got["Policy"]), {
            "Id": "key-default-1", "Version": "2012-10-17",
            "Statement": [{"Sid": "Enable IAM User Permissions", "Effect": "Allow", "Action": "kms:*",
                           "Resource": "*", "Principal": {"AWS": f"arn:aws:iam::{ACCOUNT}:root"}}]})
        self.assertEqual(self.kms.get_key_policy(KeyId=key_id)["Policy"], got["Policy"])
        self.kms.put_key_policy(KeyId=key_id, PolicyName="default", Policy="not even JSON")
        self.assertEqual(self.kms.get_key_policy(KeyId=key_id)["Policy"], "not even JSON")
        self.assert_error("NotFoundException", "Policy not found", self.kms.put_key_policy, KeyId=key_id,
                          PolicyName="x", Policy="{}")
        self.assert_error("NotFoundException", "Policy not found", self.kms.put_key_policy, KeyId=key_id,
                          Policy="{}")
        self.assert_error("NotFoundException", "Policy not found", self.kms.get_key_policy, KeyId=key_id,
                          PolicyName="x")
        self.assert_error("NotFoundException", "Invalid keyId alias/policy", self.kms.put_key_policy,
                          KeyId="alias/policy", PolicyName="default", Policy="{}")
        listed = self.kms.list_key_policies(KeyId=key_id)
        self.assertEqual((listed["PolicyNames"], listed["Truncated"]), (["default"], False))
        given = self.new_key(Policy='{"mine":true}')["KeyId"]
        self.assertEqual(self.kms.get_key_policy(KeyId=given)["Policy"], '{"mine":true}')

    def test_tags(self):
        key_id = self.new_key()["KeyId"]
        listed = self.kms.list_resource_tags(KeyId=key_id)
        self.assertEqual((listed.get("Tags", []), listed["Truncated"]), ([], False))
        tag = lambda k, v: {"TagKey": k, "TagValue": v}
        self.kms.tag_resource(KeyId=key_id, Tags=[tag("env", "a")])
        self.kms.tag_resource(KeyId=key_id, Tags=[tag("env", "b"), tag("x", "1")])
        self.assertEqual(self.kms.list_resource_tags(KeyId=key_id)["Tags"], [tag("env", "b"), tag("x", "1")])
        self.kms.tag_resource(KeyId=key_id, Tags=[tag("env", "c")])
        self.assertEqual(self.kms.list_resource_tags(KeyId=key_id)["Tags"], [tag("x", "1"), tag("env", "c")])
        self.kms.tag_resource(KeyId=key_id, Tags=[tag("d", "1"), tag("d", "2")])
        self.kms.untag_resource(KeyId=key_id, TagKeys=["nope"])
        self.assertEqual(self.kms.list_resource_tags(KeyId=key_id)["Tags"],
                         [tag("x", "1"), tag("env", "c"), tag("d", "2")])
        self.kms.untag_resource(KeyId=key_id, TagKeys=["x", "d"])
        self.assertEqual(self.kms.list_resource_tags(KeyId=key_id)["Tags"], [tag("env", "c")])
        # Duplicates given at creation stay until a tagging replaces them.
        twice = self.new_key(Tags=[tag("k", "1"), tag("k", "2")])["KeyId"]
        self.assertEqual(self.kms.list_resource_tags(KeyId=twice)["Tags"], [tag("k", "1"), tag("k", "2")])
        self.kms.tag_resource(KeyId=twice, Tags=[tag("k", "3")])
        self.assertEqual(self.kms.list_resource_tags(KeyId=twice)["Tags"], [tag("k", "3")])


class KmsCryptoTest(KmsTestBase):
    def test_encrypt_decrypt_round_trip(self):
        key = self.new_key()
        self.kms.create_alias(AliasName="alias/crypto", TargetKeyId=key["KeyId"])
        out = self.kms.encrypt(KeyId="alias/crypto", Plaintext=b"hello")
        self.assertEqual((out["KeyId"], out["EncryptionAlgorithm"]), (key["Arn"], "SYMMETRIC_DEFAULT"))
        blob = out["CiphertextBlob"]
        self.assertNotIn(b"hello", blob)
        self.assertNotEqual(blob, self.kms.encrypt(KeyId=key["KeyId"], Plaintext=b"hello")["CiphertextBlob"])
        for named in ({}, {"KeyId": key["KeyId"]}, {"KeyId": key["Arn"]}, {"KeyId": "alias/crypto"},
                      {"KeyId": f"{ARN_PREFIX}:alias/crypto"}):
            got = self.kms.decrypt(CiphertextBlob=blob, **named)
            self.assertEqual((got["Plaintext"], got["KeyId"], got["EncryptionAlgorithm"]),
                             (b"hello", key["Arn"], "SYMMETRIC_DEFAULT"))
        other = self.new_key()["KeyId"]
        self.assert_error("IncorrectKeyException", "Ciphertext belongs to another key", self.kms.decrypt,
                          CiphertextBlob=blob, KeyId=other)
        self.assert_error("NotFoundException", "Alias not found", self.kms.decrypt, CiphertextBlob=blob,
                          KeyId="alias/none")
        # Sizes: nothing and the largest accepted.
        self.assertEqual(self.kms.decrypt(
            CiphertextBlob=self.kms.encrypt(KeyId=key["KeyId"], Plaintext=b"")["CiphertextBlob"]).get("Plaintext", b""),
            b"")
        big = bytes(range(256)) * 16
        self.assertEqual(self.kms.decrypt(
            CiphertextBlob=self.kms.encrypt(KeyId=key["KeyId"], Plaintext=big)["CiphertextBlob"])["Plaintext"], big)
        self.assert_error("ValidationException", "Plaintext must contain no more than 4096 bytes", self.raw_kms.encrypt,
                          KeyId=key["KeyId"], Plaintext=big + b"!")

    def test_plaintexts_stay_out_of_trace_and_log(self):
        key_id = self.new_key()["KeyId"]
        secret = b"kms-secret-\x00\xff-marker"
        blob = self.kms.encrypt(KeyId=key_id, Plaintext=secret)["CiphertextBlob"]
        data_key = self.kms.generate_data_key(KeyId=key_id, NumberOfBytes=48)
        self.assertEqual(self.kms.decrypt(CiphertextBlob=blob)["Plaintext"], secret)
        status, _, trace = self.server.request("GET", "/velk-api/trace")
        self.assertEqual(status, 200)
        self.assertIn(b"Encrypt", trace)
        for text in (trace, self.server.output().encode()):
            for value in (secret, data_key["Plaintext"]):
                self.assertNotIn(value, text)
                self.assertNotIn(base64.b64encode(value), text)

    def test_encryption_context_and_forgery(self):
        key_id = self.new_key()["KeyId"]
        blob = self.kms.encrypt(KeyId=key_id, Plaintext=b"ctx", EncryptionContext={"a": "1", "b": "2"})[
            "CiphertextBlob"]
        self.assertEqual(self.kms.decrypt(CiphertextBlob=blob, EncryptionContext={"b": "2", "a": "1"})["Plaintext"],
                         b"ctx")
        invalid = ("InvalidCiphertextException", "Invalid ciphertext or encryption context")
        for context in ({"a": "1", "b": "3"}, {"a": "1"}, {"a": "1", "b": "2", "c": "3"}, None):
            kwargs = {"EncryptionContext": context} if context is not None else {}
            self.assert_error(*invalid, self.kms.decrypt, CiphertextBlob=blob, **kwargs)
        plain = self.kms.encrypt(KeyId=key_id, Plaintext=b"none")["CiphertextBlob"]
        self.assertEqual(self.kms.decrypt(CiphertextBlob=plain, EncryptionContext={})["Plaintext"], b"none")
        for i in (0, 3, len(blob) // 2, len(blob) - 1):
            changed = bytearray(blob)
            changed[i] ^= 0x01
            with self.subTest(byte=i):
                with self.assertRaises(botocore.exceptions.ClientError) as cm:
                    self.kms.decrypt(CiphertextBlob=bytes(changed), EncryptionContext={"a": "1", "b": "2"})
                self.assertIn(cm.exception.response["Error"]["Code"],
                              ("InvalidCiphertextException", "NotFoundException"))
        forged = json.dumps({"context": {}, "key_id": f"{ARN_PREFIX}:key/{key_id}",
                             "plaintext": base64.b64encode(b"forged").decode(), "velk_kms": 1}).encode()
        self.assert_error(*invalid, self.kms.decrypt, CiphertextBlob=forged)
        self.assert_error(*invalid, self.raw_kms.decrypt)
        # A blob not in base64 is refused by the request's reader.
        status, _, body = self.raw("TrentService.Decrypt", json.dumps({"CiphertextBlob": "!!"}))
        self.assertEqual((status, body["__type"]), (400, "SerializationException"))
        self.assert_error("ValidationException", "Only SYMMETRIC_DEFAULT is supported", self.kms.decrypt,
                          CiphertextBlob=blob, EncryptionAlgorithm="RSAES_OAEP_SHA_256")
        self.assert_error("ValidationException", "Only SYMMETRIC_DEFAULT is supported", self.kms.encrypt,
                          KeyId="alias/not-looked-up", Plaintext=b"x", EncryptionAlgorithm="RSAES_OAEP_SHA_1")

    def test_data_keys(self):
        key = self.new_key()
        for spec, size in (("AES_256", 32), ("AES_128", 16)):
            out = self.kms.generate_data_key(KeyId=key["KeyId"], KeySpec=spec, EncryptionContext={"p": "q"})
            self.assertEqual((len(out["Plaintext"]), out["KeyId"]), (size, key["Arn"]))
            self.assertEqual(self.kms.decrypt(CiphertextBlob=out["CiphertextBlob"],
                                              EncryptionContext={"p": "q"})["Plaintext"], out["Plaintext"])
        out = self.kms.generate_data_key(KeyId=key["KeyId"], NumberOfBytes=1024)
        self.assertEqual(len(out["Plaintext"]), 1024)
        bare = self.kms.generate_data_key_without_plaintext(KeyId=key["KeyId"], NumberOfBytes=7)
        self.assertNotIn("Plaintext", bare)
        self.assertEqual(bare["KeyId"], key["Arn"])
        self.assertEqual(len(self.kms.decrypt(CiphertextBlob=bare["CiphertextBlob"])["Plaintext"]), 7)
        either = "Specify either AES_128/AES_256 KeySpec or NumberOfBytes"
        for kwargs, message in (({"KeySpec": "AES_256", "NumberOfBytes": 32}, either), ({}, either),
                                ({"KeySpec": "AES_512"}, either), ({"NumberOfBytes": 0}, "Invalid NumberOfBytes"),
                                ({"NumberOfBytes": 1025}, "Invalid NumberOfBytes")):
            for call in (self.raw_kms.generate_data_key, self.raw_kms.generate_data_key_without_plaintext):
                with self.subTest(kwargs=kwargs, call=call.__name__):
                    self.assert_error("ValidationException", message, call, KeyId=key["KeyId"], **kwargs)

    def test_generate_random(self):
        a, b = self.kms.generate_random()["Plaintext"], self.kms.generate_random()["Plaintext"]
        self.assertEqual((len(a), len(b)), (32, 32))
        self.assertNotEqual(a, b)
        self.assertEqual(len(self.kms.generate_random(NumberOfBytes=1024)["Plaintext"]), 1024)
        for bad in (0, -1, 1025):
            self.assert_error("ValidationException", "NumberOfBytes must be between 1 and 1024",
                              self.raw_kms.generate_random, NumberOfBytes=bad)

    def test_re_encrypt(self):
        source, destination = self.new_key(), self.new_key()
        blob = self.kms.encrypt(KeyId=source["KeyId"], Plaintext=b"moving", EncryptionContext={"s": "1"})[
            "CiphertextBlob"]
        out = self.kms.re_encrypt(CiphertextBlob=blob, SourceEncryptionContext={"s": "1"},
                                  DestinationKeyId=destination["KeyId"], DestinationEncryptionContext={"d": "2"})
        self.assertEqual((out["SourceKeyId"], out["KeyId"], out["SourceEncryptionAlgorithm"],
                          out["DestinationEncryptionAlgorithm"]),
                         (source["Arn"], destination["Arn"], "SYMMETRIC_DEFAULT", "SYMMETRIC_DEFAULT"))
        moved = out["CiphertextBlob"]
        got = self.kms.decrypt(CiphertextBlob=moved, EncryptionContext={"d": "2"})
        self.assertEqual((got["Plaintext"], got["KeyId"]), (b"moving", destination["Arn"]))
        self.assert_error("IncorrectKeyException", "Ciphertext belongs to another key", self.kms.decrypt,
                          CiphertextBlob=moved, KeyId=source["KeyId"], EncryptionContext={"d": "2"})
        self.assert_error("InvalidCiphertextException", "Invalid ciphertext or encryption context", self.kms.decrypt,
                          CiphertextBlob=moved, EncryptionContext={"s": "1"})
        self.assert_error("IncorrectKeyException", "Ciphertext belongs to another key", self.kms.re_encrypt,
                          CiphertextBlob=blob, SourceKeyId=destination["KeyId"], SourceEncryptionContext={"s": "1"},
                          DestinationKeyId=destination["KeyId"])
        self.assert_error("InvalidCiphertextException", "Invalid ciphertext or encryption context",
                          self.kms.re_encrypt, CiphertextBlob=blob, DestinationKeyId=destination["KeyId"])
        self.kms.disable_key(KeyId=destination["KeyId"])
        self.assert_error("DisabledException", "Key is disabled", self.kms.re_encrypt, CiphertextBlob=blob,
                          SourceEncryptionContext={"s": "1"}, DestinationKeyId=destination["KeyId"])
        self.assert_error("NotFoundException", "Invalid keyId ", self.raw_kms.re_encrypt, CiphertextBlob=blob,
                          SourceEncryptionContext={"s": "1"}, DestinationKeyId="")
        same = self.kms.re_encrypt(CiphertextBlob=blob, SourceEncryptionContext={"s": "1"},
                                   DestinationKeyId=source["KeyId"])["CiphertextBlob"]
        self.assertEqual(self.kms.decrypt(CiphertextBlob=same)["Plaintext"], b"moving")


class KmsEntryTest(KmsTestBase):
    def test_entry_errors(self):
        status, headers, body = self.raw(None, "{}")
        self.assertEqual((status, body), (400, {"__type": "MissingAuthenticationToken",
                                                "message": "Missing X-Amz-Target"}))
        self.assertEqual(headers["content-type"], "application/x-amz-json-1.1")
        self.assertTrue(headers.get("x-amzn-requestid"))
        for text in ("", "{} x", "[", "{}{}"):
            status, _, body = self.raw("TrentService.ListKeys", text)
            self.assertEqual((status, body), (400, {"__type": "SerializationException", "message": "Invalid JSON"}),
                             text)
        status, _, body = self.raw("TrentService.ListKeys", "{} \n")
        self.assertEqual(status, 200)
        for target in ("ListKeys", "A.B.ListKeys"):
            self.assertEqual(self.raw(target, "{}")[0], 200)
        for target, name in (("TrentService.Foo", "Foo"), ("TrentService.", ""), ("TrentService.listkeys", "listkeys"),
                             ("TrentService.ListKeysX", "ListKeysX")):
            status, _, body = self.raw(target, "{}")
            self.assertEqual((status, body["__type"], body["message"]),
                             (400, "InvalidAction", f"Could not find operation {name} for this service"))
        status, _, body = self.raw("TrentService.Encrypt", "[]")
        self.assertEqual((status, body["message"]),
                         (400, "Start of structure or map found where not expected: request body must be an object"))
        status, _, body = self.raw("TrentService.Encrypt", json.dumps({"KeyId": None}))
        self.assertEqual((status, body["__type"], body["message"]),
                         (400, "MissingParameter", "The request must contain the parameter KeyId."))
        status, _, body = self.raw("TrentService.GenerateRandom", json.dumps({"NumberOfBytes": 32.0}))
        self.assertEqual((status, body["message"]),
                         (400, "Start of structure or map found where not expected: NumberOfBytes must be an integer"))
        status, _, body = self.raw("TrentService.EnableKey", json.dumps({"KeyId": self.new_key()["KeyId"]}))
        self.assertEqual((status, body), (200, {}))

    def test_unimplemented_operations(self):
        cases = [
            # operation, malformed body and the member it names, well-formed body
            ("CreateGrant", {"KeyId": "k"}, "Operations",
             {"KeyId": "k", "Operations": ["Decrypt"]}),
            ("Sign", {"KeyId": "k", "SigningAlgorithm": "RSASSA_PSS_SHA_256"}, "Message",
             {"KeyId": "k", "SigningAlgorithm": "RSASSA_PSS_SHA_256", "Message": "aGk="}),
            ("VerifyMac", {"Mac": "aGk="}, "KeyId",
             {"KeyId": "k", "Mac": "aGk=", "MacAlgorithm": "HMAC_SHA_256", "Message": "aGk="}),
            ("RevokeGrant", {}, "GrantId", {"GrantId": "g", "KeyId": "k"}),
            ("CreateCustomKeyStore", {"CustomKeyStoreName": "s", "XksProxyAuthenticationCredential": {
                "AccessKeyId": "a"}}, "RawSecretAccessKey", {"CustomKeyStoreName": "s"}),
            ("ListRetirableGrants", None, None, {}),
            ("GetPublicKey", {}, "KeyId", {"KeyId": "k"}),
            ("ReplicateKey", {"KeyId": "k"}, "ReplicaRegion", {"KeyId": "k", "ReplicaRegion": "eu-west-1"}),
        ]
        for op, malformed, member, good in cases:
            with self.subTest(op=op):
                if malformed is not None:
                    status, _, body = self.raw(f"TrentService.{op}", json.dumps(malformed))
                    self.assertEqual((status, body["__type"], body["message"]),
                                     (400, "MissingParameter", f"The request must contain the parameter {member}."))
                status, _, body = self.raw(f"TrentService.{op}", json.dumps(good))
                self.assertEqual((status, body["__type"], body["message"]),
                                 (501, "NotImplemented", f"velk does not implement kms:{op} yet"))
        status, _, body = self.raw("TrentService.Sign", json.dumps({"KeyId": 5}))
        self.assertEqual((status, body["message"]),
                         (400, "Start of structure or map found where not expected: KeyId must be a string"))
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            self.kms.create_grant(KeyId="k", GranteePrincipal=f"arn:aws:iam::{ACCOUNT}:root", Operations=["Decrypt"])
        self.assertEqual(cm.exception.response["Error"]["Message"], "velk does not implement kms:CreateGrant yet")

    def test_reset_empties_keys_and_aliases(self):
        server = Server().start()
        try:
            kms = server.client("kms")
            key_id = kms.create_key()["KeyMetadata"]["KeyId"]
            kms.create_alias(AliasName="alias/gone", TargetKeyId=key_id)
            status, _, _ = server.request("POST", "/velk-api/reset")
            self.assertEqual(status, 200)
            listed = kms.list_keys()
            self.assertEqual((listed.get("Keys", []), listed["Truncated"]), ([], False))
            self.assertEqual(kms.list_aliases().get("Aliases", []), [])
            with self.assertRaises(botocore.exceptions.ClientError):
                kms.describe_key(KeyId=key_id)
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
