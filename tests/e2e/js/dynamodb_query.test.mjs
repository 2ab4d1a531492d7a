// DynamoDB Query paging and transactions through @aws-sdk/lib-dynamodb v3
// against a real velk-server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { DynamoDBClient, CreateTableCommand, TransactionCanceledException } from "@aws-sdk/client-dynamodb";
import {
  DynamoDBDocumentClient,
  PutCommand,
  GetCommand,
  TransactWriteCommand,
  paginateQuery,
} from "@aws-sdk/lib-dynamodb";

const server = process.env.VELK_SERVER;
let proc;
let dir;
let base;
let doc;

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
  base = new DynamoDBClient({
    endpoint,
    region: "us-east-1",
    credentials: { accessKeyId: "test", secretAccessKey: "test" },
    maxAttempts: 1,
  });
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
  if (proc && proc.exitCode === null) {
    const exited = new Promise((r) => proc.once("exit", r));
    proc.kill("SIGINT");
    await exited;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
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
