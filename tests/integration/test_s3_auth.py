"""S3 API: signatures, credentials, error documents and presigned URLs, with real clients."""
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
from pathlib import Path
from unittest import mock

import boto3
import botocore.auth
import pytest
import requests
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.exceptions import ClientError

JS_DIR = Path(__file__).resolve().parents[1] / "js"
WRONG_SECRET = "definitely-not-the-secret"


@pytest.fixture(scope="module")
def server(api_server):
    # Buckets are directories of the storage root; these exist before the tests list them.
    for name in ("alpha", "beta"):
        (api_server.root / name).mkdir(exist_ok=True)
    return api_server


def s3_client(server, secret=None, region="us-east-1", **config):
    return boto3.client(
        "s3", endpoint_url=server.api_url, region_name=region,
        aws_access_key_id=server.access_key, aws_secret_access_key=secret or server.secret_key,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}, **config),
    )


def clean_env(**extra):
    """The environment without AWS_ settings of the machine (a CA bundle there breaks rclone)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(extra)
    return env


def error_parts(text):
    m = re.fullmatch(r"<Error><Code>(.*)</Code><Message>(.*)</Message><Resource>(.*)</Resource>"
                     r"<RequestId>([0-9a-f]{32})</RequestId></Error>", text)
    assert m, text
    return m.groups()


def botocore_signed(server, method, path, body=b"", headers=None, signer=botocore.auth.S3SigV4Auth,
                    region="us-east-1", when=None):
    """A request signed by botocore's own signer, optionally at another moment."""
    request = AWSRequest(method=method, url=server.api_url + path, data=body, headers=headers or {})
    creds = Credentials(server.access_key, server.secret_key)
    if when is None:
        signer(creds, "s3", region).add_auth(request)
    else:
        class Fixed(datetime.datetime):
            @classmethod
            def utcnow(cls):
                return when.replace(tzinfo=None)

            @classmethod
            def now(cls, tz=None):
                return when.astimezone(tz) if tz else when.replace(tzinfo=None)

        with mock.patch.object(botocore.auth.datetime, "datetime", Fixed):
            signer(creds, "s3", region).add_auth(request)
    prepared = request.prepare()
    return requests.request(method, prepared.url, data=body, headers=dict(prepared.headers))


# ---- real clients: each signs in and each is refused cleanly with a wrong secret


def test_boto3_lists_buckets_and_is_refused_with_a_wrong_secret(server):
    out = s3_client(server).list_buckets()
    assert [b["Name"] for b in out["Buckets"]] == ["alpha", "beta"]
    assert out["Owner"]["ID"] == server.access_key
    with pytest.raises(ClientError) as err:
        s3_client(server, secret=WRONG_SECRET).list_buckets()
    assert err.value.response["Error"]["Code"] == "AccessDenied"
    assert err.value.response["Error"]["Message"] == "SignatureDoesNotMatch"
    assert err.value.response["ResponseMetadata"]["HTTPStatusCode"] == 403


def test_boto3_signing_for_another_region_is_accepted(server):
    assert [b["Name"] for b in s3_client(server, region="eu-west-1").list_buckets()["Buckets"]] == ["alpha", "beta"]


def client_env(server, secret, tmp_path):
    env = clean_env()
    env.update({
        "AWS_ACCESS_KEY_ID": server.access_key, "AWS_SECRET_ACCESS_KEY": secret,
        "AWS_DEFAULT_REGION": "us-east-1", "AWS_CONFIG_FILE": str(tmp_path / "aws-config"),
        "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "aws-credentials"), "HOME": str(tmp_path),
    })
    return env


def test_aws_cli(server, tmp_path):
    aws = shutil.which("aws", path="/usr/bin") or shutil.which("aws")
    cmd = [aws, "s3api", "list-buckets", "--endpoint-url", server.api_url, "--output", "json"]
    ok = subprocess.run(cmd, env=client_env(server, server.secret_key, tmp_path), capture_output=True, text=True,
                        timeout=60)
    assert ok.returncode == 0, ok.stderr
    assert [b["Name"] for b in json.loads(ok.stdout)["Buckets"]] == ["alpha", "beta"]
    bad = subprocess.run(cmd, env=client_env(server, WRONG_SECRET, tmp_path), capture_output=True, text=True,
                         timeout=60)
    assert bad.returncode != 0
    assert "AccessDenied" in bad.stderr and "SignatureDoesNotMatch" in bad.stderr


