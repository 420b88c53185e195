"""Multipart uploads with real clients: the AWS CLI, boto3 and rclone send large files in parts
and read them back byte-identical; the ETag of an assembled object is the plain MD5 of its bytes."""
import hashlib
import os
import shutil
import subprocess

import boto3
import pytest
import requests
from boto3.s3.transfer import TransferConfig
from botocore.config import Config
from botocore.exceptions import ClientError

MiB = 1024 * 1024


@pytest.fixture(scope="module")
def server(api_server):
    return api_server


def s3_client(server):
    return boto3.client(
        "s3", endpoint_url=server.api_url, region_name="us-east-1",
        aws_access_key_id=server.access_key, aws_secret_access_key=server.secret_key,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}),
    )


def clean_env(**extra):
    """The environment without the machine's AWS_ settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(extra)
    return env


def big_file(path, size):
    """Bytes that differ from part to part, so a misplaced part changes the digest."""
    block = hashlib.sha256(path.name.encode()).digest() * (MiB // 32)
    with open(path, "wb") as f:
        for i in range(size // MiB):
            f.write(i.to_bytes(4, "big") + block[4:])
    return hashlib.md5(path.read_bytes()).hexdigest()


def error_code(err):
    return err.value.response["Error"]["Code"], err.value.response["ResponseMetadata"]["HTTPStatusCode"]


def test_boto3_uploads_64_mib_in_parts(server, tmp_path):
    s3 = s3_client(server)
    s3.create_bucket(Bucket="mp-boto3")
    source = tmp_path / "big.bin"
    md5 = big_file(source, 64 * MiB)

    calls = []
    s3.meta.events.register("before-call.s3.*", lambda model, **_: calls.append(model.name))
    s3.upload_file(str(source), "mp-boto3", "dir/big.bin", Config=TransferConfig())  # default: parts above 8 MiB
    assert "CreateMultipartUpload" in calls and "CompleteMultipartUpload" in calls
    assert calls.count("UploadPart") == 8

    head = s3.head_object(Bucket="mp-boto3", Key="dir/big.bin")
    assert head["ContentLength"] == 64 * MiB
    assert head["ETag"] == f'"{md5}"'
    target = tmp_path / "back.bin"
    s3.download_file("mp-boto3", "dir/big.bin", str(target))
    assert hashlib.md5(target.read_bytes()).hexdigest() == md5


def test_aws_cli_uploads_64_mib_in_parts(server, tmp_path):
    aws = shutil.which("aws", path="/usr/bin") or shutil.which("aws")
    config = tmp_path / "aws-config"
    config.write_text("[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n")
    env = clean_env(AWS_ACCESS_KEY_ID=server.access_key, AWS_SECRET_ACCESS_KEY=server.secret_key,
                    AWS_DEFAULT_REGION="us-east-1", AWS_CONFIG_FILE=str(config),
                    AWS_SHARED_CREDENTIALS_FILE=str(tmp_path / "aws-credentials"), HOME=str(tmp_path))

    def run(*args):
        out = subprocess.run([aws, "--endpoint-url", server.api_url, *args], env=env, capture_output=True,
                             text=True, timeout=300)
        assert out.returncode == 0, f"aws {' '.join(args)}\n{out.stdout}\n{out.stderr[-3000:]}"
        return out

    run("s3", "mb", "s3://mp-cli")
    source = tmp_path / "big.bin"
    md5 = big_file(source, 64 * MiB)
    upload = run("--debug", "s3", "cp", str(source), "s3://mp-cli/big file.bin")
    assert "CreateMultipartUpload" in upload.stderr and "CompleteMultipartUpload" in upload.stderr

    head = run("s3api", "head-object", "--bucket", "mp-cli", "--key", "big file.bin", "--output", "json")
    assert f'\\"{md5}\\"' in head.stdout
    target = tmp_path / "back.bin"
    run("s3", "cp", "s3://mp-cli/big file.bin", str(target))
    assert hashlib.md5(target.read_bytes()).hexdigest() == md5


def test_boto3_low_level_parts_list_and_abort(server):
    s3 = s3_client(server)
    s3.create_bucket(Bucket="mp-parts")
    upload_id = s3.create_multipart_upload(Bucket="mp-parts", Key="a.bin", Metadata={"colour": "blue"})["UploadId"]
    first = s3.upload_part(Bucket="mp-parts", Key="a.bin", UploadId=upload_id, PartNumber=1, Body=b"abc")
    second = s3.upload_part(Bucket="mp-parts", Key="a.bin", UploadId=upload_id, PartNumber=2, Body=b"def")
    assert first["ETag"] == f'"{hashlib.md5(b"abc").hexdigest()}"'

    listed = s3.list_parts(Bucket="mp-parts", Key="a.bin", UploadId=upload_id)
    assert [(p["PartNumber"], p["ETag"], p["Size"]) for p in listed["Parts"]] == [
        (1, first["ETag"], 3), (2, second["ETag"], 3)]
    assert listed["Initiator"]["ID"] == server.access_key and listed["IsTruncated"] is False
    assert listed["NextPartNumberMarker"] == 2

    done = s3.complete_multipart_upload(Bucket="mp-parts", Key="a.bin", UploadId=upload_id, MultipartUpload={
        "Parts": [{"PartNumber": 2, "ETag": second["ETag"]}, {"PartNumber": 1, "ETag": first["ETag"]}]})
    assert done["ETag"] == f'"{hashlib.md5(b"abcdef").hexdigest()}"'
    assert done["Location"] == f"{server.api_url}/mp-parts/a.bin"
    got = s3.get_object(Bucket="mp-parts", Key="a.bin")
    assert got["Body"].read() == b"abcdef"
    # Metadata names come back in the capitalised header form ("Colour").
    assert {k.lower(): v for k, v in got["Metadata"].items()} == {"colour": "blue"}

    other = s3.create_multipart_upload(Bucket="mp-parts", Key="b.bin")["UploadId"]
    s3.upload_part(Bucket="mp-parts", Key="b.bin", UploadId=other, PartNumber=1, Body=b"x")
    s3.abort_multipart_upload(Bucket="mp-parts", Key="b.bin", UploadId=other)
    with pytest.raises(ClientError) as err:
        s3.list_parts(Bucket="mp-parts", Key="b.bin", UploadId=other)
    assert error_code(err) == ("NoSuchUpload", 404)
    s3.abort_multipart_upload(Bucket="mp-parts", Key="b.bin", UploadId=other)  # again: still 204
    with pytest.raises(ClientError) as err:
        s3.head_object(Bucket="mp-parts", Key="b.bin")
    assert err.value.response["ResponseMetadata"]["HTTPStatusCode"] == 404


def test_completion_refusals_over_http(server):
    s3 = s3_client(server)
    s3.create_bucket(Bucket="mp-raw")
    upload_id = s3.create_multipart_upload(Bucket="mp-raw", Key="a.bin")["UploadId"]
    creds = {"X-Access-Key": server.access_key, "X-Secret-Key": server.secret_key}
    url = f"{server.api_url}/mp-raw/a.bin?uploadId={upload_id}"
    for body, status, code in [
        (b"", 400, "MalformedXML"),
        (b"<CompleteMultipartUpload><Part><PartNumber>one</PartNumber><ETag>x</ETag></Part>"
         b"</CompleteMultipartUpload>", 400, "MalformedXML"),
        (b"<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>x</ETag></Part>"
         b"</CompleteMultipartUpload>", 400, "InvalidPart"),
    ]:
        r = requests.post(url, data=body, headers=creds, timeout=30)
        assert r.status_code == status, body
        assert f"<Code>{code}</Code>" in r.text, body
    r = requests.put(f"{server.api_url}/mp-raw/a.bin?partNumber=abc&uploadId={upload_id}", data=b"x",
                     headers=creds, timeout=30)
    assert r.status_code == 400 and "<Message>partNumber must be an integer</Message>" in r.text
    r = requests.get(url, timeout=30)
    assert r.status_code == 403 and "<Message>Missing credentials</Message>" in r.text


def test_rclone_multipart_copy_then_check(server, tmp_path):
    env = clean_env(HOME=str(tmp_path), RCLONE_CONFIG=str(tmp_path / "rclone.conf"),
                    RCLONE_CONFIG_HX_TYPE="s3", RCLONE_CONFIG_HX_PROVIDER="Other",
                    RCLONE_CONFIG_HX_ACCESS_KEY_ID=server.access_key,
                    RCLONE_CONFIG_HX_SECRET_ACCESS_KEY=server.secret_key,
                    RCLONE_CONFIG_HX_ENDPOINT=server.api_url, RCLONE_CONFIG_HX_REGION="us-east-1",
                    RCLONE_CONFIG_HX_FORCE_PATH_STYLE="true")

    def run(*args):
        out = subprocess.run(["rclone", *args, "--retries", "1", "--low-level-retries", "1"], capture_output=True,
                             text=True, timeout=300, env=env)
        assert out.returncode == 0, f"rclone {' '.join(args)}\n{out.stdout}\n{out.stderr[-3000:]}"
        return out

    up = tmp_path / "up"
    up.mkdir()
    md5 = big_file(up / "large.bin", 24 * MiB)
    (up / "small.txt").write_bytes(b"small\n")
    run("mkdir", "hx:mp-rclone")
    # Above the 8 MiB cutoff rclone uploads in 5 MiB chunks.
    copy = run("copy", "-vv", "--s3-upload-cutoff", "8M", "--s3-chunk-size", "5M", str(up), "hx:mp-rclone/tree")
    assert "multipart upload" in copy.stderr.lower()
    run("check", str(up), "hx:mp-rclone/tree")
    head = s3_client(server).head_object(Bucket="mp-rclone", Key="tree/large.bin")
    assert head["ETag"] == f'"{md5}"'
    down = tmp_path / "down"
    run("copy", "hx:mp-rclone/tree", str(down))
    assert hashlib.md5((down / "large.bin").read_bytes()).hexdigest() == md5
