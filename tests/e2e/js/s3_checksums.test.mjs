// S3 checksums through the AWS SDK for JavaScript v3 and its own checksum
// options: ChecksumAlgorithm on writes (CRC32C and CRC64NVME, which the
// client computes itself), ChecksumMode on reads (the client verifies the
// body against the checksum answered), and full-object CRC64NVME checksums
// of a multipart upload (by hand and through lib-storage); wrong values are
// refused with BadDigest.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import {
  S3Client,
  CreateBucketCommand,
  PutObjectCommand,
  GetObjectCommand,
  HeadObjectCommand,
  CreateMultipartUploadCommand,
  UploadPartCommand,
  CompleteMultipartUploadCommand,
} from "@aws-sdk/client-s3";
import { Upload } from "@aws-sdk/lib-storage";
import { Crc32c, Crc64Nvme } from "@aws-sdk/checksums/crc";
import { startServer } from "./harness.mjs";

let velk;
let client;
const bucket = "js-checksums";

before(async () => {
  velk = await startServer("velk-js-s3-checksums-");
  client = new S3Client({ ...velk.clientConfig, forcePathStyle: true });
  await client.send(new CreateBucketCommand({ Bucket: bucket }));
});

after(async () => {
  client?.destroy();
  await velk?.stop();
});

async function checksumOf(Algorithm, data) {
  const hash = new Algorithm();
  hash.update(data);
  return Buffer.from(await hash.digest()).toString("base64");
}

async function badDigest(promise, name) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.name, "BadDigest");
    assert.equal(e.message, `The ${name} you specified did not match the calculated checksum.`);
    assert.equal(e.$metadata.httpStatusCode, 400);
    return true;
  });
}

test("PutObject with the client's CRC32C and CRC64NVME, read back verified", async () => {
  const body = randomBytes(100000);
  for (const [algorithm, member, Hash] of [["CRC32C", "ChecksumCRC32C", Crc32c],
                                            ["CRC64NVME", "ChecksumCRC64NVME", Crc64Nvme]]) {
    const expected = await checksumOf(Hash, body);
    const key = `object-${algorithm}`;
    const put = await client.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: body,
                                                         ChecksumAlgorithm: algorithm }));
    assert.equal(put[member], expected, algorithm);
    assert.equal(put.ChecksumType, "FULL_OBJECT");
    const head = await client.send(new HeadObjectCommand({ Bucket: bucket, Key: key, ChecksumMode: "ENABLED" }));
    assert.equal(head[member], expected);
    assert.equal(head.ChecksumType, "FULL_OBJECT");
    const got = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key, ChecksumMode: "ENABLED" }));
    assert.deepEqual(Buffer.from(await got.Body.transformToByteArray()), body);
    assert.equal(got[member], expected);
  }
});

test("a wrong CRC64NVME or CRC32C is refused and nothing is stored", async () => {
  const body = Buffer.from("what arrived");
  const other = Buffer.from("what was meant");
  await badDigest(client.send(new PutObjectCommand({ Bucket: bucket, Key: "wrong", Body: body,
                                                     ChecksumCRC64NVME: await checksumOf(Crc64Nvme, other) })),
                  "CRC64NVME");
  await badDigest(client.send(new PutObjectCommand({ Bucket: bucket, Key: "wrong", Body: body,
                                                     ChecksumCRC32C: await checksumOf(Crc32c, other) })),
                  "CRC32C");
  await assert.rejects(client.send(new HeadObjectCommand({ Bucket: bucket, Key: "wrong" })),
                       (e) => e.$metadata.httpStatusCode === 404);
});

test("multipart upload with a full-object CRC64NVME", async () => {
  const parts = [randomBytes(5 * 1024 * 1024), randomBytes(3000)];
  const whole = Buffer.concat(parts);
  const key = "multipart-crc64nvme";
  const created = await client.send(new CreateMultipartUploadCommand({ Bucket: bucket, Key: key,
                                                                       ChecksumAlgorithm: "CRC64NVME" }));
  assert.equal(created.ChecksumType, "FULL_OBJECT");
  const listed = [];
  for (const [i, data] of parts.entries()) {
    const r = await client.send(new UploadPartCommand({ Bucket: bucket, Key: key, UploadId: created.UploadId,
                                                        PartNumber: i + 1, Body: data,
                                                        ChecksumAlgorithm: "CRC64NVME" }));
    assert.equal(r.ChecksumCRC64NVME, await checksumOf(Crc64Nvme, data));
    listed.push({ PartNumber: i + 1, ETag: r.ETag, ChecksumCRC64NVME: r.ChecksumCRC64NVME });
  }
  const complete = (checksum) =>
    client.send(new CompleteMultipartUploadCommand({ Bucket: bucket, Key: key, UploadId: created.UploadId,
                                                     MultipartUpload: { Parts: listed }, ChecksumType: "FULL_OBJECT",
                                                     ChecksumCRC64NVME: checksum }));
  await badDigest(complete(await checksumOf(Crc64Nvme, parts[0])), "CRC64NVME");
  const expected = await checksumOf(Crc64Nvme, whole);
  const done = await complete(expected);
  assert.equal(done.ChecksumCRC64NVME, expected);
  assert.equal(done.ChecksumType, "FULL_OBJECT");
  // Sent again, as a client does when the answer is lost: the same answer.
  const again = await complete(expected);
  assert.equal(again.ETag, done.ETag);
  assert.equal(again.ChecksumCRC64NVME, expected);
  const got = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key, ChecksumMode: "ENABLED" }));
  assert.equal(got.ChecksumCRC64NVME, expected);
  assert.equal(got.ChecksumType, "FULL_OBJECT");
  assert.deepEqual(Buffer.from(await got.Body.transformToByteArray()), whole);
});

test("lib-storage Upload with its ChecksumAlgorithm, read back verified", async () => {
  const body = randomBytes(11 * 1024 * 1024);
  for (const algorithm of ["CRC64NVME", "CRC32"]) {
    const key = `lib-storage-${algorithm}`;
    await new Upload({ client, params: { Bucket: bucket, Key: key, Body: body, ChecksumAlgorithm: algorithm },
                       partSize: 5 * 1024 * 1024 }).done();
    const got = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key, ChecksumMode: "ENABLED" }));
    assert.deepEqual(Buffer.from(await got.Body.transformToByteArray()), body);
    assert.equal(got.PartsCount, 3);
    if (algorithm === "CRC64NVME") {
      assert.equal(got.ChecksumType, "FULL_OBJECT");
      assert.equal(got.ChecksumCRC64NVME, await checksumOf(Crc64Nvme, body));
    } else {
      assert.equal(got.ChecksumType, "COMPOSITE");
      assert.match(got.ChecksumCRC32, /-3$/);
    }
  }
});
