// Secrets Manager through the AWS SDK for JavaScript v3 against a real
// velk-server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  CreateSecretCommand,
  DescribeSecretCommand,
  GetRandomPasswordCommand,
  GetSecretValueCommand,
  InvalidRequestException,
  DeleteSecretCommand,
  PutSecretValueCommand,
  ResourceNotFoundException,
  SecretsManagerClient,
  paginateListSecrets,
} from "@aws-sdk/client-secrets-manager";
import { startServer } from "./harness.mjs";

let velk;
let client;

before(async () => {
  velk = await startServer("velk-js-secretsmanager-");
  client = new SecretsManagerClient(velk.clientConfig);
});

after(async () => {
  client?.destroy();
  await velk?.stop();
});

test("a secret's values round trip with their labels", async () => {
  const made = await client.send(new CreateSecretCommand({ Name: "js/app", SecretString: "first" }));
  assert.match(made.ARN, /^arn:aws:secretsmanager:us-east-1:123456789012:secret:js\/app-[A-Za-z0-9]{6}$/);
  const bytes = new Uint8Array([0, 1, 2, 250, 255]);
  const put = await client.send(new PutSecretValueCommand({ SecretId: made.ARN, SecretBinary: bytes }));
  assert.deepEqual(put.VersionStages, ["AWSCURRENT"]);
  const current = await client.send(new GetSecretValueCommand({ SecretId: "js/app" }));
  assert.deepEqual(Array.from(current.SecretBinary), Array.from(bytes));
  assert.equal(current.VersionId, put.VersionId);
  assert.ok(current.CreatedDate instanceof Date);
  const previous = await client.send(new GetSecretValueCommand({ SecretId: "js/app", VersionStage: "AWSPREVIOUS" }));
  assert.equal(previous.SecretString, "first");
  const described = await client.send(new DescribeSecretCommand({ SecretId: "js/app" }));
  assert.deepEqual(described.VersionIdsToStages, {
    [made.VersionId]: ["AWSPREVIOUS"],
    [put.VersionId]: ["AWSCURRENT"],
  });
  assert.deepEqual(described.Tags, []);

  await client.send(new DeleteSecretCommand({ SecretId: "js/app", RecoveryWindowInDays: 7 }));
  await assert.rejects(client.send(new GetSecretValueCommand({ SecretId: "js/app" })), (e) => {
    assert.ok(e instanceof InvalidRequestException);
    return true;
  });
  await assert.rejects(client.send(new GetSecretValueCommand({ SecretId: "js/none" })), (e) => {
    assert.ok(e instanceof ResourceNotFoundException);
    assert.equal(e.message, "Secrets Manager can't find the specified secret.");
    return true;
  });
});

test("listing pages and generated passwords", async () => {
  for (let i = 0; i < 5; i++) await client.send(new CreateSecretCommand({ Name: `page/${i}` }));
  const names = [];
  for await (const page of paginateListSecrets({ client, pageSize: 2 }, { SortBy: "name", Filters: [{ Key: "name", Values: ["page"] }] })) {
    for (const s of page.SecretList ?? []) names.push(s.Name);
  }
  assert.deepEqual(names, ["page/0", "page/1", "page/2", "page/3", "page/4"]);
  const pw = await client.send(new GetRandomPasswordCommand({ PasswordLength: 20, ExcludePunctuation: true }));
  assert.match(pw.RandomPassword, /^[A-Za-z0-9]{20}$/);
});
