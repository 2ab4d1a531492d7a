// CloudFormation through the AWS SDK for JavaScript v3: a stack created,
// described with its resources, events and outputs, and deleted; its queue
// checked and used with the SQS client through the URL the stack gives.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  CloudFormationClient,
  CreateStackCommand,
  DeleteStackCommand,
  DescribeStackEventsCommand,
  DescribeStackResourcesCommand,
  DescribeStacksCommand,
} from "@aws-sdk/client-cloudformation";
import { SQSClient, GetQueueUrlCommand, SendMessageCommand, ListQueuesCommand } from "@aws-sdk/client-sqs";
import { startServer } from "./harness.mjs";

let velk;
let cfn;
let sqs;

before(async () => {
  // The resource specification is not fetched from the network here.
  process.env.VELK_CFN_SPEC = "offline";
  velk = await startServer();
  cfn = new CloudFormationClient(velk.clientConfig);
  sqs = new SQSClient(velk.clientConfig);
});

after(async () => {
  cfn?.destroy();
  sqs?.destroy();
  await velk?.stop();
});

const template = JSON.stringify({
  Resources: {
    Queue: { Type: "AWS::SQS::Queue", Properties: { QueueName: "js-cfn-queue", DelaySeconds: 0 } },
    Topic: { Type: "AWS::SNS::Topic" },
  },
  Outputs: {
    QueueUrl: { Value: { Ref: "Queue" }, Export: { Name: "js-cfn-url" } },
    QueueArn: { Value: { "Fn::GetAtt": ["Queue", "Arn"] } },
  },
});

test("create, describe and delete a stack", async () => {
  const { StackId } = await cfn.send(
    new CreateStackCommand({ StackName: "js-stack", TemplateBody: template, Tags: [{ Key: "team", Value: "js" }] }),
  );
  assert.match(StackId, /^arn:aws:cloudformation:us-east-1:123456789012:stack\/js-stack\//);

  const { Stacks } = await cfn.send(new DescribeStacksCommand({ StackName: "js-stack" }));
  assert.equal(Stacks.length, 1);
  const [stack] = Stacks;
  assert.equal(stack.StackStatus, "CREATE_COMPLETE");
  assert.equal(stack.StackId, StackId);
  assert.ok(stack.CreationTime instanceof Date);
  assert.deepEqual(stack.Tags, [{ Key: "team", Value: "js" }]);
  const outputs = Object.fromEntries(stack.Outputs.map((o) => [o.OutputKey, o]));
  const { QueueUrl } = await sqs.send(new GetQueueUrlCommand({ QueueName: "js-cfn-queue" }));
  assert.equal(outputs.QueueUrl.OutputValue, QueueUrl);
  assert.equal(outputs.QueueUrl.ExportName, "js-cfn-url");
  assert.equal(outputs.QueueArn.OutputValue, "arn:aws:sqs:us-east-1:123456789012:js-cfn-queue");
  // The SDK sends to the queue's own URL: the stack's must reach this server.
  const sent = await sqs.send(new SendMessageCommand({ QueueUrl: outputs.QueueUrl.OutputValue, MessageBody: "hi" }));
  assert.ok(sent.MessageId);

  const { StackResources } = await cfn.send(new DescribeStackResourcesCommand({ StackName: "js-stack" }));
  assert.deepEqual(
    StackResources.map((r) => [r.LogicalResourceId, r.ResourceType, r.ResourceStatus]).sort(),
    [
      ["Queue", "AWS::SQS::Queue", "CREATE_COMPLETE"],
      ["Topic", "AWS::SNS::Topic", "CREATE_COMPLETE"],
    ],
  );
  const { StackEvents } = await cfn.send(new DescribeStackEventsCommand({ StackName: StackId }));
  assert.equal(StackEvents.length, 6);
  assert.equal(StackEvents[0].LogicalResourceId, "js-stack");
  assert.equal(StackEvents[0].ResourceStatus, "CREATE_COMPLETE");
  assert.equal(StackEvents.at(-1).ResourceStatus, "CREATE_IN_PROGRESS");
  assert.ok(StackEvents.every((e) => e.Timestamp instanceof Date && e.StackId === StackId));

  await cfn.send(new DeleteStackCommand({ StackName: "js-stack" }));
  const gone = await cfn.send(new DescribeStacksCommand({ StackName: StackId }));
  assert.equal(gone.Stacks[0].StackStatus, "DELETE_COMPLETE");
  const queues = await sqs.send(new ListQueuesCommand({}));
  assert.deepEqual(queues.QueueUrls ?? [], []);
  await assert.rejects(cfn.send(new DescribeStacksCommand({ StackName: "js-stack" })), (e) => {
    assert.equal(e.name, "ValidationError");
    assert.equal(e.message, "Stack with id js-stack does not exist");
    assert.equal(e.$metadata.httpStatusCode, 400);
    return true;
  });
});

test("a template error is the request's error", async () => {
  await assert.rejects(
    cfn.send(new CreateStackCommand({ StackName: "js-bad", TemplateBody: "{not json" })),
    (e) => e.name === "ValidationError" && e.$metadata.httpStatusCode === 400,
  );
});
