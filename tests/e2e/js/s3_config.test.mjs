// S3 bucket configurations through the AWS SDK for JavaScript v3: a
// lifecycle and a CORS configuration written, read back exactly and removed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  S3Client,
  CreateBucketCommand,
  PutBucketLifecycleConfigurationCommand,
  GetBucketLifecycleConfigurationCommand,
  DeleteBucketLifecycleCommand,
  PutBucketCorsCommand,
  GetBucketCorsCommand,
  DeleteBucketCorsCommand,
} from "@aws-sdk/client-s3";
import { startServer } from "./harness.mjs";

let velk;
let client;

before(async () => {
  velk = await startServer("velk-js-s3-config-");
  client = new S3Client({ ...velk.clientConfig, forcePathStyle: true });
  await client.send(new CreateBucketCommand({ Bucket: "js-config" }));
});

after(async () => {
  client?.destroy();
  await velk?.stop();
});

test("lifecycle configuration round trip", async () => {
  const Rules = [
    {
      ID: "archive",
      Status: "Enabled",
      Filter: { And: { Prefix: "logs/", Tags: [{ Key: "tier", Value: "cold" }], ObjectSizeGreaterThan: 1024 } },
      Transitions: [{ Days: 30, StorageClass: "GLACIER" }],
      Expiration: { Days: 365 },
    },
    { ID: "markers", Status: "Disabled", Filter: { Prefix: "" }, Expiration: { ExpiredObjectDeleteMarker: true } },
  ];
  await client.send(new PutBucketLifecycleConfigurationCommand({ Bucket: "js-config", LifecycleConfiguration: { Rules } }));
  const got = await client.send(new GetBucketLifecycleConfigurationCommand({ Bucket: "js-config" }));
  assert.deepEqual(got.Rules, Rules);
  await client.send(new DeleteBucketLifecycleCommand({ Bucket: "js-config" }));
  await assert.rejects(client.send(new GetBucketLifecycleConfigurationCommand({ Bucket: "js-config" })), (e) => {
    assert.equal(e.name, "NoSuchLifecycleConfiguration");
    assert.equal(e.$metadata.httpStatusCode, 404);
    return true;
  });
});

test("CORS configuration round trip", async () => {
  const CORSRules = [
    { ID: "web", AllowedMethods: ["GET", "HEAD"], AllowedOrigins: ["https://a.example", "https://b.example"],
      AllowedHeaders: ["Authorization"], ExposeHeaders: ["ETag", "x-amz-request-id"], MaxAgeSeconds: 600 },
    { AllowedMethods: ["PUT"], AllowedOrigins: ["*"] },
  ];
  await client.send(new PutBucketCorsCommand({ Bucket: "js-config", CORSConfiguration: { CORSRules } }));
  const got = await client.send(new GetBucketCorsCommand({ Bucket: "js-config" }));
  assert.deepEqual(got.CORSRules, CORSRules);
  await client.send(new DeleteBucketCorsCommand({ Bucket: "js-config" }));
  await assert.rejects(client.send(new GetBucketCorsCommand({ Bucket: "js-config" })), (e) => {
    assert.equal(e.name, "NoSuchCORSConfiguration");
    return true;
  });
});
