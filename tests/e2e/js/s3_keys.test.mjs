// S3 keys that XML 1.0 cannot hold, through the AWS SDK for JavaScript v3,
// which lists without EncodingType: the object listings write such a
// character as AWS does, a hexadecimal character reference, and the SDK
// reads it back as the key, so that each listed key names its object. The
// other answers (multipart answers, the upload listing) write U+FFFD, as
// boto3's strict reader needs; the upload id and the listings name the
// upload and its object exactly.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  S3Client,
  CreateBucketCommand,
  PutObjectCommand,
  GetObjectCommand,
  ListObjectsCommand,
  ListObjectsV2Command,
  ListObjectVersionsCommand,
  CreateMultipartUploadCommand,
  ListMultipartUploadsCommand,
  ListPartsCommand,
  UploadPartCommand,
  CompleteMultipartUploadCommand,
  AbortMultipartUploadCommand,
  NoSuchKey,
} from "@aws-sdk/client-s3";
import { startServer } from "./harness.mjs";

let velk;
let client;

// Control characters (tab, line feed and carriage return among them, which
// XML holds), U+FFFE and U+FFFF, and their readable neighbours.
const KEYS = [
  "bell\u0007.txt",
  "esc\u001b[0m.txt",
  "soh\u0001key",
  "nul\u0000key",
  "us\u001fkey",
  "tab\tkey",
  "cr\rkey",
  "lf\nkey",
  "nonchar\ufffekey",
  "nonchar\uffffkey",
  "dir\u0002/inner\u0003",
  "plain & <key>",
  "replacement\ufffdkey",
];

before(async () => {
  velk = await startServer("velk-js-s3-keys-");
  client = new S3Client({ ...velk.clientConfig, forcePathStyle: true });
  await client.send(new CreateBucketCommand({ Bucket: "keys" }));
  for (const key of KEYS) {
    await client.send(new PutObjectCommand({ Bucket: "keys", Key: key, Body: `body of ${JSON.stringify(key)}` }));
  }
});

after(async () => {
  client?.destroy();
  await velk?.stop();
});

const sorted = (keys) => [...keys].sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1));

test("ListObjectsV2 without EncodingType lists every key as it is, and each listed key reads", async () => {
  const listed = await client.send(new ListObjectsV2Command({ Bucket: "keys" }));
  assert.equal(listed.EncodingType, undefined);
  const keys = listed.Contents.map((o) => o.Key);
  assert.deepEqual(keys, sorted(KEYS));
  for (const key of keys) {
    const got = await client.send(new GetObjectCommand({ Bucket: "keys", Key: key }));
    assert.equal(await got.Body.transformToString(), `body of ${JSON.stringify(key)}`);
  }
});

test("prefixes, delimiters and markers come back as sent", async () => {
  const v2 = await client.send(new ListObjectsV2Command({ Bucket: "keys", Prefix: "dir\u0002", Delimiter: "\u0003" }));
  assert.equal(v2.Prefix, "dir\u0002");
  assert.equal(v2.Delimiter, "\u0003");
  assert.deepEqual(v2.CommonPrefixes.map((p) => p.Prefix), ["dir\u0002/inner\u0003"]);
  const v1 = await client.send(new ListObjectsCommand({ Bucket: "keys", Marker: "nonchar\ufffekey", MaxKeys: 1 }));
  assert.equal(v1.Marker, "nonchar\ufffekey");
  assert.deepEqual(v1.Contents.map((o) => o.Key), ["nonchar\uffffkey"]);
  const versions = await client.send(new ListObjectVersionsCommand({ Bucket: "keys", KeyMarker: "esc\u001b[0m.txt", MaxKeys: 1 }));
  assert.equal(versions.KeyMarker, "esc\u001b[0m.txt");
  assert.deepEqual(versions.Versions.map((v) => v.Key), ["lf\nkey"]);
  assert.equal(versions.NextKeyMarker, "lf\nkey");
  const after = await client.send(new ListObjectsV2Command({ Bucket: "keys", StartAfter: "soh\u0001key" }));
  assert.equal(after.StartAfter, "soh\u0001key");
  assert.deepEqual(after.Contents.map((o) => o.Key), ["tab\tkey", "us\u001fkey"]);
});

test("a multipart upload of such a key completes, its answers naming the key with U+FFFD", async () => {
  const key = "upload\u0001\ufffe";
  const written = "upload\ufffd\ufffd";
  const created = await client.send(new CreateMultipartUploadCommand({ Bucket: "keys", Key: key }));
  assert.equal(created.Key, written);
  const uploads = await client.send(new ListMultipartUploadsCommand({ Bucket: "keys", Prefix: "upload\u0001" }));
  assert.equal(uploads.Prefix, "upload\ufffd");
  assert.deepEqual(uploads.Uploads.map((u) => [u.Key, u.UploadId]), [[written, created.UploadId]]);
  const encoded = await client.send(
    new ListMultipartUploadsCommand({ Bucket: "keys", Prefix: "upload\u0001", EncodingType: "url" }),
  );
  assert.deepEqual(encoded.Uploads.map((u) => decodeURIComponent(u.Key)), [key]);
  const part = await client.send(
    new UploadPartCommand({ Bucket: "keys", Key: key, UploadId: created.UploadId, PartNumber: 1, Body: "parts" }),
  );
  const parts = await client.send(new ListPartsCommand({ Bucket: "keys", Key: key, UploadId: created.UploadId }));
  assert.equal(parts.Key, written);
  assert.deepEqual(parts.Parts.map((p) => p.ETag), [part.ETag]);
  const done = await client.send(
    new CompleteMultipartUploadCommand({
      Bucket: "keys",
      Key: key,
      UploadId: created.UploadId,
      MultipartUpload: { Parts: [{ PartNumber: 1, ETag: part.ETag }] },
    }),
  );
  assert.equal(done.Key, written);
  const listed = await client.send(new ListObjectsV2Command({ Bucket: "keys", Prefix: "upload" }));
  assert.deepEqual(listed.Contents.map((o) => o.Key), [key]);
  const got = await client.send(new GetObjectCommand({ Bucket: "keys", Key: key }));
  assert.equal(await got.Body.transformToString(), "parts");
  const another = await client.send(new CreateMultipartUploadCommand({ Bucket: "keys", Key: key + "2" }));
  await client.send(new AbortMultipartUploadCommand({ Bucket: "keys", Key: key + "2", UploadId: another.UploadId }));
  await assert.rejects(client.send(new GetObjectCommand({ Bucket: "keys", Key: key + "2" })), NoSuchKey);
});
