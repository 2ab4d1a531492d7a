// Large uploads side by side on one HTTP/2 session of the SDK's
// NodeHttp2Handler, with the SDK's own Expect: 100-continue: parallel
// PutObjects, and a multipart Upload (lib-storage) whose parts go up at
// once; each object reads back as sent. The bodies are views of one buffer,
// so that the test holds little memory of its own. Beside a server whose
// body memory is smaller than the bodies sent at once, DynamoDB items that
// wait for memory while the session holds them are all answered.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { CreateBucketCommand, GetObjectCommand, PutObjectCommand, S3Client } from "@aws-sdk/client-s3";
import { CreateTableCommand, DynamoDBClient, GetItemCommand, PutItemCommand } from "@aws-sdk/client-dynamodb";
import { Upload } from "@aws-sdk/lib-storage";
import { NodeHttp2Handler } from "@smithy/node-http-handler";
import { startServer } from "./harness.mjs";

const MiB = 1024 * 1024;
let velk;
let small;
let s3;
let source;

// `size` bytes of the shared source from `offset`: distinct per object.
function bodyOf(offset, size) {
  return source.subarray(offset, offset + size);
}

function digest(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

async function readBack(key) {
  const got = await s3.send(new GetObjectCommand({ Bucket: "h2-uploads", Key: key }));
  const hash = createHash("sha256");
  let length = 0;
  for await (const chunk of got.Body) {
    hash.update(chunk);
    length += chunk.length;
  }
  return { length, digest: hash.digest("hex") };
}

before(async () => {
  velk = await startServer("velk-js-h2-uploads-");
  s3 = new S3Client({
    ...velk.clientConfig,
    forcePathStyle: true,
    requestHandler: new NodeHttp2Handler({ requestTimeout: 300000, sessionTimeout: 300000 }),
  });
  await s3.send(new CreateBucketCommand({ Bucket: "h2-uploads" }));
  source = Buffer.alloc(58 * MiB);
  for (let i = 0; i < source.length; i += 4) source.writeUInt32LE((i * 2654435761) >>> 0, i);
});

after(async () => {
  s3?.destroy();
  await velk?.stop();
  await small?.stop();
});

test("eight 50 MiB PutObjects side by side on one session", async () => {
  const size = 50 * MiB;
  const keys = Array.from({ length: 8 }, (_, i) => `put-${i}`);
  await Promise.all(
    keys.map((Key, i) =>
      s3.send(new PutObjectCommand({ Bucket: "h2-uploads", Key, Body: bodyOf(i * MiB, size) })),
    ),
  );
  for (const [i, key] of keys.entries()) {
    const got = await readBack(key);
    assert.equal(got.length, size, key);
    assert.equal(got.digest, digest(bodyOf(i * MiB, size)), key);
  }
});

test("a 30 MiB multipart Upload", async () => {
  const body = bodyOf(3 * MiB, 30 * MiB);
  const upload = new Upload({
    client: s3,
    params: { Bucket: "h2-uploads", Key: "multipart", Body: body },
    partSize: 5 * MiB,
    queueSize: 4,
  });
  await upload.done();
  const got = await readBack("multipart");
  assert.equal(got.length, body.length);
  assert.equal(got.digest, digest(body));
});

test("ten 3 MiB DynamoDB items side by side past a 16 MiB body memory", async () => {
  small = await startServer("velk-js-h2-small-", ["--http-body-memory", "16"]);
  const ddb = new DynamoDBClient({
    ...small.clientConfig,
    maxAttempts: 1,
    requestHandler: new NodeHttp2Handler({ requestTimeout: 120000 }),
  });
  try {
    await ddb.send(
      new CreateTableCommand({
        TableName: "h2-items",
        AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
        KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }],
        BillingMode: "PAY_PER_REQUEST",
      }),
    );
    // Bodies of 3 MiB: five fit the budget, five wait while the session
    // holds their bytes. Past DynamoDB's 400 KB item size, each is refused
    // by the service: what counts is that each is answered, none reset.
    const big = "x".repeat(3 * MiB);
    const results = await Promise.allSettled(
      Array.from({ length: 10 }, (_, i) =>
        ddb.send(new PutItemCommand({ TableName: "h2-items", Item: { pk: { S: `k${i}` }, v: { S: big } } })),
      ),
    );
    for (const r of results) {
      assert.equal(r.status, "rejected");
      assert.equal(r.reason.name, "ValidationException", String(r.reason));
    }
    const item = "y".repeat(300 * 1000);
    await ddb.send(new PutItemCommand({ TableName: "h2-items", Item: { pk: { S: "kept" }, v: { S: item } } }));
    const got = await ddb.send(new GetItemCommand({ TableName: "h2-items", Key: { pk: { S: "kept" } } }));
    assert.equal(got.Item.v.S, item);
  } finally {
    ddb.destroy();
  }
});
