// IAM through the AWS SDK for JavaScript v3 against a real velk-server:
// roles created with tags, read back and listed page by page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  IAMClient,
  CreateRoleCommand,
  GetRoleCommand,
  ListRolesCommand,
  NoSuchEntityException,
  EntityAlreadyExistsException,
  paginateListRoles,
} from "@aws-sdk/client-iam";
import { startServer } from "./harness.mjs";

let velk;
let iam;

const trust = JSON.stringify({
  Version: "2012-10-17",
  Statement: [{ Effect: "Allow", Principal: { Service: "lambda.amazonaws.com" }, Action: "sts:AssumeRole" }],
});

before(async () => {
  velk = await startServer();
  iam = new IAMClient(velk.clientConfig);
});

after(async () => {
  iam?.destroy();
  await velk?.stop();
});

test("create, get and list roles", async () => {
  const { Role } = await iam.send(
    new CreateRoleCommand({
      RoleName: "js-role",
      Path: "/js/",
      AssumeRolePolicyDocument: trust,
      Description: "made by the JS SDK",
      Tags: [{ Key: "team", Value: "web" }],
    }),
  );
  assert.equal(Role.Arn, "arn:aws:iam::123456789012:role/js/js-role");
  assert.match(Role.RoleId, /^AROA[A-Z2-7]{17}$/);
  assert.ok(Role.CreateDate instanceof Date);
  assert.deepEqual(Role.Tags, [{ Key: "team", Value: "web" }]);

  const got = (await iam.send(new GetRoleCommand({ RoleName: "JS-ROLE" }))).Role;
  assert.equal(got.RoleName, "js-role");
  assert.equal(got.MaxSessionDuration, 3600);
  assert.equal(decodeURIComponent(got.AssumeRolePolicyDocument), trust);
  assert.equal(got.Description, "made by the JS SDK");

  await assert.rejects(iam.send(new CreateRoleCommand({ RoleName: "JS-role", AssumeRolePolicyDocument: trust })),
                       (e) => e instanceof EntityAlreadyExistsException && e.$metadata.httpStatusCode === 409);
  await assert.rejects(iam.send(new GetRoleCommand({ RoleName: "missing" })),
                       (e) => e instanceof NoSuchEntityException &&
                              e.message === "The role with name missing cannot be found.");

  for (const name of ["b-role", "a-role"]) {
    await iam.send(new CreateRoleCommand({ RoleName: name, AssumeRolePolicyDocument: "{}" }));
  }
  const first = await iam.send(new ListRolesCommand({ MaxItems: 2 }));
  assert.deepEqual(first.Roles.map((r) => r.RoleName), ["a-role", "b-role"]);
  assert.equal(first.IsTruncated, true);
  assert.equal(first.Marker, "2");
  const names = [];
  for await (const page of paginateListRoles({ client: iam, pageSize: 1 }, {})) {
    names.push(...page.Roles.map((r) => r.RoleName));
  }
  assert.deepEqual(names, ["a-role", "b-role", "js-role"]);
  const scoped = await iam.send(new ListRolesCommand({ PathPrefix: "/js/" }));
  assert.deepEqual(scoped.Roles.map((r) => r.RoleName), ["js-role"]);
});
