// EventBridge through the AWS SDK for JavaScript v3 against a real
// velk-server: PutRule, PutTargets and PutEvents delivering into SQS.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  EventBridgeClient,
  PutRuleCommand,
  PutTargetsCommand,
  PutEventsCommand,
  DescribeRuleCommand,
  ResourceNotFoundException,
} from "@aws-sdk/client-eventbridge";
import { SQSClient, CreateQueueCommand, ReceiveMessageCommand } from "@aws-sdk/client-sqs";
import { startServer } from "./harness.mjs";

let velk;
let events;
let sqs;

before(async () => {
  velk = await startServer();
  events = new EventBridgeClient(velk.clientConfig);
  sqs = new SQSClient(velk.clientConfig);
});

after(async () => {
  events?.destroy();
  sqs?.destroy();
  await velk?.stop();
});

test("an event reaches the queue its rule targets", async () => {
  const { QueueUrl } = await sqs.send(new CreateQueueCommand({ QueueName: "js-events" }));
  const { RuleArn } = await events.send(
    new PutRuleCommand({ Name: "js-rule", EventPattern: JSON.stringify({ source: ["js"] }) }),
  );
  assert.equal(RuleArn, "arn:aws:events:us-east-1:123456789012:rule/js-rule");
  const put = await events.send(
    new PutTargetsCommand({
      Rule: "js-rule",
      Targets: [{ Id: "q", Arn: "arn:aws:sqs:us-east-1:123456789012:js-events", Input: '{"fixed":1}' }],
    }),
  );
  assert.equal(put.FailedEntryCount, 0);
  const out = await events.send(
    new PutEventsCommand({ Entries: [{ Source: "js", DetailType: "d", Detail: '{"x":1}' }] }),
  );
  assert.equal(out.FailedEntryCount, 0);
  assert.match(out.Entries[0].EventId, /^[0-9a-f-]{36}$/);

  let bodies = [];
  const deadline = Date.now() + 15000;
  while (bodies.length === 0 && Date.now() < deadline) {
    const r = await sqs.send(new ReceiveMessageCommand({ QueueUrl, WaitTimeSeconds: 1 }));
    bodies = (r.Messages ?? []).map((m) => m.Body);
  }
  assert.deepEqual(bodies, ['{"fixed":1}']);
});

test("a missing rule is a modelled error", async () => {
  await assert.rejects(events.send(new DescribeRuleCommand({ Name: "js-none" })), ResourceNotFoundException);
});