def test_s3cmd(server, tmp_path):
    host = server.api_url.split("://", 1)[1]

    def run(secret):
        cfg = tmp_path / f"s3cfg-{secret[:4]}"
        cfg.write_text(
            "[default]\n"
            f"access_key = {server.access_key}\nsecret_key = {secret}\n"
            f"host_base = {host}\nhost_bucket = {host}\n"
            "use_https = False\nsignature_v2 = False\nbucket_location = us-east-1\n"
        )
        return subprocess.run(["s3cmd", "-c", str(cfg), "ls"], capture_output=True, text=True, timeout=60,
                              env=clean_env(HOME=str(tmp_path)))

    ok = run(server.secret_key)
    assert ok.returncode == 0, ok.stderr
    assert "s3://alpha" in ok.stdout and "s3://beta" in ok.stdout
    bad = run(WRONG_SECRET)
    assert bad.returncode != 0
    assert "AccessDenied" in bad.stderr + bad.stdout


def test_rclone(server, tmp_path):
    def run(secret):
        env = {**clean_env(), "HOME": str(tmp_path),
               "RCLONE_CONFIG": str(tmp_path / "rclone.conf"),
               "RCLONE_CONFIG_HX_TYPE": "s3", "RCLONE_CONFIG_HX_PROVIDER": "Other",
               "RCLONE_CONFIG_HX_ACCESS_KEY_ID": server.access_key,
               "RCLONE_CONFIG_HX_SECRET_ACCESS_KEY": secret,
               "RCLONE_CONFIG_HX_ENDPOINT": server.api_url, "RCLONE_CONFIG_HX_REGION": "us-east-1",
               "RCLONE_CONFIG_HX_FORCE_PATH_STYLE": "true"}
        return subprocess.run(["rclone", "lsd", "hx:", "--retries", "1", "--low-level-retries", "1"],
                              capture_output=True, text=True, timeout=60, env=env)

    ok = run(server.secret_key)
    assert ok.returncode == 0, ok.stderr
    assert re.search(r"\salpha\n", ok.stdout) and re.search(r"\sbeta\n", ok.stdout), ok.stdout
    bad = run(WRONG_SECRET)
    assert bad.returncode != 0
    assert "AccessDenied" in bad.stderr


def test_aws_sdk_for_javascript(server):
    assert (JS_DIR / "node_modules" / "@aws-sdk" / "client-s3").is_dir(), "scripts/setup installs tests/js"

    def run(secret):
        env = {**clean_env(), "HX_ENDPOINT": server.api_url, "HX_ACCESS_KEY": server.access_key, "HX_SECRET_KEY": secret}
        out = subprocess.run(["node", "s3_client.mjs", "list-buckets"], cwd=JS_DIR, env=env, capture_output=True,
                             text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)

    ok = run(server.secret_key)
    assert ok == {"ok": True, "buckets": ["alpha", "beta"], "owner": server.access_key}
    bad = run(WRONG_SECRET)
    assert bad["ok"] is False and bad["status"] == 403
    assert bad["name"] == "AccessDenied" and bad["message"] == "SignatureDoesNotMatch"


# ---- signatures against botocore's signer


def test_body_without_hash_header_is_hashed_even_when_spooled(server):
    # botocore's plain SigV4 signer sends no X-Amz-Content-Sha256, so the server hashes the body;
    # 3 MiB goes through a spooled copy that the presign endpoint then reads as its JSON body.
    body = json.dumps({"method": "PUT", "expires_in": 30, "pad": "x" * (3 * 1024 * 1024)}).encode()
    # (The plain signer encodes the path once more, as services other than S3 expect, so the key
    # here has no character that encoding would change.)
    r = botocore_signed(server, "POST", "/presign/alpha/new-file.txt", body=body,
                        headers={"Content-Type": "application/json"}, signer=botocore.auth.SigV4Auth)
    assert r.status_code == 200, r.text
    assert "X-Amz-Content-Sha256" not in r.request.headers
    assert r.json()["method"] == "PUT" and r.json()["expires_in"] == 30
    assert "/alpha/new-file.txt?" in r.json()["url"]
    assert list((server.root / ".harlix.sys" / "tmp").glob("*.tmp")) == []

    tampered = botocore_signed(server, "POST", "/presign/alpha/x.txt", body=b'{"method": "PUT"}',
                               headers={"Content-Type": "application/json"}, signer=botocore.auth.SigV4Auth)
    assert tampered.status_code == 200
    # The same signature over a different body is refused.
    request = AWSRequest(method="POST", url=server.api_url + "/presign/alpha/x.txt", data=b'{"method": "PUT"}',
                         headers={"Content-Type": "application/json"})
    botocore.auth.SigV4Auth(Credentials(server.access_key, server.secret_key), "s3", "us-east-1").add_auth(request)
    r = requests.post(server.api_url + "/presign/alpha/x.txt", data=b'{"method": "GET"}',
                      headers=dict(request.prepare().headers))
    assert r.status_code == 403
    assert error_parts(r.text)[:2] == ("AccessDenied", "SignatureDoesNotMatch")


