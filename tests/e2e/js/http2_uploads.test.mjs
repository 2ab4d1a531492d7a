// Large uploads side by side on one HTTP/2 session of the SDK's
// NodeHttp2Handler, with the SDK's own Expect: 100-continue: parallel
// PutObjects, and a multipart Upload (lib-storage) whose parts go up at
// once; each object reads back as sent. The bodies are views of one buffer,
// so that the test holds little memory of its own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { CreateBucketCommand, GetObjectCommand, PutObjectCommand, S3Client } from "@aws-sdk/client-s3";
import { Upload } from "@aws-sdk/lib-storage";
import { NodeHttp2Handler } from "@smithy/node-http-handler";
import { startServer } from "./harness.mjs";

const MiB = 1024 * 1024;
let velk;
let s3;
let source;

// `size` bytes of the shared source from `offset`: distinct per object.
function bodyOf(offset, size) {
  return source.subarray(offset, offset + size);
}

function digest(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

async function readBack(key) {
  const got = await s3.send(new GetObjectCommand({ Bucket: "h2-uploads", Key: key }));
  const hash = createHash("sha256");
  let length = 0;
  for await (const chunk of got.Body) {
    hash.update(chunk);
    length += chunk.length;
  }
  return { length, digest: hash.digest("hex") };
}

before(async () => {
  velk = await startServer("velk-js-h2-uploads-");
  s3 = new S3Client({
    ...velk.clientConfig,
    forcePathStyle: true,
    requestHandler: new NodeHttp2Handler({ requestTimeout: 300000, sessionTimeout: 300000 }),
  });
  await s3.send(new CreateBucketCommand({ Bucket: "h2-uploads" }));
  source = Buffer.alloc(58 * MiB);
  for (let i = 0; i < source.length; i += 4) source.writeUInt32LE((i * 2654435761) >>> 0, i);
});

after(async () => {
  s3?.destroy();
  await velk?.stop();
});

test("eight 50 MiB PutObjects side by side on one session", async () => {
  const size = 50 * MiB;
  const keys = Array.from({ length: 8 }, (_, i) => `put-${i}`);
  await Promise.all(
    keys.map((Key, i) =>
      s3.send(new PutObjectCommand({ Bucket: "h2-uploads", Key, Body: bodyOf(i * MiB, size) })),
    ),
  );
  for (const [i, key] of keys.entries()) {
    const got = await readBack(key);
    assert.equal(got.length, size, key);
    assert.equal(got.digest, digest(bodyOf(i * MiB, size)), key);
  }
});

test("a 30 MiB multipart Upload", async () => {
  const body = bodyOf(3 * MiB, 30 * MiB);
  const upload = new Upload({
    client: s3,
    params: { Bucket: "h2-uploads", Key: "multipart", Body: body },
    partSize: 5 * MiB,
    queueSize: 4,
  });
  await upload.done();
  const got = await readBack("multipart");
  assert.equal(got.length, body.length);
  assert.equal(got.digest, digest(body));
});
