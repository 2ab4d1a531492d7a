// DynamoDB tables and items through the AWS SDK for JavaScript v3 (the client and
// the lib-dynamodb document client) against a real velk-server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  DynamoDBClient,
  CreateTableCommand,
  DescribeTableCommand,
  ConditionalCheckFailedException,
  ResourceNotFoundException,
} from "@aws-sdk/client-dynamodb";
import {
  DynamoDBDocumentClient,
  PutCommand,
  GetCommand,
  UpdateCommand,
  DeleteCommand,
} from "@aws-sdk/lib-dynamodb";
import { startServer } from "./harness.mjs";

let velk;
let client;
let doc;

before(async () => {
  velk = await startServer();
  client = new DynamoDBClient(velk.clientConfig);
  doc = DynamoDBDocumentClient.from(client, { marshallOptions: { removeUndefinedValues: true } });
  await client.send(
    new CreateTableCommand({
      TableName: "js-items",
      BillingMode: "PAY_PER_REQUEST",
      KeySchema: [
        { AttributeName: "pk", KeyType: "HASH" },
        { AttributeName: "sk", KeyType: "RANGE" },
      ],
      AttributeDefinitions: [
        { AttributeName: "pk", AttributeType: "S" },
        { AttributeName: "sk", AttributeType: "N" },
      ],
    }),
  );
});

after(async () => {
  client?.destroy();
  await velk?.stop();
});

test("the table is described", async () => {
  const { Table } = await client.send(new DescribeTableCommand({ TableName: "js-items" }));
  assert.equal(Table.TableStatus, "ACTIVE");
  assert.ok(Table.CreationDateTime instanceof Date);
  await assert.rejects(client.send(new DescribeTableCommand({ TableName: "nope" })), ResourceNotFoundException);
});

test("document client round trip of every native type", async () => {
  const item = {
    pk: "doc",
    sk: 1,
    str: "héllo",
    num: 12.5,
    bool: false,
    nul: null,
    bin: new Uint8Array([0, 1, 255]),
    strs: new Set(["a", "b"]),
    nums: new Set([1, 2]),
    list: [1, "two", { three: 3 }],
    map: { nested: { deeper: ["x"] } },
  };
  await doc.send(new PutCommand({ TableName: "js-items", Item: item }));
  const { Item } = await doc.send(new GetCommand({ TableName: "js-items", Key: { pk: "doc", sk: 1 } }));
  assert.equal(Item.str, "héllo");
  assert.equal(Item.num, 12.5);
  assert.equal(Item.bool, false);
  assert.equal(Item.nul, null);
  assert.deepEqual(Array.from(Item.bin), [0, 1, 255]);
  assert.deepEqual([...Item.strs].sort(), ["a", "b"]);
  assert.deepEqual([...Item.nums].sort(), [1, 2]);
  assert.deepEqual(Item.list, [1, "two", { three: 3 }]);
  assert.deepEqual(Item.map, { nested: { deeper: ["x"] } });
});

test("conditional writes, updates and return values", async () => {
  const Key = { pk: "cond", sk: 2 };
  await doc.send(
    new PutCommand({ TableName: "js-items", Item: { ...Key, n: 1 }, ConditionExpression: "attribute_not_exists(pk)" }),
  );
  await assert.rejects(
    doc.send(
      new PutCommand({ TableName: "js-items", Item: { ...Key, n: 9 }, ConditionExpression: "attribute_not_exists(pk)" }),
    ),
    ConditionalCheckFailedException,
  );
  const updated = await doc.send(
    new UpdateCommand({
      TableName: "js-items",
      Key,
      UpdateExpression: "SET n = n + :inc, #t = list_append(if_not_exists(#t, :empty), :more)",
      ExpressionAttributeNames: { "#t": "tags" },
      ConditionExpression: "n = :one",
      ExpressionAttributeValues: { ":inc": 2, ":empty": [], ":more": ["x"], ":one": 1 },
      ReturnValues: "ALL_NEW",
    }),
  );
  assert.deepEqual(updated.Attributes, { pk: "cond", sk: 2, n: 3, tags: ["x"] });
  const old = await doc.send(new DeleteCommand({ TableName: "js-items", Key, ReturnValues: "ALL_OLD" }));
  assert.equal(old.Attributes.n, 3);
  const { Item } = await doc.send(new GetCommand({ TableName: "js-items", Key }));
  assert.equal(Item, undefined);
});

test("validation errors carry DynamoDB's messages", async () => {
  await assert.rejects(
    doc.send(new UpdateCommand({
      TableName: "js-items",
      Key: { pk: "v", sk: 1 },
      UpdateExpression: "SET a = :v REMOVE a",
      ExpressionAttributeValues: { ":v": 1 },
    })),
    (e) => e.name === "ValidationException" && /Two document paths overlap/.test(e.message),
  );
});