def test_request_time_window(server):
    now = datetime.datetime.now(datetime.timezone.utc)
    for offset, accepted in ((-840, True), (-960, False), (960, False)):
        r = botocore_signed(server, "GET", "/", when=now + datetime.timedelta(seconds=offset))
        assert (r.status_code == 200) == accepted, (offset, r.text)
        if not accepted:
            assert error_parts(r.text)[1] == "Request timestamp too old or too far in the future"


def test_boto3_presigned_url_works_with_curl(server):
    # Debian's boto3 makes Signature Version 2 URLs unless told otherwise; this server speaks v4.
    url = s3_client(server, signature_version="s3v4").generate_presigned_url("list_buckets", ExpiresIn=60)
    assert "X-Amz-Algorithm=AWS4-HMAC-SHA256" in url
    out = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", url], capture_output=True, text=True, timeout=30)
    body, status = out.stdout.rsplit("\n", 1)
    assert status == "200", body
    assert "<Name>alpha</Name>" in body
    bad = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", url.replace("X-Amz-Expires=60", "X-Amz-Expires=61")],
                         capture_output=True, text=True, timeout=30)
    body, status = bad.stdout.rsplit("\n", 1)
    assert status == "403"
    assert error_parts(body)[:2] == ("AccessDenied", "SignatureDoesNotMatch")


def test_presign_endpoint(server):
    creds = {"X-Access-Key": server.access_key, "X-Secret-Key": server.secret_key}
    (server.root / "alpha" / "a.txt").write_text("hello")
    r = requests.post(server.api_url + "/presign/alpha/a.txt", json={"method": "get", "expires_in": "30"},
                      headers=creds)
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/json"
    assert list(r.json()) == ["expires_in", "method", "url"]
    assert r.json()["url"].startswith(server.api_url + "/alpha/a.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&")
    r = requests.post(server.api_url + "/presign/alpha/a.txt", json={"method": "post"})
    assert r.status_code == 400
    assert error_parts(r.text)[:3] == ("InvalidRequest", "Method must be GET, PUT, or DELETE", "/presign/alpha/a.txt")
    r = requests.post(server.api_url + "/presign/alpha/missing.txt", json={}, headers=creds)
    assert r.status_code == 404 and error_parts(r.text)[:2] == ("NoSuchKey", "Object not found")


# ---- error documents and dispatch over HTTP


def test_error_documents(server):
    r = requests.get(server.api_url + "/photos?versioning&tagging")
    assert r.status_code == 400
    assert r.headers["Content-Type"] == "application/xml; charset=utf-8"
    code, message, resource, request_id = error_parts(r.text)
    assert (code, message, resource) == ("InvalidRequest", "Only a single bucket subresource can be requested at a time",
                                         "/photos")
    assert request_id != r.headers["X-Request-ID"]

    r = requests.post(server.api_url + "/photos?versioning")
    assert r.status_code == 405 and r.headers["Allow"] == "GET, PUT"
    r = requests.post(server.api_url + "/photos/a%20b.jpg")
    assert r.status_code == 405 and r.headers["Allow"] == "DELETE, GET, HEAD, POST, PUT"
    assert error_parts(r.text)[2] == "/photos/a b.jpg"

    r = requests.get(server.api_url + "/")
    assert r.status_code == 403 and error_parts(r.text)[1] == "Missing credentials"
    r = requests.head(server.api_url + "/")
    assert r.status_code == 403 and r.content == b""

    r = requests.request("PATCH", server.api_url + "/photos")
    assert r.status_code == 405 and "<Error>" not in r.text


def test_header_credentials_lock_out(make_server):
    server = make_server(mode="api", env={"AUTH_MAX_ATTEMPTS": "5"})
    answers = []
    for _ in range(3):
        r = requests.get(server.api_url + "/", headers={"X-Access-Key": server.access_key, "X-Secret-Key": "wrong"})
        assert r.status_code == 403
        answers.append(error_parts(r.text)[1])
    assert answers[:2] == ["Invalid credentials", "Invalid credentials"]
    assert answers[2].startswith("Access temporarily locked. Try again in ")


def test_mismatch_log_lines_carry_no_secret(make_server):
    server = make_server(mode="api")
    r = requests.get(server.api_url + "/", headers={"X-Access-Key": server.access_key, "X-Secret-Key": server.secret_key})
    assert r.status_code == 200
    bad = s3_client(server, secret=WRONG_SECRET)
    with pytest.raises(ClientError):
        bad.list_buckets()
    log = server.output()
    assert " | ERROR | " in log and "Signature mismatch for /" in log
    assert "Received signature (first 16): " in log
    for line in log.splitlines():
        assert server.secret_key not in line and WRONG_SECRET not in line
        assert "Authorization" not in line and "Signature=" not in line
