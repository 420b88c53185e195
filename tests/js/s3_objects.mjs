// Object round trips through the AWS SDK for JavaScript v3, for the integration tests.
// Usage: node s3_objects.mjs <bucket> <file> <key>...
// Endpoint and keys come from HX_ENDPOINT, HX_ACCESS_KEY and HX_SECRET_KEY. Each key is written
// twice with the SDK's default checksum behaviour: once from a string, once streamed from <file>
// (an aws-chunked body with a checksum trailer). Prints one JSON object with what was seen.
import { createReadStream, readFileSync } from "node:fs";
import {
  S3Client, PutObjectCommand, GetObjectCommand, ListObjectsV2Command, DeleteObjectCommand,
} from "@aws-sdk/client-s3";

const client = new S3Client({
  endpoint: process.env.HX_ENDPOINT,
  region: "us-east-1",
  forcePathStyle: true,
  credentials: { accessKeyId: process.env.HX_ACCESS_KEY, secretAccessKey: process.env.HX_SECRET_KEY },
  maxAttempts: 1,
});

// Every request header the SDK sends for PutObject, to show which framing was used.
const putHeaders = [];
client.middlewareStack.add((next) => async (args) => {
  if (args.request && args.request.headers && args.input && args.input.Body !== undefined)
    putHeaders.push({ ...args.request.headers });
  return next(args);
}, { step: "finalizeRequest", name: "recordPutHeaders", priority: "low" });

const [bucket, file, ...keys] = process.argv.slice(2);
const fileBytes = readFileSync(file);
try {
  const results = [];
  for (const key of keys) {
    const text = `text of ${key}`;
    const put = await client.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: text }));
    const got = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
    const gotText = await got.Body.transformToString();
    const streamed = await client.send(new PutObjectCommand({
      Bucket: bucket, Key: key + ".stream", Body: createReadStream(file), ContentLength: fileBytes.length,
    }));
    const back = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key + ".stream" }));
    const backBytes = Buffer.from(await back.Body.transformToByteArray());
    results.push({
      key, putETag: put.ETag, getETag: got.ETag, textEqual: gotText === text,
      streamedETag: streamed.ETag, streamedEqual: backBytes.equals(fileBytes),
    });
  }
  const listed = await client.send(new ListObjectsV2Command({ Bucket: bucket }));
  const listedKeys = (listed.Contents || []).map((o) => o.Key);
  for (const key of keys) {
    await client.send(new DeleteObjectCommand({ Bucket: bucket, Key: key }));
    await client.send(new DeleteObjectCommand({ Bucket: bucket, Key: key + ".stream" }));
  }
  const after = await client.send(new ListObjectsV2Command({ Bucket: bucket }));
  const encodings = putHeaders.map((h) => ({
    contentEncoding: h["content-encoding"] || null,
    contentSha256: h["x-amz-content-sha256"] || null,
    trailer: h["x-amz-trailer"] || null,
  }));
  console.log(JSON.stringify({
    ok: true, results, listedKeys, remaining: (after.Contents || []).map((o) => o.Key), encodings,
  }));
} catch (err) {
  console.log(JSON.stringify({ ok: false, name: err.name, message: err.message,
                               status: err.$metadata && err.$metadata.httpStatusCode }));
}
