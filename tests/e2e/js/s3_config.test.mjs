// S3 bucket configurations through the AWS SDK for JavaScript v3: a
// lifecycle and a CORS configuration written, read back exactly and removed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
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

const server = process.env.VELK_SERVER;
let proc;
let dir;
let client;
let endpoint;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitHealthy() {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`velk-server exited with ${proc.exitCode}`);
    try {
      const r = await fetch(`${endpoint}/velk-api/health`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error("velk-server did not answer in time");
}

before(async () => {
  assert.ok(server, "VELK_SERVER must name the velk-server binary");
  const port = await freePort();
  dir = mkdtempSync(join(tmpdir(), "velk-js-s3-config-"));
  proc = spawn(server, ["--host", "127.0.0.1", "--port", String(port), "--ephemeral"], { cwd: dir, stdio: "ignore" });
  endpoint = `http://127.0.0.1:${port}`;
  await waitHealthy();
  client = new S3Client({
    endpoint,
    region: "us-east-1",
    forcePathStyle: true,
    credentials: { accessKeyId: "test", secretAccessKey: "test" },
    maxAttempts: 1,
  });
  await client.send(new CreateBucketCommand({ Bucket: "js-config" }));
});

after(async () => {
  client?.destroy();
  if (proc && proc.exitCode === null) {
    const exited = new Promise((r) => proc.once("exit", r));
    proc.kill("SIGINT");
    await exited;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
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
