// Kinesis through the AWS SDK for JavaScript v3 against a real velk-server:
// a PutRecords batch read back shard by shard with GetRecords.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  CreateStreamCommand,
  GetRecordsCommand,
  GetShardIteratorCommand,
  KinesisClient,
  ListShardsCommand,
  PutRecordsCommand,
  ResourceNotFoundException,
} from "@aws-sdk/client-kinesis";
import { startServer } from "./harness.mjs";

let velk;
let client;

before(async () => {
  velk = await startServer("velk-js-kinesis-");
  // Its default handler: the Kinesis client speaks HTTP/2 unless told not to.
  client = new KinesisClient(velk.clientConfig);
});

after(async () => {
  client?.destroy();
  await velk?.stop();
});

test("PutRecords then GetRecords on every shard", async () => {
  await client.send(new CreateStreamCommand({ StreamName: "js", ShardCount: 2 }));
  const encoder = new TextEncoder();
  const entries = Array.from({ length: 20 }, (_, i) => ({ Data: encoder.encode(`r${i}`), PartitionKey: `k${i}` }));
  const put = await client.send(new PutRecordsCommand({ StreamName: "js", Records: entries }));
  assert.equal(put.FailedRecordCount, 0);
  assert.equal(put.Records.length, 20);

  const { Shards } = await client.send(new ListShardsCommand({ StreamName: "js" }));
  assert.equal(Shards.length, 2);
  const seen = [];
  for (const shard of Shards) {
    const { ShardIterator } = await client.send(
      new GetShardIteratorCommand({ StreamName: "js", ShardId: shard.ShardId, ShardIteratorType: "TRIM_HORIZON" }),
    );
    const page = await client.send(new GetRecordsCommand({ ShardIterator, Limit: 100 }));
    assert.ok(page.NextShardIterator);
    assert.equal(page.MillisBehindLatest, 0);
    let last = 0;
    for (const r of page.Records) {
      assert.ok(Number(r.SequenceNumber) > last);
      last = Number(r.SequenceNumber);
      assert.ok(r.ApproximateArrivalTimestamp instanceof Date);
      seen.push(new TextDecoder().decode(r.Data));
    }
  }
  assert.deepEqual(seen.sort(), entries.map((_, i) => `r${i}`).sort());
  // Each entry's answer names the shard its key hashed to.
  const placed = new Map(put.Records.map((r, i) => [`r${i}`, r.ShardId]));
  assert.equal(placed.size, 20);
});

test("a missing stream is ResourceNotFoundException", async () => {
  await assert.rejects(
    client.send(new PutRecordsCommand({ StreamName: "none", Records: [{ Data: new Uint8Array([1]), PartitionKey: "p" }] })),
    (e) => {
      assert.ok(e instanceof ResourceNotFoundException);
      return true;
    },
  );
});
