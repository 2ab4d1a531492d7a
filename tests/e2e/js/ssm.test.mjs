// SSM Parameter Store through the AWS SDK for JavaScript v3 against a real
// velk-server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  GetParameterCommand,
  ParameterNotFound,
  PutParameterCommand,
  SSMClient,
  paginateGetParametersByPath,
} from "@aws-sdk/client-ssm";
import { startServer } from "./harness.mjs";

let velk;
let client;

before(async () => {
  velk = await startServer("velk-js-ssm-");
  client = new SSMClient(velk.clientConfig);
});

after(async () => {
  client?.destroy();
  await velk?.stop();
});

test("put, get and overwrite a parameter", async () => {
  const made = await client.send(new PutParameterCommand({ Name: "/js/app/url", Value: "http://a", Type: "String" }));
  assert.equal(made.Version, 1);
  assert.equal(made.Tier, "Standard");
  const again = await client.send(new PutParameterCommand({ Name: "/js/app/url", Value: "http://b", Overwrite: true }));
  assert.equal(again.Version, 2);
  const { Parameter: p } = await client.send(new GetParameterCommand({ Name: "/js/app/url" }));
  assert.equal(p.Value, "http://b");
  assert.equal(p.Version, 2);
  assert.ok(p.LastModifiedDate instanceof Date);
  assert.equal(p.ARN, "arn:aws:ssm:us-east-1:123456789012:parameter/js/app/url");
  await assert.rejects(client.send(new GetParameterCommand({ Name: "/js/none" })), (e) => {
    assert.ok(e instanceof ParameterNotFound);
    assert.equal(e.message, "Parameter /js/none not found.");
    return true;
  });
});

test("parameters by path, paged, with and without decryption", async () => {
  for (let i = 0; i < 15; i++) {
    await client.send(new PutParameterCommand({ Name: `/js/tree/p${String(i).padStart(2, "0")}`, Value: `secret-${i}`,
                                                Type: "SecureString" }));
  }
  await client.send(new PutParameterCommand({ Name: "/js/tree/deeper/q", Value: "q", Type: "String" }));
  const flat = [];
  for await (const page of paginateGetParametersByPath({ client, pageSize: 10 }, { Path: "/js/tree" })) {
    flat.push(...page.Parameters);
  }
  assert.equal(flat.length, 15);
  assert.ok(flat.every((p) => !p.Value.includes("secret")));
  const deep = [];
  for await (const page of paginateGetParametersByPath({ client, pageSize: 10 },
                                                      { Path: "/js/tree", Recursive: true, WithDecryption: true })) {
    deep.push(...page.Parameters);
  }
  assert.equal(deep.length, 16);
  assert.equal(deep.find((p) => p.Name === "/js/tree/p03").Value, "secret-3");
});
