// The SDK's clients over HTTP/2 (prior knowledge, cleartext) through
// NodeHttp2Handler, which keeps one session per endpoint and sends every
// call on it as a stream: SQS with many long polls open at once on the one
// connection, DynamoDB, and S3 with a 100 MiB body streamed up and read
// back.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { Readable } from "node:stream";
import { CreateQueueCommand, ReceiveMessageCommand, SendMessageCommand, SQSClient } from "@aws-sdk/client-sqs";
import { CreateTableCommand, DynamoDBClient, GetItemCommand, PutItemCommand } from "@aws-sdk/client-dynamodb";
import { CreateBucketCommand, GetObjectCommand, PutObjectCommand, S3Client } from "@aws-sdk/client-s3";
import { NodeHttp2Handler } from "@smithy/node-http-handler";
import { startServer } from "./harness.mjs";

let velk;
const clients = [];

function http2Client(Client, extra = {}) {
  const handler = new NodeHttp2Handler({ requestTimeout: 120000 });
  const client = new Client({ ...velk.clientConfig, ...extra, requestHandler: handler });
  clients.push(client);
  return client;
}

before(async () => {
  velk = await startServer("velk-js-http2-");
});

after(async () => {
  for (const c of clients) c.destroy();
  await velk?.stop();
});

test("SQS: long polls wait side by side on one HTTP/2 connection", async () => {
  const sqs = http2Client(SQSClient);
  const { QueueUrl } = await sqs.send(new CreateQueueCommand({ QueueName: "h2-polls" }));
  const polls = 8;
  const waiting = Array.from({ length: polls }, () =>
    sqs.send(new ReceiveMessageCommand({ QueueUrl, WaitTimeSeconds: 20, MaxNumberOfMessages: 1 })),
  );
  for (let i = 0; i < polls; i++) await sqs.send(new SendMessageCommand({ QueueUrl, MessageBody: `m${i}` }));
  const got = (await Promise.all(waiting)).flatMap((r) => r.Messages ?? []).map((m) => m.Body);
  assert.deepEqual(got.sort(), Array.from({ length: polls }, (_, i) => `m${i}`).sort());
});

test("DynamoDB: a table written and read over HTTP/2", async () => {
  const ddb = http2Client(DynamoDBClient);
  await ddb.send(
    new CreateTableCommand({
      TableName: "h2-table",
      AttributeDefinitions: [{ AttributeName: "pk", AttributeType: "S" }],
      KeySchema: [{ AttributeName: "pk", KeyType: "HASH" }],
      BillingMode: "PAY_PER_REQUEST",
    }),
  );
  await Promise.all(
    Array.from({ length: 20 }, (_, i) =>
      ddb.send(new PutItemCommand({ TableName: "h2-table", Item: { pk: { S: `k${i}` }, n: { N: String(i) } } })),
    ),
  );
  const { Item } = await ddb.send(new GetItemCommand({ TableName: "h2-table", Key: { pk: { S: "k7" } } }));
  assert.equal(Item.n.N, "7");
});

// 100 MiB of bytes that differ from piece to piece, made as they are sent.
function* pieces(total, size) {
  let seed = 12345;
  for (let sent = 0; sent < total; sent += size) {
    const b = Buffer.allocUnsafe(Math.min(size, total - sent));
    for (let i = 0; i < b.length; i += 4) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      b.writeUInt32LE(seed, i);
    }
    yield b;
  }
}

test("S3: a 100 MiB body streamed up over HTTP/2 reads back identical", async () => {
  // With a checksum on a stream body the SDK frames it aws-chunked with
  // "transfer-encoding: chunked", which node's HTTP/2 client refuses to send
  // (the request never leaves the client): the checksum is left to calls
  // that require one.
  const s3 = http2Client(S3Client, { forcePathStyle: true, requestChecksumCalculation: "WHEN_REQUIRED" });
  await s3.send(new CreateBucketCommand({ Bucket: "h2-big" }));
  const total = 100 * 1024 * 1024;
  const sent = createHash("sha256");
  const body = Readable.from(
    (function* () {
      for (const p of pieces(total, 1024 * 1024)) {
        sent.update(p);
        yield p;
      }
    })(),
  );
  await s3.send(new PutObjectCommand({ Bucket: "h2-big", Key: "big", Body: body, ContentLength: total }));
  const got = await s3.send(new GetObjectCommand({ Bucket: "h2-big", Key: "big" }));
  assert.equal(Number(got.ContentLength), total);
  const read = createHash("sha256");
  let length = 0;
  for await (const chunk of got.Body) {
    read.update(chunk);
    length += chunk.length;
  }
  assert.equal(length, total);
  assert.equal(read.digest("hex"), sent.digest("hex"));
});

test("S3: a body with the SDK's default checksum over HTTP/2", async () => {
  const s3 = http2Client(S3Client, { forcePathStyle: true });
  await s3.send(new CreateBucketCommand({ Bucket: "h2-checksum" }));
  const Body = Buffer.from("checked over h2\n");
  await s3.send(new PutObjectCommand({ Bucket: "h2-checksum", Key: "k", Body }));
  const got = await s3.send(new GetObjectCommand({ Bucket: "h2-checksum", Key: "k", ChecksumMode: "ENABLED" }));
  assert.equal(await got.Body.transformToString(), "checked over h2\n");
});
