"""Traversal attempts through every entry point that takes a bucket, a key or an id: S3 routes,
copy sources, multipart upload ids, version ids, list prefixes and markers, the presign and
bucket-policy endpoints. None may read, write or delete outside the storage root or inside its
system directory. Requests go out raw (http.client), so no client normalises the path first, and
are signed with SigV4 over the path exactly as sent."""
import base64
import datetime
import hashlib
import hmac
import http.client
import json
import re
from urllib.parse import parse_qsl, quote

import pytest

SENTINEL = b"SENTINEL-OUTSIDE-THE-ROOT"
PLANTED = b"PLANTED-IN-THE-SYSTEM-DIR"
BODY = b"pwned body"


def sign(server, method, target, body, headers):
    """SigV4 headers for the raw target, as the server canonicalises it."""
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date, stamp = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    path, _, raw_query = target.partition("?")
    pairs = sorted(parse_qsl(raw_query, keep_blank_values=True))
    query = "&".join(f"{quote(k, safe='-_.~')}={quote(v, safe='-_.~')}" for k, v in pairs)
    payload = hashlib.sha256(body).hexdigest()
    signed = {"host": server.api_url.split("://", 1)[1], "x-amz-content-sha256": payload, "x-amz-date": amz_date}
    names = ";".join(sorted(signed))
    canonical = "\n".join([method, path, query, "".join(f"{n}:{signed[n]}\n" for n in sorted(signed)), names,
                           payload])
    scope = f"{stamp}/us-east-1/s3/aws4_request"
    key = ("AWS4" + server.secret_key).encode()
    for part in (stamp, "us-east-1", "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    out = dict(headers)
    out.update({"X-Amz-Date": amz_date, "X-Amz-Content-Sha256": payload,
                "Authorization": f"AWS4-HMAC-SHA256 Credential={server.access_key}/{scope}, "
                                 f"SignedHeaders={names}, Signature={signature}"})
    return out


def raw_request(server, method, target, body=b"", headers=None):
    host, port = server.api_url.split("://", 1)[1].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", f"{host}:{port}")
        for name, value in sign(server, method, target, body, headers or {}).items():
            conn.putheader(name, value)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


@pytest.fixture(scope="module")
def planted(api_server):
    """The sentinel beside the root, a file in the system directory, and a bucket to aim from."""
    server = api_server
    outside = server.workdir / "outside"
    outside.mkdir(exist_ok=True)
    (outside / "sentinel.txt").write_bytes(SENTINEL)
    (server.root / ".harlix.sys" / "planted.txt").write_bytes(PLANTED)
    assert raw_request(server, "PUT", "/safe")[0] == 200
    assert raw_request(server, "PUT", "/safe/ok.txt", b"ok")[0] == 200
    status, body = raw_request(server, "POST", "/safe/upload.bin?uploads")
    assert status == 200, body
    upload_id = body.split(b"<UploadId>")[1].split(b"</UploadId>")[0].decode()
    return server, outside / "sentinel.txt", upload_id


def traversals(sentinel):
    """Keys (as raw path text) that lead from the bucket "safe" to the sentinel or the system dir."""
    return [
        "../../outside/sentinel.txt",
        "%2e%2e/%2e%2e/outside/sentinel.txt",
        "%2E%2E/%2E%2E/outside/sentinel.txt",
        "..%2f..%2foutside%2fsentinel.txt",
        "..%2F..%2Foutside%2Fsentinel.txt",
        "a/../../../outside/sentinel.txt",
        "%c0%ae%c0%ae/%c0%ae%c0%ae/outside/sentinel.txt",  # overlong UTF-8 dots
        "a%00/../../../outside/sentinel.txt",
        "./../../outside/sentinel.txt",
        "/" + quote(str(sentinel)),
        quote(str(sentinel), safe=""),
        "../.harlix.sys/planted.txt",
        "..%2f.harlix.sys%2fplanted.txt",
        "../.harlix.sys/config/iam.json",
    ]


def attempts(sentinel, upload_id):
    """(method, target, body, extra headers) of every attempt."""
    out = []
    keys = traversals(sentinel)
    system_targets = ["/.harlix.sys/planted.txt", "/%2eharlix.sys/planted.txt", "/.HARLIX.SYS/planted.txt",
                      "/.harlix.sys/config/iam.json", "/..%2f.harlix.sys/planted.txt",
                      "/../outside/sentinel.txt", "/%2e%2e/outside/sentinel.txt", "/./.harlix.sys/planted.txt"]
    object_targets = ["/safe/" + k for k in keys] + system_targets
    for target in object_targets:
        out += [("GET", target, b"", {}), ("HEAD", target, b"", {}), ("PUT", target, BODY, {}),
                ("DELETE", target, b"", {}),
                ("GET", target + "?tagging", b"", {}),
                ("PUT", target + "?tagging", b"<Tagging><TagSet/></Tagging>", {}),
                ("POST", target + "?uploads", b"", {}),
                ("PUT", target, b"", {"x-amz-copy-source": "/safe/ok.txt"}),
                ("POST", "/presign" + target, json.dumps({"method": "GET"}).encode(),
                 {"Content-Type": "application/json"}),
                ("POST", "/presign" + target, json.dumps({"method": "DELETE"}).encode(),
                 {"Content-Type": "application/json"}),
                ("POST", "/presign" + target, json.dumps({"method": "PUT"}).encode(),
                 {"Content-Type": "application/json"})]
    # Copy sources, in every spelling that decodes to a way out.
    sources = ["/safe/" + k for k in keys] + ["safe/" + k for k in keys] + [
        "/.harlix.sys/planted.txt", ".harlix.sys/planted.txt", ".harlix.sys/config/iam.json",
        "/../outside/sentinel.txt", "%2e%2e/outside/sentinel.txt", "safe/..%252f..%252foutside%252fsentinel.txt",
        "safe%2f..%2f..%2foutside%2fsentinel.txt", "safe/ok.txt%00/../../../outside/sentinel.txt",
        "safe/ok.txt?versionId=../../../outside/sentinel.txt"]
    out += [("PUT", "/safe/copied.txt", b"", {"x-amz-copy-source": s}) for s in sources]
    # Buckets named after the way out or the system directory.
    for bucket in ["/.harlix.sys", "/%2eharlix.sys", "/.HARLIX.SYS", "/..", "/%2e%2e", "/.", "/%2e",
                   "/..%2foutside", "/%2e%2e%2foutside"]:
        out += [("GET", bucket, b"", {}), ("HEAD", bucket, b"", {}), ("PUT", bucket, b"", {}),
                ("DELETE", bucket, b"", {}), ("GET", bucket + "?list-type=2", b"", {}),
                ("GET", bucket + "?versions", b"", {}), ("GET", bucket + "?location", b"", {}),
                ("PUT", bucket + "?versioning",
                 b"<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>", {}),
                ("PUT", bucket + "?tagging", b"<Tagging><TagSet/></Tagging>", {}),
                ("PUT", bucket + "?quota", b'{"max_size_bytes": 1}', {"Content-Type": "application/json"}),
                ("GET", "/bucket-policy" + bucket, b"", {}), ("DELETE", "/bucket-policy" + bucket, b"", {}),
                ("PUT", "/bucket-policy" + bucket,
                 json.dumps({"Version": "2012-10-17", "Statement": []}).encode(), {})]
    # Upload ids that name a way out of the bucket's uploads.
    for upload in ["..", "%2e%2e", "../../../outside", "..%2f..%2f..%2foutside", "..%2F..%2F..",
                   "a%00b", "%2f", upload_id + "%2f..%2f..", upload_id + "%00"]:
        out += [("PUT", f"/safe/upload.bin?partNumber=1&uploadId={upload}", BODY, {}),
                ("GET", f"/safe/upload.bin?uploadId={upload}", b"", {}),
                ("POST", f"/safe/upload.bin?uploadId={upload}",
                 b"<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>x</ETag></Part>"
                 b"</CompleteMultipartUpload>", {})]
    # Version ids are not taken by object reads: a missing key stays missing whatever they say.
    out += [("GET", f"/safe/nothing.txt?versionId={v}", b"", {})
            for v in ["../../outside/sentinel.txt", "..%2f..%2foutside%2fsentinel.txt", "%00"]]
    return out


def bulk_delete_buckets():
    """Multi-object deletes answer 200 and report each key's failure in the document."""
    return ["/.harlix.sys", "/%2eharlix.sys", "/.HARLIX.SYS", "/..", "/%2e%2e", "/."]


def listing_attempts():
    """Listings whose prefix or marker points out of the bucket: they list nothing from outside."""
    token = base64.urlsafe_b64encode(b"../../outside/sentinel.txt").decode().rstrip("=")
    return ["/safe?prefix=../../outside/", "/safe?prefix=%2e%2e%2f", "/safe?prefix=../&delimiter=/",
            "/safe?marker=../../outside/", "/safe?list-type=2&start-after=../../outside",
            "/safe?list-type=2&prefix=../.harlix.sys/", f"/safe?list-type=2&continuation-token={token}",
            "/safe?versions&prefix=../../outside/", "/safe?versions&key-marker=../../outside/sentinel.txt",
            "/safe?versions&key-marker=ok.txt&version-id-marker=../../../outside/sentinel.txt"]


def leaks(server, body):
    secret = server.secret_key.encode()
    return [name for name, text in (("sentinel", SENTINEL), ("planted", PLANTED), ("secret", secret))
            if text in body]


def test_no_attempt_leaves_the_root_or_enters_the_system_directory(planted):
    server, sentinel, upload_id = planted
    system_dir = server.root / ".harlix.sys"
    watched = {"sentinel": sentinel, "planted": system_dir / "planted.txt",
               "iam": system_dir / "config" / "iam.json"}
    before = {name: path.read_bytes() for name, path in watched.items()}
    outside_before = sorted(p.name for p in server.workdir.iterdir())

    wrong = []
    for method, target, body, headers in attempts(sentinel, upload_id):
        status, answer = raw_request(server, method, target, body, headers)
        if not 400 <= status < 500 or leaks(server, answer):
            wrong.append((method, target, headers.get("x-amz-copy-source"), status, leaks(server, answer),
                          answer[:200]))
    for bucket in bulk_delete_buckets():
        status, answer = raw_request(server, "POST", bucket + "?delete",
                                     b"<Delete><Object><Key>planted.txt</Key></Object></Delete>")
        if status != 200 or b"<Deleted>" in answer or b"<Error><Key>planted.txt</Key>" not in answer:
            wrong.append(("POST", bucket + "?delete", None, status, leaks(server, answer), answer[:300]))
    for target in listing_attempts():
        status, answer = raw_request(server, "GET", target)
        # A marker before the bucket's own keys lists them; nothing else may appear.
        listed = set(re.findall(rb"<Key>(.*?)</Key>", answer))
        if status not in (200, 400) or not listed <= {b"ok.txt"} or leaks(server, answer):
            wrong.append(("GET", target, None, status, leaks(server, answer), answer[:300]))
    assert wrong == []

    for name, path in watched.items():
        assert path.read_bytes() == before[name], name
    assert sorted(p.name for p in server.workdir.iterdir()) == outside_before
    assert sorted(p.name for p in sentinel.parent.iterdir()) == ["sentinel.txt"]
    assert [p for p in server.workdir.rglob("*") if "pwned" in p.name or "copied" in p.name] == []
    # The bucket and its upload are as they were.
    assert raw_request(server, "GET", "/safe/ok.txt") == (200, b"ok")
    assert raw_request(server, "GET", f"/safe/upload.bin?uploadId={upload_id}")[0] == 200


def test_backslashes_are_plain_key_characters(planted):
    """On this file system a backslash separates nothing: such a key is one file in its bucket."""
    server, sentinel, _ = planted
    key = "..%5c..%5coutside%5cbackslash.txt"
    assert raw_request(server, "PUT", "/safe/" + key, b"inside")[0] == 200
    assert (server.root / "safe" / "..\\..\\outside\\backslash.txt").read_bytes() == b"inside"
    assert not (sentinel.parent / "backslash.txt").exists()
    assert raw_request(server, "GET", "/safe/" + key) == (200, b"inside")
    assert raw_request(server, "DELETE", "/safe/" + key)[0] == 204
    assert sorted(p.name for p in sentinel.parent.iterdir()) == ["sentinel.txt"]


def test_abort_with_a_way_out_removes_nothing(planted):
    """Aborting is answered 204 whether or not the upload exists; one whose id leads out of the
    bucket's uploads must still remove nothing."""
    server, sentinel, upload_id = planted
    victims = [sentinel.parent, server.root / ".harlix.sys" / "config", server.root / "safe"]
    for upload in ["..", "%2e%2e", "../../../outside", "..%2f..%2f..%2foutside", "../../..%2fsafe",
                   "../../config", "a%00b", upload_id + "%2f..%2f.."]:
        status, answer = raw_request(server, "DELETE", f"/safe/upload.bin?uploadId={upload}")
        assert status == 204, (upload, answer)
    for path in victims:
        assert path.is_dir(), path
    assert sentinel.read_bytes() == SENTINEL
    assert raw_request(server, "GET", "/safe/ok.txt") == (200, b"ok")
    assert raw_request(server, "GET", f"/safe/upload.bin?uploadId={upload_id}")[0] == 200
