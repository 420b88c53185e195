"""The body of a signed request is the body that was signed: a digest in x-amz-content-sha256 is
compared with the bytes that arrive, and the chunks of a signed stream carry a chain of
signatures. A body that fails either check stores nothing."""
import datetime
import hashlib
import hmac
import os
import re
from urllib.parse import quote

import boto3
import botocore.auth
import pytest
import requests
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.exceptions import ClientError

MISMATCH = ("XAmzContentSHA256Mismatch",
            "The provided 'x-amz-content-sha256' header does not match what was computed.")
BAD_SIGNATURE = ("SignatureDoesNotMatch",
                 "The request signature we calculated does not match the signature you provided. "
                 "Check your key and signing method.")
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


@pytest.fixture(scope="module")
def server(api_server):
    return api_server


@pytest.fixture(scope="module")
def s3(server):
    return boto3.client(
        "s3", endpoint_url=server.api_url, region_name="us-east-1",
        aws_access_key_id=server.access_key, aws_secret_access_key=server.secret_key,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}),
    )


@pytest.fixture(scope="module")
def bucket(s3):
    s3.create_bucket(Bucket="integrity")
    return "integrity"


def error_of(r):
    m = re.search(r"<Code>(.*?)</Code><Message>(.*?)</Message>", r.text)
    assert m, (r.status_code, r.text)
    return m.groups()


def temp_files(server):
    return sorted(p for p in server.root.rglob("*.tmp"))


def read(s3, bucket, key):
    try:
        return s3.get_object(Bucket=bucket, Key=key)["Body"].read()
    except ClientError as e:
        return e.response["Error"]["Code"]


def send_signed_for(server, method, path, signed_body, sent_body, headers=None):
    """Signs the request with botocore for `signed_body` (its digest goes in x-amz-content-sha256,
    as boto3 does over http), then sends `sent_body` in its place: a body changed in transit."""
    request = AWSRequest(method=method, url=server.api_url + path, data=signed_body, headers=dict(headers or {}))
    botocore.auth.S3SigV4Auth(Credentials(server.access_key, server.secret_key), "s3", "us-east-1").add_auth(request)
    prepared = request.prepare()
    sent_headers = dict(prepared.headers)
    assert sent_headers["X-Amz-Content-SHA256"] == hashlib.sha256(signed_body).hexdigest()
    sent_headers["Content-Length"] = str(len(sent_body))
    return requests.request(method, prepared.url, data=sent_body, headers=sent_headers)


def test_boto3_over_http_sends_the_digest_and_its_writes_pass(s3, bucket):
    seen = []
    s3.meta.events.register("before-send.s3.*", lambda request, **_: seen.append(
        request.headers.get("X-Amz-Content-SHA256")))
    try:
        s3.put_object(Bucket=bucket, Key="plain.txt", Body=b"hello")
        upload = s3.create_multipart_upload(Bucket=bucket, Key="parts.bin")
        part = os.urandom(5 * 1024 * 1024)
        etag = s3.upload_part(Bucket=bucket, Key="parts.bin", UploadId=upload["UploadId"], PartNumber=1,
                              Body=part)["ETag"]
        s3.complete_multipart_upload(Bucket=bucket, Key="parts.bin", UploadId=upload["UploadId"],
                                     MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})
    finally:
        s3.meta.events.unregister("before-send.s3.*")
    digests = [h.decode() if isinstance(h, bytes) else h for h in seen]
    assert hashlib.sha256(b"hello").hexdigest() in digests
    assert hashlib.sha256(part).hexdigest() in digests
    assert read(s3, bucket, "plain.txt") == b"hello"
    assert read(s3, bucket, "parts.bin") == part


