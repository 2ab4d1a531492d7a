// SQS through the AWS SDK for JavaScript v3 against a real velk-server.
// The digests the server reports are recomputed here from the message body
// and attributes, so a wrong digest fails these tests.
import { test, before, after } from "node:test";
import { createHash } from "node:crypto";
import assert from "node:assert/strict";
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
import { startServer } from "./harness.mjs";

const md5 = (bytes) => createHash("md5").update(bytes).digest("hex");

// The message-attribute digest: per attribute in name order, the
// length-prefixed name and data type, a transport byte (1 string, 2 binary)
// and the length-prefixed value.
function attributesDigest(attrs) {
  const parts = [];
  const withLength = (buf) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(buf.length);
    parts.push(len, buf);
  };
  for (const name of Object.keys(attrs).sort()) {
    const v = attrs[name];
    withLength(Buffer.from(name, "utf8"));
    withLength(Buffer.from(v.DataType, "utf8"));
    if (v.DataType.startsWith("Binary")) {
      parts.push(Buffer.from([2]));
      withLength(Buffer.from(v.BinaryValue));
    } else {
      parts.push(Buffer.from([1]));
      withLength(Buffer.from(v.StringValue, "utf8"));
    }
  }
  return md5(Buffer.concat(parts));
}
let velk;
let client;

before(async () => {
  velk = await startServer();
  client = new SQSClient(velk.clientConfig);
});

after(async () => {
  client?.destroy();
  await velk?.stop();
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
  assert.equal(sent.MD5OfMessageBody, md5(Buffer.from("héllo wörld", "utf8")));
  assert.equal(sent.MD5OfMessageAttributes, attributesDigest(attrs));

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
  assert.equal(m.MD5OfBody, md5(Buffer.from("héllo wörld", "utf8")));
  assert.equal(m.MD5OfMessageAttributes, attributesDigest(attrs));
  assert.equal(m.Attributes.ApproximateReceiveCount, "1");

  // A filtered receive carries the digest of what it returns.
  await client.send(new SendMessageCommand({ QueueUrl, MessageBody: "two", MessageAttributes: attrs }));
  const filtered = await client.send(
    new ReceiveMessageCommand({ QueueUrl, MessageAttributeNames: ["color"] }),
  );
  assert.deepEqual(Object.keys(filtered.Messages[0].MessageAttributes), ["color"]);
  assert.equal(filtered.Messages[0].MD5OfMessageAttributes, attributesDigest({ color: attrs.color }));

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
    (e) => {
      assert.ok(e instanceof QueueDoesNotExist, `${e.name}: ${e.message}`);
      assert.equal(e.name, "QueueDoesNotExist");
      assert.equal(e.$metadata.httpStatusCode, 400);
      return true;
    },
  );
});
