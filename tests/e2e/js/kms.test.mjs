// KMS through the AWS SDK for JavaScript v3 against a real velk-server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  CreateAliasCommand,
  CreateKeyCommand,
  DecryptCommand,
  EncryptCommand,
  GenerateDataKeyCommand,
  IncorrectKeyException,
  InvalidCiphertextException,
  KMSClient,
} from "@aws-sdk/client-kms";
import { startServer } from "./harness.mjs";

let velk;
let client;

before(async () => {
  velk = await startServer("velk-js-kms-");
  client = new KMSClient(velk.clientConfig);
});

after(async () => {
  client?.destroy();
  await velk?.stop();
});

test("encrypt and decrypt round trip", async () => {
  const { KeyMetadata: key } = await client.send(new CreateKeyCommand({ Description: "js" }));
  assert.equal(key.KeyState, "Enabled");
  assert.ok(key.CreationDate instanceof Date);
  await client.send(new CreateAliasCommand({ AliasName: "alias/js", TargetKeyId: key.KeyId }));

  const plaintext = new TextEncoder().encode("from javascript");
  const context = { app: "js" };
  const enc = await client.send(new EncryptCommand({ KeyId: "alias/js", Plaintext: plaintext, EncryptionContext: context }));
  assert.equal(enc.KeyId, key.Arn);
  assert.equal(Buffer.from(enc.CiphertextBlob).indexOf(Buffer.from(plaintext)), -1);

  const dec = await client.send(new DecryptCommand({ CiphertextBlob: enc.CiphertextBlob, EncryptionContext: context }));
  assert.equal(new TextDecoder().decode(dec.Plaintext), "from javascript");
  assert.equal(dec.KeyId, key.Arn);

  await assert.rejects(client.send(new DecryptCommand({ CiphertextBlob: enc.CiphertextBlob })), (e) => {
    assert.ok(e instanceof InvalidCiphertextException);
    assert.equal(e.message, "Invalid ciphertext or encryption context");
    return true;
  });
  const { KeyMetadata: other } = await client.send(new CreateKeyCommand({}));
  await assert.rejects(
    client.send(new DecryptCommand({ CiphertextBlob: enc.CiphertextBlob, EncryptionContext: context, KeyId: other.KeyId })),
    (e) => {
      assert.ok(e instanceof IncorrectKeyException);
      return true;
    },
  );

  const dk = await client.send(new GenerateDataKeyCommand({ KeyId: key.KeyId, KeySpec: "AES_256" }));
  assert.equal(dk.Plaintext.length, 32);
  const back = await client.send(new DecryptCommand({ CiphertextBlob: dk.CiphertextBlob }));
  assert.deepEqual(Buffer.from(back.Plaintext), Buffer.from(dk.Plaintext));
});