@pytest.mark.parametrize("size", [11, 3 * 1024 * 1024 + 5])
def test_body_altered_after_signing_is_refused_and_the_old_object_stays(server, s3, bucket, size):
    key = f"altered-{size}.bin"
    s3.put_object(Bucket=bucket, Key=key, Body=b"previous content")
    original = os.urandom(size)
    altered = bytearray(original)
    altered[size // 2] ^= 0x01

    r = send_signed_for(server, "PUT", f"/{bucket}/{key}", original, bytes(altered))
    assert r.status_code == 400
    assert error_of(r) == MISMATCH
    assert read(s3, bucket, key) == b"previous content"

    r = send_signed_for(server, "PUT", f"/{bucket}/new-{key}", original, bytes(altered))
    assert (r.status_code, error_of(r)) == (400, MISMATCH)
    assert read(s3, bucket, "new-" + key) == "NoSuchKey"
    assert temp_files(server) == []

    r = send_signed_for(server, "PUT", f"/{bucket}/{key}", original, original)
    assert r.status_code == 200, r.text
    assert read(s3, bucket, key) == original


def test_altered_part_and_altered_documents_change_nothing(server, s3, bucket):
    upload = s3.create_multipart_upload(Bucket=bucket, Key="upload.bin")["UploadId"]
    r = send_signed_for(server, "PUT", f"/{bucket}/upload.bin?partNumber=1&uploadId={upload}", b"part one",
                        b"part 0ne")
    assert (r.status_code, error_of(r)) == (400, MISMATCH)
    assert s3.list_parts(Bucket=bucket, Key="upload.bin", UploadId=upload).get("Parts", []) == []

    s3.put_object(Bucket=bucket, Key="stays.txt", Body=b"x")
    document = b"<Delete><Object><Key>stays.txt</Key></Object></Delete>"
    r = send_signed_for(server, "POST", f"/{bucket}?delete", document, document.replace(b"stays", b"xtays"))
    assert (r.status_code, error_of(r)) == (400, MISMATCH)
    assert read(s3, bucket, "stays.txt") == b"x"

    tags = b"<Tagging><TagSet><Tag><Key>k</Key><Value>v</Value></Tag></TagSet></Tagging>"
    r = send_signed_for(server, "PUT", f"/{bucket}?tagging", tags, tags.replace(b">v<", b">w<"))
    assert (r.status_code, error_of(r)) == (400, MISMATCH)
    with pytest.raises(ClientError):
        s3.get_bucket_tagging(Bucket=bucket)
    assert temp_files(server) == []


# ---- signed chunk streams (STREAMING-AWS4-HMAC-SHA256-PAYLOAD), signed here as SDKs do


def _hmac(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256)


def streaming_put(server, path, chunks, forge=None):
    """A PUT whose body is sent as signed aws-chunked data; `forge` may change the framed body."""
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date, stamp = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    scope = f"{stamp}/us-east-1/s3/aws4_request"
    host = server.api_url.split("://", 1)[1]
    decoded_length = sum(len(c) for c in chunks)
    headers = {
        "host": host,
        "content-encoding": "aws-chunked",
        "x-amz-content-sha256": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
        "x-amz-date": amz_date,
        "x-amz-decoded-content-length": str(decoded_length),
    }
    names = sorted(headers)
    canonical = "\n".join([
        "PUT", quote(path, safe="/~"), "",
        "".join(f"{n}:{headers[n]}\n" for n in names), ";".join(names), "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"])
    key = _hmac(("AWS4" + server.secret_key).encode(), stamp).digest()
    for part in ("us-east-1", "s3", "aws4_request"):
        key = _hmac(key, part).digest()
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    previous = _hmac(key, to_sign).hexdigest()
    authorization = (f"AWS4-HMAC-SHA256 Credential={server.access_key}/{scope}, "
                     f"SignedHeaders={';'.join(names)}, Signature={previous}")

    body = b""
    for data in list(chunks) + [b""]:
        chunk_to_sign = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", amz_date, scope, previous, EMPTY_SHA256,
                                   hashlib.sha256(data).hexdigest()])
        previous = _hmac(key, chunk_to_sign).hexdigest()
        body += f"{len(data):x};chunk-signature={previous}\r\n".encode() + data + b"\r\n"
    body += b"\r\n"
    if forge:
        body = forge(body)
    sent = {k: v for k, v in headers.items() if k != "host"}
    sent["Authorization"] = authorization
    return requests.put(server.api_url + path, data=body, headers=sent)


def test_signed_chunk_stream_is_stored_decoded(s3, server, bucket):
    chunks = [os.urandom(64 * 1024), os.urandom(64 * 1024), b"last bytes"]
    r = streaming_put(server, f"/{bucket}/stream/ok.bin", chunks)
    assert r.status_code == 200, r.text
    assert read(s3, bucket, "stream/ok.bin") == b"".join(chunks)


@pytest.mark.parametrize("name,forge", [
    ("data byte changed", lambda b: b[:200] + bytes([b[200] ^ 1]) + b[201:]),
    ("four data bytes replaced", lambda b: b.replace(b"AAAA", b"BBBB", 1)),
    ("final chunk removed", lambda b: b[:b.rindex(b"0;chunk-signature=")]),
    ("final chunk signature changed", lambda b: b[:-7] + (b"0" if b[-7:-6] != b"0" else b"1") + b[-6:]),
])
def test_forged_chunk_is_refused_and_nothing_is_stored(s3, server, bucket, name, forge):
    s3.put_object(Bucket=bucket, Key="stream/forged.bin", Body=b"previous content")
    r = streaming_put(server, f"/{bucket}/stream/forged.bin", [b"A" * 5000, b"tail"], forge)
    assert (r.status_code, error_of(r)) == (403, BAD_SIGNATURE), name
    assert read(s3, bucket, "stream/forged.bin") == b"previous content"
    r = streaming_put(server, f"/{bucket}/stream/new.bin", [b"A" * 5000, b"tail"], forge)
    assert r.status_code == 403
    assert read(s3, bucket, "stream/new.bin") == "NoSuchKey"
    assert temp_files(server) == []
