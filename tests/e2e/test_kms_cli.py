"""KMS through the AWS command-line interface: a file encrypted and decrypted
with fileb:// blobs."""
import base64
import json
import os
import subprocess
import tempfile
import unittest

from harness import REGION, ServerTestCase


class KmsCliTest(ServerTestCase):
    def aws(self, *args):
        env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
                   AWS_DEFAULT_REGION=REGION, AWS_PAGER="")
        env.pop("AWS_PROFILE", None)
        return subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "--output", "json", "kms", *args],
                              env=env, capture_output=True, text=True, timeout=120)

    def ok(self, *args):
        out = self.aws(*args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout) if out.stdout.strip() else {}

    def test_encrypt_decrypt_with_files(self):
        key = self.ok("create-key", "--description", "cli")["KeyMetadata"]
        self.ok("create-alias", "--alias-name", "alias/cli", "--target-key-id", key["KeyId"])
        secret = bytes(range(256)) + b"end"
        with tempfile.TemporaryDirectory() as tmp:
            plain_path = os.path.join(tmp, "plain.bin")
            blob_path = os.path.join(tmp, "blob.bin")
            with open(plain_path, "wb") as f:
                f.write(secret)
            out = self.ok("encrypt", "--key-id", "alias/cli", "--plaintext", f"fileb://{plain_path}",
                          "--encryption-context", "purpose=cli")
            self.assertEqual(out["KeyId"], key["Arn"])
            blob = base64.b64decode(out["CiphertextBlob"])
            self.assertNotIn(secret, blob)
            with open(blob_path, "wb") as f:
                f.write(blob)
            got = self.ok("decrypt", "--ciphertext-blob", f"fileb://{blob_path}", "--encryption-context",
                          "purpose=cli")
            self.assertEqual(base64.b64decode(got["Plaintext"]), secret)
            self.assertEqual(got["KeyId"], key["Arn"])
            wrong = self.aws("decrypt", "--ciphertext-blob", f"fileb://{blob_path}")
            self.assertNotEqual(wrong.returncode, 0)
            self.assertIn("InvalidCiphertextException", wrong.stderr)


if __name__ == "__main__":
    unittest.main()
