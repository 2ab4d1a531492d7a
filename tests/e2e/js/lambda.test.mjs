// Lambda through the AWS SDK for JavaScript v3 against a real velk-server:
// create, read, list and delete functions.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import {
  CreateFunctionCommand,
  DeleteFunctionCommand,
  GetFunctionCommand,
  LambdaClient,
  ListFunctionsCommand,
  ResourceConflictException,
  ResourceNotFoundException,
  paginateListFunctions,
} from "@aws-sdk/client-lambda";
import { startServer } from "./harness.mjs";

const ROLE = "arn:aws:iam::123456789012:role/lambda-role";
const ARN_PREFIX = "arn:aws:lambda:us-east-1:123456789012:function:";

let velk;
let client;

before(async () => {
  velk = await startServer("velk-js-lambda-");
  client = new LambdaClient(velk.clientConfig);
});

after(async () => {
  client?.destroy();
  await velk?.stop();
});

test("functions: create, get, list, delete", async () => {
  const zip = Buffer.from("PK\x03\x04 js bytes");
  const created = await client.send(new CreateFunctionCommand({
    FunctionName: "js-a", Role: ROLE, Runtime: "nodejs20.x", Handler: "index.handler",
    Code: { ZipFile: zip }, Tags: { team: "js" },
  }));
  assert.equal(created.$metadata.httpStatusCode, 201);
  assert.equal(created.FunctionArn, ARN_PREFIX + "js-a");
  assert.equal(created.CodeSize, zip.length);
  assert.equal(created.CodeSha256, createHash("sha256").update(zip).digest("base64"));
  await assert.rejects(client.send(new CreateFunctionCommand({ FunctionName: "js-a", Role: ROLE, Code: { ZipFile: zip } })),
    (e) => {
      assert.ok(e instanceof ResourceConflictException);
      assert.equal(e.message, `Function already exists: ${ARN_PREFIX}js-a`);
      return true;
    });

  const got = await client.send(new GetFunctionCommand({ FunctionName: "js-a" }));
  assert.equal(got.Configuration.RevisionId, created.RevisionId);
  assert.equal(got.Configuration.Handler, "index.handler");
  assert.deepEqual(got.Tags, { team: "js" });
  assert.equal(got.Code.RepositoryType, "Local");

  for (const name of ["js-c", "js-b"]) {
    await client.send(new CreateFunctionCommand({ FunctionName: name, Role: ROLE, Code: { ZipFile: zip } }));
  }
  const first = await client.send(new ListFunctionsCommand({ MaxItems: 2 }));
  assert.deepEqual(first.Functions.map((f) => f.FunctionName), ["js-a", "js-b"]);
  assert.equal(first.NextMarker, ARN_PREFIX + "js-b");
  const names = [];
  for await (const page of paginateListFunctions({ client, pageSize: 1 }, {})) {
    names.push(...page.Functions.map((f) => f.FunctionName));
  }
  assert.deepEqual(names, ["js-a", "js-b", "js-c"]);

  const deleted = await client.send(new DeleteFunctionCommand({ FunctionName: "js-b" }));
  assert.equal(deleted.$metadata.httpStatusCode, 204);
  await assert.rejects(client.send(new GetFunctionCommand({ FunctionName: "js-b" })), (e) => {
    assert.ok(e instanceof ResourceNotFoundException);
    assert.equal(e.message, `Function not found: ${ARN_PREFIX}js-b`);
    assert.equal(e.$metadata.httpStatusCode, 404);
    return true;
  });
  const rest = await client.send(new ListFunctionsCommand({}));
  assert.deepEqual(rest.Functions.map((f) => f.FunctionName), ["js-a", "js-c"]);
});
