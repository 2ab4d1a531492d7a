// CloudFormation change sets through the AWS SDK for JavaScript v3: a stack
// created from REVIEW_IN_PROGRESS by one change set, described and listed
// with the SDK's own shapes and waiter.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as sdk from "@aws-sdk/client-cloudformation";
import { SQSClient, GetQueueUrlCommand } from "@aws-sdk/client-sqs";
import { startServer } from "./harness.mjs";

let velk;
let cfn;
let sqs;

before(async () => {
  process.env.VELK_CFN_SPEC = "offline";
  velk = await startServer();
  cfn = new sdk.CloudFormationClient(velk.clientConfig);
  sqs = new SQSClient(velk.clientConfig);
});

after(async () => {
  cfn?.destroy();
  sqs?.destroy();
  await velk?.stop();
});

test("a change set creates a stack", async () => {
  const body = JSON.stringify({
    Resources: { Q: { Type: "AWS::SQS::Queue", Properties: { QueueName: "js-cs-queue" } } },
  });
  const made = await cfn.send(new sdk.CreateChangeSetCommand({
    StackName: "js-cs", ChangeSetName: "first", ChangeSetType: "CREATE", TemplateBody: body,
  }));
  assert.match(made.Id, /^arn:aws:cloudformation:us-east-1:123456789012:changeSet\/first\//);
  await sdk.waitUntilChangeSetCreateComplete({ client: cfn, maxWaitTime: 10, minDelay: 1 },
    { ChangeSetName: made.Id });
  const desc = await cfn.send(new sdk.DescribeChangeSetCommand({ ChangeSetName: "first", StackName: "js-cs" }));
  assert.equal(desc.Status, "CREATE_COMPLETE");
  assert.equal(desc.ExecutionStatus, "AVAILABLE");
  assert.deepEqual(desc.Changes.map((c) => [c.ResourceChange.Action, c.ResourceChange.LogicalResourceId]), [["Add", "Q"]]);
  const stacks = await cfn.send(new sdk.DescribeStacksCommand({ StackName: "js-cs" }));
  assert.equal(stacks.Stacks[0].StackStatus, "REVIEW_IN_PROGRESS");
  await cfn.send(new sdk.ExecuteChangeSetCommand({ ChangeSetName: made.Id }));
  const after = await cfn.send(new sdk.DescribeStacksCommand({ StackName: "js-cs" }));
  assert.equal(after.Stacks[0].StackStatus, "CREATE_COMPLETE");
  const listed = await cfn.send(new sdk.ListChangeSetsCommand({ StackName: "js-cs" }));
  assert.deepEqual(listed.Summaries.map((s) => [s.ChangeSetName, s.ExecutionStatus]), [["first", "EXECUTE_COMPLETE"]]);
  await sqs.send(new GetQueueUrlCommand({ QueueName: "js-cs-queue" }));
});
