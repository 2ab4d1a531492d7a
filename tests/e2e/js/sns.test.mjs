// SNS through the AWS SDK for JavaScript v3 against a real velk-server: a
// publish with message attributes, delivered raw into an SQS queue.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  SNSClient,
  CreateTopicCommand,
  SubscribeCommand,
  PublishCommand,
  GetTopicAttributesCommand,
  NotFoundException,
} from "@aws-sdk/client-sns";
import { SQSClient, CreateQueueCommand, ReceiveMessageCommand } from "@aws-sdk/client-sqs";
import { startServer } from "./harness.mjs";

let velk;
let sns;
let sqs;

before(async () => {
  velk = await startServer();
  sns = new SNSClient(velk.clientConfig);
  sqs = new SQSClient(velk.clientConfig);
});

after(async () => {
  sns?.destroy();
  sqs?.destroy();
  await velk?.stop();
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
