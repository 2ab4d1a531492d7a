// SNS through the AWS SDK for JavaScript v3 against a real velk-server: a
// publish with message attributes, delivered raw into an SQS queue.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  SNSClient,
  CreateTopicCommand,
  SubscribeCommand,
  PublishCommand,
  GetTopicAttributesCommand,
  NotFoundException,
} from "@aws-sdk/client-sns";
import { SQSClient, CreateQueueCommand, ReceiveMessageCommand } from "@aws-sdk/client-sqs";

const server = process.env.VELK_SERVER;
let proc;
let dir;
let sns;
let sqs;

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
  proc = spawn(server, ["--host", "127.0.0.1", "--port", String(port), "--ephemeral"], { cwd: dir, stdio: "ignore" });
  const endpoint = `http://127.0.0.1:${port}`;
  await waitHealthy(endpoint);
  const config = {
    endpoint,
    region: "us-east-1",
    credentials: { accessKeyId: "test", secretAccessKey: "test" },
    maxAttempts: 1,
  };
  sns = new SNSClient(config);
  sqs = new SQSClient(config);
});

after(async () => {
  sns?.destroy();
  sqs?.destroy();
  if (proc && proc.exitCode === null) {
    const exited = new Promise((r) => proc.once("exit", r));
    proc.kill("SIGINT");
    await exited;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("publish with attributes reaches a raw SQS subscriber", async () => {
  const { TopicArn } = await sns.send(new CreateTopicCommand({ Name: "js-topic" }));
  assert.equal(TopicArn, "arn:aws:sns:us-east-1:123456789012:js-topic");
  const { QueueUrl } = await sqs.send(new CreateQueueCommand({ QueueName: "js-target" }));
  const { SubscriptionArn } = await sns.send(
    new SubscribeCommand({
      TopicArn,
      Protocol: "sqs",
      Endpoint: "arn:aws:sqs:us-east-1:123456789012:js-target",
      Attributes: { RawMessageDelivery: "true" },
    }),
  );
  assert.ok(SubscriptionArn.startsWith(`${TopicArn}:`));

  const published = await sns.send(
    new PublishCommand({
      TopicArn,
      Message: "héllo",
      MessageAttributes: {
        color: { DataType: "String", StringValue: "blue" },
        count: { DataType: "Number", StringValue: "3" },
        blob: { DataType: "Binary", BinaryValue: new Uint8Array([0, 1, 255]) },
      },
    }),
  );
  assert.match(published.MessageId, /^[0-9a-f-]{36}$/);

  const got = await sqs.send(
    new ReceiveMessageCommand({ QueueUrl, MessageAttributeNames: ["All"], WaitTimeSeconds: 1 }),
  );
  assert.equal(got.Messages.length, 1);
  const m = got.Messages[0];
  assert.equal(m.Body, "héllo");
  assert.equal(m.MessageAttributes.color.StringValue, "blue");
  assert.equal(m.MessageAttributes.count.DataType, "Number");
  assert.deepEqual([...m.MessageAttributes.blob.BinaryValue], [0, 1, 255]);

  const { Attributes } = await sns.send(new GetTopicAttributesCommand({ TopicArn }));
  assert.equal(Attributes.SubscriptionsConfirmed, "1");
});

test("a missing topic is NotFound", async () => {
  await assert.rejects(
    sns.send(new PublishCommand({ TopicArn: "arn:aws:sns:us-east-1:123456789012:nope", Message: "m" })),
    (err) => {
      assert.ok(err instanceof NotFoundException);
      assert.equal(err.message, "Topic does not exist");
      assert.equal(err.$metadata.httpStatusCode, 404);
      return true;
    },
  );
});
