// STS through the AWS SDK for JavaScript v3 against a real velk-server: a
// role session's credentials act as the role.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { AssumeRoleCommand, GetCallerIdentityCommand, STSClient } from "@aws-sdk/client-sts";
import { startServer } from "./harness.mjs";

let velk;
let client;

before(async () => {
  velk = await startServer("velk-js-sts-");
  client = new STSClient(velk.clientConfig);
});

after(async () => {
  client?.destroy();
  await velk?.stop();
});

test("AssumeRole, then GetCallerIdentity with the new credentials", async () => {
  const out = await client.send(
    new AssumeRoleCommand({ RoleArn: "arn:aws:iam::111122223333:role/js", RoleSessionName: "js-session" }),
  );
  const creds = out.Credentials;
  assert.match(creds.AccessKeyId, /^ASIA[A-Z0-9]{16}$/);
  assert.equal(creds.SessionToken.length, 356);
  assert.ok(creds.Expiration instanceof Date);
  assert.ok(Math.abs(creds.Expiration.getTime() - Date.now() - 3600 * 1000) < 120 * 1000);
  assert.equal(out.AssumedRoleUser.Arn, "arn:aws:sts::111122223333:assumed-role/js/js-session");

  const session = new STSClient({
    ...velk.clientConfig,
    credentials: {
      accessKeyId: creds.AccessKeyId,
      secretAccessKey: creds.SecretAccessKey,
      sessionToken: creds.SessionToken,
    },
  });
  try {
    const me = await session.send(new GetCallerIdentityCommand({}));
    assert.equal(me.Account, "111122223333");
    assert.equal(me.Arn, out.AssumedRoleUser.Arn);
    assert.equal(me.UserId, out.AssumedRoleUser.AssumedRoleId);
  } finally {
    session.destroy();
  }

  const anyone = await client.send(new GetCallerIdentityCommand({}));
  assert.equal(anyone.Account, "123456789012");
  assert.equal(anyone.Arn, "arn:aws:sts::123456789012:user/rezu");
});
