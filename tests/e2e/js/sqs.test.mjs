// SQS through the AWS SDK for JavaScript v3 against a real velk-server.
// The SDK verifies MD5OfBody and MD5OfMessageAttributes on send and receive,
// so a wrong digest fails these tests.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  SQSClient,
  CreateQueueCommand,
  SendMessageCommand,
  ReceiveMessageCommand,
  DeleteMessageCommand,
  SendMessageBatchCommand,
  GetQueueAttributesCommand,
  QueueDoesNotExist,
  GetQueueUrlCommand,
} from "@aws-sdk/client-sqs";

const server = process.env.VELK_SERVER;
let proc;
let dir;
let client;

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

async function waitHealthy(endpoint) {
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
  dir = mkdtempSync(join(tmpdir(), "velk-js-"));
  proc = spawn(server, ["--host", "127.0.0.1", "--port", String(port), "--ephemeral"], {
    cwd: dir,
    stdio: "ignore",
  });
  const endpoint = `http://127.0.0.1:${port}`;
  await waitHealthy(endpoint);
  client = new SQSClient({
    endpoint,
    region: "us-east-1",
    credentials: { accessKeyId: "test", secretAccessKey: "test" },
    maxAttempts: 1,
  });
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

test("send and receive round-trip attributes with verified digests", async () => {
  const { QueueUrl } = await client.send(new CreateQueueCommand({ QueueName: "js-q" }));
  assert.match(QueueUrl, /\/123456789012\/js-q$/);
  const attrs = {
    color: { DataType: "String", StringValue: "blue" },
    count: { DataType: "Number", StringValue: "3" },
    blob: { DataType: "Binary", BinaryValue: new Uint8Array([0, 1, 2, 255]) },
  };
  const sent = await client.send(
    new SendMessageCommand({ QueueUrl, MessageBody: "héllo wörld", MessageAttributes: attrs }),
  );
  assert.ok(sent.MessageId);
  assert.equal(sent.MD5OfMessageBody.length, 32);

  const got = await client.send(
    new ReceiveMessageCommand({
      QueueUrl,
      MessageAttributeNames: ["All"],
      MessageSystemAttributeNames: ["All"],
      WaitTimeSeconds: 1,
    }),
  );
  assert.equal(got.Messages.length, 1);
  const m = got.Messages[0];
  assert.equal(m.Body, "héllo wörld");
  assert.equal(m.MessageAttributes.color.StringValue, "blue");
  assert.deepEqual([...m.MessageAttributes.blob.BinaryValue], [0, 1, 2, 255]);
  assert.equal(m.MD5OfMessageAttributes, sent.MD5OfMessageAttributes);
  assert.equal(m.Attributes.ApproximateReceiveCount, "1");

  // A filtered receive carries the digest of what it returns.
  await client.send(new SendMessageCommand({ QueueUrl, MessageBody: "two", MessageAttributes: attrs }));
  const filtered = await client.send(
    new ReceiveMessageCommand({ QueueUrl, MessageAttributeNames: ["color"] }),
  );
  assert.deepEqual(Object.keys(filtered.Messages[0].MessageAttributes), ["color"]);

  await client.send(new DeleteMessageCommand({ QueueUrl, ReceiptHandle: m.ReceiptHandle }));
  await client.send(
    new DeleteMessageCommand({ QueueUrl, ReceiptHandle: filtered.Messages[0].ReceiptHandle }),
  );
  const attributes = await client.send(
    new GetQueueAttributesCommand({ QueueUrl, AttributeNames: ["ApproximateNumberOfMessages"] }),
  );
  assert.equal(attributes.Attributes.ApproximateNumberOfMessages, "0");
});

test("batches report successes and failures per entry", async () => {
  const { QueueUrl } = await client.send(new CreateQueueCommand({ QueueName: "js-batch" }));
  const r = await client.send(
    new SendMessageBatchCommand({
      QueueUrl,
      Entries: [
        { Id: "ok", MessageBody: "a" },
        { Id: "bad", MessageBody: "b", DelaySeconds: 1000 },
      ],
    }),
  );
  assert.deepEqual(r.Successful.map((e) => e.Id), ["ok"]);
  assert.equal(r.Failed[0].Id, "bad");
  assert.equal(r.Failed[0].SenderFault, true);
});

test("a missing queue is the SDK's QueueDoesNotExist", async () => {
  await assert.rejects(
    client.send(new GetQueueUrlCommand({ QueueName: "nope" })),
    (e) => e instanceof QueueDoesNotExist || e.name === "QueueDoesNotExist",
  );
});
