// CloudWatch Logs through the AWS SDK for JavaScript v3 against a real
// velk-server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  CloudWatchLogsClient,
  CreateLogGroupCommand,
  DescribeLogGroupsCommand,
  FilterLogEventsCommand,
  ListTagsForResourceCommand,
  PutLogEventsCommand,
  ResourceAlreadyExistsException,
  ResourceNotFoundException,
  TagResourceCommand,
  paginateDescribeLogGroups,
} from "@aws-sdk/client-cloudwatch-logs";
import { startServer } from "./harness.mjs";

let velk;
let client;

before(async () => {
  velk = await startServer("velk-js-logs-");
  client = new CloudWatchLogsClient(velk.clientConfig);
});

after(async () => {
  client?.destroy();
  await velk?.stop();
});

test("log groups, tags and paging", async () => {
  for (let i = 0; i < 12; i++) {
    await client.send(new CreateLogGroupCommand({ logGroupName: `/js/g${String(i).padStart(2, "0")}` }));
  }
  await assert.rejects(client.send(new CreateLogGroupCommand({ logGroupName: "/js/g00" })), (e) => {
    assert.ok(e instanceof ResourceAlreadyExistsException);
    assert.equal(e.message, "Log group /js/g00 already exists");
    return true;
  });
  const names = [];
  for await (const page of paginateDescribeLogGroups({ client, pageSize: 5 }, { logGroupNamePrefix: "/js/" })) {
    for (const g of page.logGroups ?? []) names.push(g.logGroupName);
  }
  assert.deepEqual(names, Array.from({ length: 12 }, (_, i) => `/js/g${String(i).padStart(2, "0")}`));
  const arn = "arn:aws:logs:us-east-1:123456789012:log-group:/js/g03:*";
  await client.send(new TagResourceCommand({ resourceArn: arn, tags: { b: "2", a: "1" } }));
  const tags = await client.send(new ListTagsForResourceCommand({ resourceArn: arn }));
  assert.deepEqual(tags.tags, { a: "1", b: "2" });
  const one = await client.send(new DescribeLogGroupsCommand({ logGroupNamePrefix: "/js/g03" }));
  assert.equal(one.logGroups[0].logGroupClass, "STANDARD");
  assert.equal(one.logGroups[0].storedBytes, 0);
});

test("event search and an operation velk does not implement", async () => {
  await assert.rejects(client.send(new FilterLogEventsCommand({ logGroupName: "/js/none" })), (e) => {
    assert.ok(e instanceof ResourceNotFoundException);
    return true;
  });
  await client.send(new CreateLogGroupCommand({ logGroupName: "/js/events" }));
  const out = await client.send(new FilterLogEventsCommand({ logGroupName: "/js/events", filterPattern: "x" }));
  assert.deepEqual(out.events ?? [], []);
  await assert.rejects(
    client.send(
      new PutLogEventsCommand({
        logGroupName: "/js/events",
        logStreamName: "s",
        logEvents: [{ timestamp: Date.now(), message: "m" }],
      }),
    ),
    (e) => {
      assert.equal(e.name, "NotImplemented");
      assert.equal(e.$metadata.httpStatusCode, 501);
      assert.equal(e.message, "velk does not implement logs:PutLogEvents yet");
      return true;
    },
  );
});
