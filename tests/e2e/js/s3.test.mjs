// S3 through the AWS SDK for JavaScript v3 against a real velk-server: the
// client's default flexible checksums (aws-chunked bodies with checksum
// trailers), lib-storage's multipart Upload (also one bound by IfNoneMatch),
// listings and presigned URLs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { Readable } from "node:stream";
import {
  S3Client,
  CreateBucketCommand,
  PutObjectCommand,
  GetObjectCommand,
  HeadObjectCommand,
  ListObjectsV2Command,
  DeleteObjectsCommand,
  CopyObjectCommand,
  GetObjectTaggingCommand,
  NoSuchKey,
} from "@aws-sdk/client-s3";
import { Upload } from "@aws-sdk/lib-storage";
import { getSignedUrl } from "@aws-sdk/s3-request-presigner";
import { startServer } from "./harness.mjs";

let velk;
let client;

before(async () => {
  velk = await startServer("velk-js-s3-");
  client = new S3Client({ ...velk.clientConfig, forcePathStyle: true });
  await client.send(new CreateBucketCommand({ Bucket: "js-bucket" }));
});

after(async () => {
  client?.destroy();
  await velk?.stop();
});

test("put and get with metadata, checksums and a streamed body", async () => {
  const put = await client.send(
    new PutObjectCommand({ Bucket: "js-bucket", Key: "hello.txt", Body: "hello world", ContentType: "text/plain",
                           Metadata: { colour: "blue" }, Tagging: "a=1" }),
  );
  assert.equal(put.ETag, '"5eb63bbbe01eeed093cb22bb8f5acdc3"');
  const got = await client.send(new GetObjectCommand({ Bucket: "js-bucket", Key: "hello.txt", ChecksumMode: "ENABLED" }));
  assert.equal(await got.Body.transformToString(), "hello world");
  assert.equal(got.ContentType, "text/plain");
  assert.deepEqual(got.Metadata, { colour: "blue" });
  assert.equal(got.ContentEncoding, undefined);
  const tags = await client.send(new GetObjectTaggingCommand({ Bucket: "js-bucket", Key: "hello.txt" }));
  assert.deepEqual(tags.TagSet, [{ Key: "a", Value: "1" }]);

  // A stream of unknown length goes out aws-chunked with a checksum trailer.
  const stream = Readable.from([Buffer.from("streamed "), Buffer.from("body")]);
  await client.send(new PutObjectCommand({ Bucket: "js-bucket", Key: "stream.txt", Body: stream, ContentLength: 13 }));
  const back = await client.send(new GetObjectCommand({ Bucket: "js-bucket", Key: "stream.txt" }));
  assert.equal(await back.Body.transformToString(), "streamed body");

  await assert.rejects(client.send(new GetObjectCommand({ Bucket: "js-bucket", Key: "absent" })), NoSuchKey);
});

test("lib-storage multipart upload", async () => {
  const data = Buffer.alloc(11 * 1024 * 1024);
  for (let i = 0; i < data.length; i += 4096) data.writeUInt32BE(i, i);
  const upload = new Upload({
    client,
    params: { Bucket: "js-bucket", Key: "big/file.bin", Body: data, ContentType: "application/x-big" },
    partSize: 5 * 1024 * 1024,
    queueSize: 2,
  });
  const done = await upload.done();
  assert.match(done.ETag, /^"[0-9a-f]{32}-3"$/);
  const head = await client.send(new HeadObjectCommand({ Bucket: "js-bucket", Key: "big/file.bin" }));
  assert.equal(head.ContentLength, data.length);
  assert.equal(head.ContentType, "application/x-big");
  const got = await client.send(new GetObjectCommand({ Bucket: "js-bucket", Key: "big/file.bin" }));
  const bytes = Buffer.from(await got.Body.transformToByteArray());
  assert.equal(createHash("md5").update(bytes).digest("hex"), createHash("md5").update(data).digest("hex"));
  const ranged = await client.send(new GetObjectCommand({ Bucket: "js-bucket", Key: "big/file.bin", Range: "bytes=4096-4099" }));
  assert.deepEqual(Buffer.from(await ranged.Body.transformToByteArray()), data.subarray(4096, 4100));
});

test("lib-storage multipart upload with IfNoneMatch keeps what is there", async () => {
  await client.send(new PutObjectCommand({ Bucket: "js-bucket", Key: "guarded", Body: "old" }));
  const data = Buffer.alloc(6 * 1024 * 1024, 7);
  const upload = (Key) =>
    new Upload({ client, params: { Bucket: "js-bucket", Key, Body: data, IfNoneMatch: "*" }, partSize: 5 * 1024 * 1024 });
  await assert.rejects(upload("guarded").done(), (e) => e.name === "PreconditionFailed" && e.$metadata.httpStatusCode === 412);
  const kept = await client.send(new GetObjectCommand({ Bucket: "js-bucket", Key: "guarded" }));
  assert.equal(await kept.Body.transformToString(), "old");
  const done = await upload("unguarded").done();
  assert.match(done.ETag, /^"[0-9a-f]{32}-2"$/);
  const head = await client.send(new HeadObjectCommand({ Bucket: "js-bucket", Key: "unguarded" }));
  assert.equal(head.ContentLength, data.length);
});

test("listing, copying, deleting and presigned URLs", async () => {
  for (const key of ["list/a b", "list/c+d", "list/sub/e"]) {
    await client.send(new PutObjectCommand({ Bucket: "js-bucket", Key: key, Body: key }));
  }
  const listed = await client.send(new ListObjectsV2Command({ Bucket: "js-bucket", Prefix: "list/", Delimiter: "/" }));
  assert.deepEqual(listed.Contents.map((o) => o.Key), ["list/a b", "list/c+d"]);
  assert.deepEqual(listed.CommonPrefixes.map((p) => p.Prefix), ["list/sub/"]);
  const copy = await client.send(new CopyObjectCommand({ Bucket: "js-bucket", Key: "list/copy", CopySource: "js-bucket/list/c%2Bd" }));
  assert.ok(copy.CopyObjectResult.ETag);
  const removed = await client.send(
    new DeleteObjectsCommand({ Bucket: "js-bucket", Delete: { Objects: [{ Key: "list/a b" }, { Key: "list/copy" }] } }),
  );
  assert.equal(removed.Deleted.length, 2);

  const putUrl = await getSignedUrl(client, new PutObjectCommand({ Bucket: "js-bucket", Key: "signed" }), { expiresIn: 60 });
  const put = await fetch(putUrl, { method: "PUT", body: "via url" });
  assert.equal(put.status, 200);
  const getUrl = await getSignedUrl(client, new GetObjectCommand({ Bucket: "js-bucket", Key: "signed" }), { expiresIn: 60 });
  const r = await fetch(getUrl);
  assert.equal(await r.text(), "via url");
});
