// DynamoDB Query paging and transactions through @aws-sdk/lib-dynamodb v3
// against a real velk-server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { DynamoDBClient, CreateTableCommand, TransactionCanceledException } from "@aws-sdk/client-dynamodb";
import {
  DynamoDBDocumentClient,
  PutCommand,
  GetCommand,
  TransactWriteCommand,
  paginateQuery,
} from "@aws-sdk/lib-dynamodb";
import { startServer } from "./harness.mjs";

let velk;
let base;
let doc;

before(async () => {
  velk = await startServer();
  base = new DynamoDBClient(velk.clientConfig);
  doc = DynamoDBDocumentClient.from(base);
  await base.send(
    new CreateTableCommand({
      TableName: "orders",
      BillingMode: "PAY_PER_REQUEST",
      KeySchema: [
        { AttributeName: "customer", KeyType: "HASH" },
        { AttributeName: "n", KeyType: "RANGE" },
      ],
      AttributeDefinitions: [
        { AttributeName: "customer", AttributeType: "S" },
        { AttributeName: "n", AttributeType: "N" },
      ],
    }),
  );
});

after(async () => {
  base?.destroy();
  await velk?.stop();
});

test("a paginated query visits every item of a partition once, in order", async () => {
  for (let n = 0; n < 23; n++) {
    await doc.send(new PutCommand({ TableName: "orders", Item: { customer: "c1", n, total: n * 2 } }));
  }
  await doc.send(new PutCommand({ TableName: "orders", Item: { customer: "c2", n: 1 } }));
  const seen = [];
  let pages = 0;
  for await (const page of paginateQuery(
    { client: doc, pageSize: 5 },
    {
      TableName: "orders",
      KeyConditionExpression: "customer = :c AND n >= :from",
      ExpressionAttributeValues: { ":c": "c1", ":from": 3 },
    },
  )) {
    pages++;
    for (const item of page.Items) seen.push(item.n);
  }
  assert.deepEqual(seen, Array.from({ length: 20 }, (_, i) => i + 3));
  assert.equal(pages, 4);
});

test("a transaction writes all or nothing and reports each entry's reason", async () => {
  await doc.send(
    new TransactWriteCommand({
      TransactItems: [
        { Put: { TableName: "orders", Item: { customer: "t", n: 1, state: "new" } } },
        { Put: { TableName: "orders", Item: { customer: "t", n: 2, state: "new" } } },
      ],
    }),
  );
  await assert.rejects(
    doc.send(
      new TransactWriteCommand({
        TransactItems: [
          { Update: { TableName: "orders", Key: { customer: "t", n: 1 }, UpdateExpression: "SET #s = :paid",
                      ExpressionAttributeNames: { "#s": "state" }, ExpressionAttributeValues: { ":paid": "paid" } } },
          { ConditionCheck: { TableName: "orders", Key: { customer: "t", n: 2 }, ConditionExpression: "#s = :paid",
                              ExpressionAttributeNames: { "#s": "state" }, ExpressionAttributeValues: { ":paid": "paid" } } },
        ],
      }),
    ),
    (err) => {
      assert.ok(err instanceof TransactionCanceledException);
      assert.deepEqual(err.CancellationReasons.map((r) => r.Code), ["None", "ConditionalCheckFailed"]);
      return true;
    },
  );
  const first = await doc.send(new GetCommand({ TableName: "orders", Key: { customer: "t", n: 1 } }));
  assert.equal(first.Item.state, "new");
});
