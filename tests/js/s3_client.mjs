// A tiny command-line front to the AWS SDK for JavaScript v3 for the integration tests.
// Usage: node s3_client.mjs <operation> [args...]; endpoint and keys come from HX_ENDPOINT,
// HX_ACCESS_KEY and HX_SECRET_KEY. Prints one JSON object: {"ok": true, ...} or the error.
import { S3Client, ListBucketsCommand } from "@aws-sdk/client-s3";

const client = new S3Client({
  endpoint: process.env.HX_ENDPOINT,
  region: process.env.HX_REGION || "us-east-1",
  forcePathStyle: true,
  credentials: { accessKeyId: process.env.HX_ACCESS_KEY, secretAccessKey: process.env.HX_SECRET_KEY },
  maxAttempts: 1,
});

const [operation] = process.argv.slice(2);
try {
  let result;
  if (operation === "list-buckets") {
    const out = await client.send(new ListBucketsCommand({}));
    result = { buckets: (out.Buckets || []).map((b) => b.Name), owner: out.Owner && out.Owner.ID };
  } else {
    throw new Error(`unknown operation ${operation}`);
  }
  console.log(JSON.stringify({ ok: true, ...result }));
} catch (err) {
  console.log(JSON.stringify({ ok: false, name: err.name, code: err.Code, message: err.message,
                               status: err.$metadata && err.$metadata.httpStatusCode }));
}
