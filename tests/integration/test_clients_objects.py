"""Object operations with real S3 clients: the AWS CLI, boto3, s3cmd, rclone and the AWS SDK for
JavaScript. Every client moves keys with spaces, percent signs, plus signs, unicode and deep paths."""
import filecmp
import hashlib
import json
import os
import shutil
import subprocess
from pathlib import Path

import boto3
import pytest
import requests
from boto3.s3.transfer import TransferConfig
from botocore.config import Config

JS_DIR = Path(__file__).resolve().parents[1] / "js"

AWKWARD_KEYS = [
    "with space/a b.txt",
    "percent%20literal%.txt",
    "plus+sign+.txt",
    "ünïcödé/日本語 ファイル.txt",
    "deep/a/b/c/d/e/f/g/h.bin",
]


@pytest.fixture(scope="module")
def server(api_server):
    return api_server


def clean_env(**extra):
    """The environment without the machine's AWS_ settings (a CA bundle there breaks rclone)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(extra)
    return env


def s3_client(server, **config):
    return boto3.client(
        "s3", endpoint_url=server.api_url, region_name="us-east-1",
        aws_access_key_id=server.access_key, aws_secret_access_key=server.secret_key,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}, **config),
    )


def make_tree(root):
    """A small tree with the awkward names, each file holding distinct bytes."""
    for i, key in enumerate(AWKWARD_KEYS):
        path = root / key
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(f"file {i}: {key}\n".encode() * (i * 50 + 1))
    (root / "empty.txt").write_bytes(b"")
    return root


def tree_files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def assert_same_tree(a, b):
    assert tree_files(a) == tree_files(b)
    for rel in tree_files(a):
        assert (a / rel).read_bytes() == (b / rel).read_bytes(), rel


# ---- AWS CLI


def aws_env(server, tmp_path):
    config = tmp_path / "aws-config"
    config.write_text("[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n")
    return clean_env(AWS_ACCESS_KEY_ID=server.access_key, AWS_SECRET_ACCESS_KEY=server.secret_key,
                     AWS_DEFAULT_REGION="us-east-1", AWS_CONFIG_FILE=str(config),
                     AWS_SHARED_CREDENTIALS_FILE=str(tmp_path / "aws-credentials"), HOME=str(tmp_path))


def test_aws_cli(server, tmp_path):
    aws = shutil.which("aws", path="/usr/bin") or shutil.which("aws")
    env = aws_env(server, tmp_path)

    def run(*args, returncode=0):
        out = subprocess.run([aws, "--endpoint-url", server.api_url, *args], env=env, capture_output=True,
                             text=True, timeout=120)
        assert out.returncode == returncode, f"aws {' '.join(args)}\n{out.stdout}\n{out.stderr}"
        return out.stdout

    run("s3", "mb", "s3://cli")
    up = make_tree(tmp_path / "up")

    # cp of single files up and down
    for key in AWKWARD_KEYS[:3]:
        run("s3", "cp", str(up / key), f"s3://cli/single/{key}")
        run("s3", "cp", f"s3://cli/single/{key}", str(tmp_path / "single" / key))
        assert (tmp_path / "single" / key).read_bytes() == (up / key).read_bytes()

    # sync both ways
    run("s3", "sync", str(up), "s3://cli/tree/")
    down = tmp_path / "down"
    run("s3", "sync", "s3://cli/tree/", str(down))
    assert_same_tree(up, down)
    assert "upload:" not in run("s3", "sync", str(up), "s3://cli/tree/")  # nothing left to send

    # ls with prefixes
    listing = run("s3", "ls", "s3://cli/tree/")
    assert "PRE deep/" in listing and "PRE with space/" in listing and "plus+sign+.txt" in listing
    recursive = run("s3", "ls", "--recursive", "s3://cli/tree/")
    for key in AWKWARD_KEYS:
        assert f"tree/{key}" in recursive
    assert run("s3", "ls", "s3://cli/tree/deep/a/b/").split() == ["PRE", "c/"]

    # s3api head, copy and delete-objects
    key = "tree/" + AWKWARD_KEYS[3]
    head = json.loads(run("s3api", "head-object", "--bucket", "cli", "--key", key, "--output", "json"))
    data = (up / AWKWARD_KEYS[3]).read_bytes()
    assert head["ContentLength"] == len(data)
    assert head["ETag"] == f'"{hashlib.md5(data).hexdigest()}"'
    copy = json.loads(run("s3api", "copy-object", "--bucket", "cli", "--key", "copies/ü copy.txt",
                          "--copy-source", f"cli/{key}", "--output", "json"))
    assert copy["CopyObjectResult"]["ETag"] == head["ETag"]
    run("s3", "cp", "s3://cli/copies/ü copy.txt", str(tmp_path / "copy.txt"))
    assert (tmp_path / "copy.txt").read_bytes() == data
    deleted = json.loads(run("s3api", "delete-objects", "--bucket", "cli", "--output", "json", "--delete",
                             json.dumps({"Objects": [{"Key": "copies/ü copy.txt"}, {"Key": "single/plus+sign+.txt"}]})))
    assert sorted(d["Key"] for d in deleted["Deleted"]) == ["copies/ü copy.txt", "single/plus+sign+.txt"]

    # rm --recursive
    run("s3", "rm", "--recursive", "s3://cli/tree/")
    # ls finds nothing under the prefix, which the CLI reports with status 1 and no output.
    assert run("s3", "ls", "--recursive", "s3://cli/tree/", returncode=1) == ""
    remaining = run("s3", "ls", "--recursive", "s3://cli/")
    assert "single/with space/a b.txt" in remaining and "plus+sign" not in remaining


# ---- boto3


def test_boto3_object_operations(server):
    s3 = s3_client(server)
    s3.create_bucket(Bucket="boto")
    for i, key in enumerate(AWKWARD_KEYS):
        body = f"boto3 {i} {key}".encode()
        put = s3.put_object(Bucket="boto", Key=key, Body=body, Metadata={"color": "blue", "owner": "ann"})
        assert put["ETag"] == f'"{hashlib.md5(body).hexdigest()}"'
        got = s3.get_object(Bucket="boto", Key=key)
        assert got["Body"].read() == body
        assert got["ContentLength"] == len(body)
        head = s3.head_object(Bucket="boto", Key=key)
        assert head["ETag"] == put["ETag"]
        # User metadata comes back in the capitalised form, with the stored ETag and size beside it.
        assert head["Metadata"] == {"Color": "blue", "Owner": "ann", "__etag__": put["ETag"].strip('"'),
                                    "__size__": str(len(body))}

        copied = s3.copy_object(Bucket="boto", Key=key + " copy", CopySource={"Bucket": "boto", "Key": key})
        assert copied["CopyObjectResult"]["ETag"] == put["ETag"]
        assert s3.get_object(Bucket="boto", Key=key + " copy")["Body"].read() == body

        ranged = s3.get_object(Bucket="boto", Key=key, Range="bytes=2-5")
        assert ranged["ResponseMetadata"]["HTTPStatusCode"] == 206
        assert ranged["Body"].read() == body[2:6]
        assert ranged["ContentRange"] == f"bytes 2-5/{len(body)}"

        s3.delete_object(Bucket="boto", Key=key)
        s3.delete_object(Bucket="boto", Key=key + " copy")
        with pytest.raises(s3.exceptions.ClientError) as missing:
            s3.head_object(Bucket="boto", Key=key)
        assert missing.value.response["ResponseMetadata"]["HTTPStatusCode"] == 404


def test_boto3_large_object_downloads_in_ranged_parts(server, tmp_path):
    s3 = s3_client(server)
    s3.create_bucket(Bucket="boto-large")
    data = os.urandom(20 * 1024 * 1024)
    s3.put_object(Bucket="boto-large", Key="big/object.bin", Body=data)

    ranges = []
    def record_range(request, **_):
        value = request.headers.get("Range")
        ranges.append(value.decode() if isinstance(value, bytes) else value)

    s3.meta.events.register("before-send.s3.GetObject", record_range)
    target = tmp_path / "object.bin"
    config = TransferConfig(multipart_threshold=8 * 1024 * 1024, multipart_chunksize=8 * 1024 * 1024,
                            max_concurrency=3)
    s3.download_file("boto-large", "big/object.bin", str(target), Config=config)
    assert target.read_bytes() == data
    # 20 MiB in 8 MiB parts: three ranged GETs, each answered with exactly its part.
    starts = sorted(int(r.removeprefix("bytes=").split("-")[0]) for r in ranges)
    assert starts == [0, 8 * 1024 * 1024, 16 * 1024 * 1024], ranges


def test_boto3_managed_copy_of_a_large_object_copies_part_by_part(server):
    s3 = s3_client(server)
    s3.create_bucket(Bucket="boto-copy")
    data = os.urandom(12 * 1024 * 1024 + 5)
    s3.put_object(Bucket="boto-copy", Key="source.bin", Body=data)

    copied_ranges = []
    s3.meta.events.register("before-send.s3.UploadPartCopy",
                            lambda request, **_: copied_ranges.append(request.headers.get("x-amz-copy-source-range")))
    config = TransferConfig(multipart_threshold=5 * 1024 * 1024, multipart_chunksize=5 * 1024 * 1024)
    s3.copy({"Bucket": "boto-copy", "Key": "source.bin"}, "boto-copy", "copy.bin", Config=config)
    assert len(copied_ranges) == 3
    assert s3.get_object(Bucket="boto-copy", Key="copy.bin")["Body"].read() == data

    upload = s3.create_multipart_upload(Bucket="boto-copy", Key="bad.bin")["UploadId"]
    part = dict(Bucket="boto-copy", Key="bad.bin", UploadId=upload, PartNumber=1)
    source = {"Bucket": "boto-copy", "Key": "source.bin"}
    for kwargs, status, code in [
        (dict(CopySource=source, CopySourceRange=f"bytes=0-{len(data)}"), 400, "InvalidArgument"),  # one past the end
        (dict(CopySource=source, CopySourceRange="bytes=9-3"), 400, "InvalidArgument"),
        (dict(CopySource={"Bucket": "boto-copy", "Key": "missing"}), 404, "NoSuchKey"),
        (dict(CopySource=source, UploadId="0" * 32), 404, "NoSuchUpload"),
    ]:
        with pytest.raises(s3.exceptions.ClientError) as refused:
            s3.upload_part_copy(**{**part, **kwargs})
        assert refused.value.response["ResponseMetadata"]["HTTPStatusCode"] == status, kwargs
        assert refused.value.response["Error"]["Code"] == code, kwargs
    result = s3.upload_part_copy(**part, CopySource=source, CopySourceRange="bytes=3-6")["CopyPartResult"]
    assert result["ETag"] == f'"{hashlib.md5(data[3:7]).hexdigest()}"'
    s3.complete_multipart_upload(Bucket="boto-copy", Key="bad.bin", UploadId=upload,
                                 MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": result["ETag"]}]})
    assert s3.get_object(Bucket="boto-copy", Key="bad.bin")["Body"].read() == data[3:7]


def test_boto3_presigned_get_with_plain_http(server):
    s3 = s3_client(server, signature_version="s3v4")  # botocore presigns in the old scheme otherwise
    s3.create_bucket(Bucket="boto-presign")
    key = "shared/ünï cödé+%.txt"
    s3.put_object(Bucket="boto-presign", Key=key, Body=b"presigned bytes")
    url = s3.generate_presigned_url("get_object", Params={"Bucket": "boto-presign", "Key": key}, ExpiresIn=300)
    r = requests.get(url)
    assert r.status_code == 200 and r.content == b"presigned bytes"
    assert requests.get(url.replace("boto-presign/", "boto-presign/x")).status_code == 403


# ---- s3cmd


def test_s3cmd(server, tmp_path):
    host = server.api_url.split("://", 1)[1]
    cfg = tmp_path / "s3cfg"
    cfg.write_text(
        "[default]\n"
        f"access_key = {server.access_key}\nsecret_key = {server.secret_key}\n"
        f"host_base = {host}\nhost_bucket = {host}\n"
        "use_https = False\nsignature_v2 = False\nbucket_location = us-east-1\n"
    )

    def run(*args):
        out = subprocess.run(["s3cmd", "-c", str(cfg), *args], capture_output=True, text=True, timeout=120,
                             env=clean_env(HOME=str(tmp_path)))
        assert out.returncode == 0, f"s3cmd {' '.join(args)}\n{out.stdout}\n{out.stderr}"
        return out.stdout

    run("mb", "s3://s3cmd")
    up = make_tree(tmp_path / "up")
    for key in AWKWARD_KEYS:
        run("put", str(up / key), f"s3://s3cmd/{key}")
    listing = run("ls", "--recursive", "s3://s3cmd")
    for key in AWKWARD_KEYS:
        assert f"s3://s3cmd/{key}" in listing
    assert "DIR" in run("ls", "s3://s3cmd/")
    for key in AWKWARD_KEYS:
        target = tmp_path / "down" / key
        target.parent.mkdir(parents=True, exist_ok=True)
        run("get", f"s3://s3cmd/{key}", str(target))
        assert target.read_bytes() == (up / key).read_bytes(), key
    # Server-side copy and move (s3cmd reads the source's ACL first).
    key = AWKWARD_KEYS[3]
    run("cp", f"s3://s3cmd/{key}", "s3://s3cmd/copies/one")
    run("mv", "s3://s3cmd/copies/one", "s3://s3cmd/copies/two")
    run("get", "s3://s3cmd/copies/two", str(tmp_path / "two"))
    assert (tmp_path / "two").read_bytes() == (up / key).read_bytes()
    run("del", "s3://s3cmd/copies/two")
    for key in AWKWARD_KEYS:
        run("del", f"s3://s3cmd/{key}")
    assert run("ls", "--recursive", "s3://s3cmd").strip() == ""


# ---- rclone


def test_rclone_copy_up_and_back_then_check(server, tmp_path):
    env = clean_env(HOME=str(tmp_path), RCLONE_CONFIG=str(tmp_path / "rclone.conf"),
                    RCLONE_CONFIG_HX_TYPE="s3", RCLONE_CONFIG_HX_PROVIDER="Other",
                    RCLONE_CONFIG_HX_ACCESS_KEY_ID=server.access_key,
                    RCLONE_CONFIG_HX_SECRET_ACCESS_KEY=server.secret_key,
                    RCLONE_CONFIG_HX_ENDPOINT=server.api_url, RCLONE_CONFIG_HX_REGION="us-east-1",
                    RCLONE_CONFIG_HX_FORCE_PATH_STYLE="true")

    def run(*args):
        out = subprocess.run(["rclone", *args, "--retries", "1", "--low-level-retries", "1"], capture_output=True,
                             text=True, timeout=120, env=env)
        assert out.returncode == 0, f"rclone {' '.join(args)}\n{out.stdout}\n{out.stderr}"
        return out.stdout

    up = make_tree(tmp_path / "up")
    run("mkdir", "hx:rclone")
    run("copy", str(up), "hx:rclone/tree")
    run("check", str(up), "hx:rclone/tree")
    down = tmp_path / "down"
    run("copy", "hx:rclone/tree", str(down))
    run("check", str(up), str(down))
    assert_same_tree(up, down)
    assert sorted(run("lsf", "-R", "--files-only", "hx:rclone/tree").split("\n")[:-1]) == tree_files(up)


# ---- AWS SDK for JavaScript v3


def test_aws_sdk_for_javascript(server, tmp_path):
    assert (JS_DIR / "node_modules" / "@aws-sdk" / "client-s3").is_dir(), "scripts/setup installs tests/js"
    s3_client(server).create_bucket(Bucket="js-objects")
    payload = tmp_path / "payload.bin"
    payload.write_bytes(os.urandom(300_000))
    env = clean_env(HX_ENDPOINT=server.api_url, HX_ACCESS_KEY=server.access_key, HX_SECRET_KEY=server.secret_key)
    out = subprocess.run(["node", "s3_objects.mjs", "js-objects", str(payload), *AWKWARD_KEYS], cwd=JS_DIR, env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["ok"], report
    streamed_etag = f'"{hashlib.md5(payload.read_bytes()).hexdigest()}"'
    for key, result in zip(AWKWARD_KEYS, report["results"]):
        assert result["key"] == key
        assert result["putETag"] == result["getETag"] == f'"{hashlib.md5(f"text of {key}".encode()).hexdigest()}"'
        assert result["textEqual"] and result["streamedEqual"], result
        assert result["streamedETag"] == streamed_etag
    assert sorted(report["listedKeys"]) == sorted(AWKWARD_KEYS + [k + ".stream" for k in AWKWARD_KEYS])
    assert report["remaining"] == []
    # The streamed writes went out as aws-chunked bodies followed by a checksum trailer.
    framings = {(e["contentEncoding"], e["contentSha256"]) for e in report["encodings"]}
    assert ("aws-chunked", "STREAMING-UNSIGNED-PAYLOAD-TRAILER") in framings, report["encodings"]
    assert all(e["trailer"] for e in report["encodings"] if e["contentEncoding"] == "aws-chunked")
