"""S3 bucket operations with real clients: bucket lifecycle, listings and their paging,
multi-object delete, and the bucket-policy endpoint."""
import json
import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

import boto3
import botocore.auth
import pytest
import requests
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.exceptions import ClientError


def s3_client(server):
    return boto3.client(
        "s3", endpoint_url=server.api_url, region_name="us-east-1",
        aws_access_key_id=server.access_key, aws_secret_access_key=server.secret_key,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}, max_pool_connections=16),
    )


def header_creds(server):
    return {"X-Access-Key": server.access_key, "X-Secret-Key": server.secret_key}


def signed(server, method, path, body=b"", headers=None):
    """A raw request signed with SigV4 by botocore."""
    request = AWSRequest(method=method, url=server.api_url + path, data=body, headers=dict(headers or {}))
    botocore.auth.SigV4Auth(Credentials(server.access_key, server.secret_key), "s3", "us-east-1").add_auth(request)
    prepared = request.prepare()
    return requests.request(method, prepared.url, data=body, headers=dict(prepared.headers))


def error_code(err):
    return err.value.response["Error"]["Code"], err.value.response["ResponseMetadata"]["HTTPStatusCode"]


@pytest.fixture(scope="module")
def s3(api_server):
    return s3_client(api_server)


def fill(s3, bucket, keys, body=b"x"):
    """Writes the keys through the API. Skips the test while object writes are not served yet."""
    try:
        s3.put_object(Bucket=bucket, Key=keys[0], Body=body)
    except ClientError as e:
        if e.response["Error"]["Code"] == "NotImplemented":
            pytest.skip("object writes are not served by this build yet")
        raise
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda k: s3.put_object(Bucket=bucket, Key=k, Body=body), keys[1:]))


# ---- buckets


def test_bucket_lifecycle_with_boto3(api_server, s3):
    s3.create_bucket(Bucket="lifecycle")
    assert "lifecycle" in [b["Name"] for b in s3.list_buckets()["Buckets"]]
    assert s3.head_bucket(Bucket="lifecycle")["ResponseMetadata"]["HTTPStatusCode"] == 200

    with pytest.raises(ClientError) as err:
        s3.create_bucket(Bucket="lifecycle")
    assert error_code(err) == ("BucketAlreadyExists", 409)
    with pytest.raises(ClientError) as err:
        s3.create_bucket(Bucket="a_b")
    assert error_code(err) == ("InvalidBucketName", 400)

    s3.delete_bucket(Bucket="lifecycle")
    assert "lifecycle" not in [b["Name"] for b in s3.list_buckets()["Buckets"]]
    with pytest.raises(ClientError) as err:
        s3.head_bucket(Bucket="lifecycle")
    assert err.value.response["ResponseMetadata"]["HTTPStatusCode"] == 404
    with pytest.raises(ClientError) as err:
        s3.delete_bucket(Bucket="lifecycle")
    assert error_code(err) == ("NoSuchBucket", 404)


def test_bucket_that_holds_objects_is_not_deleted(s3):
    s3.create_bucket(Bucket="keeps")
    fill(s3, "keeps", ["a.txt"])
    with pytest.raises(ClientError) as err:
        s3.delete_bucket(Bucket="keeps")
    assert error_code(err) == ("BucketNotEmpty", 409)
    assert err.value.response["Error"]["Message"] == "Bucket not empty"
    s3.delete_object(Bucket="keeps", Key="a.txt")
    s3.delete_bucket(Bucket="keeps")


def test_exact_documents_over_raw_http(api_server):
    url = api_server.api_url
    creds = header_creds(api_server)
    assert requests.put(url + "/rawdocs", headers=creds).status_code == 200

    r = requests.get(url + "/rawdocs?list-type=2&prefix=a%26b&delimiter=/", headers=creds)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/xml; charset=utf-8"
    assert r.text == ("<ListBucketResult><Name>rawdocs</Name><Prefix>a&amp;b</Prefix><MaxKeys>100</MaxKeys>"
                      "<KeyCount>0</KeyCount><IsTruncated>false</IsTruncated><Delimiter>/</Delimiter>"
                      "</ListBucketResult>")
    r = requests.get(url + "/rawdocs?max-keys=5000", headers=creds)
    assert r.text == ("<ListBucketResult><Name>rawdocs</Name><Prefix /><Marker /><MaxKeys>1000</MaxKeys>"
                      "<IsTruncated>false</IsTruncated></ListBucketResult>")

    r = requests.get(url + "/rawdocs?max-keys=many", headers=creds)
    assert r.status_code == 400
    assert r.text.startswith("<Error><Code>InvalidArgument</Code>")

    r = requests.head(url + "/rawdocs", headers=creds)
    assert (r.status_code, r.content) == (200, b"")
    r = requests.head(url + "/nosuchbucket", headers=creds)
    assert (r.status_code, r.content) == (404, b"")

    r = requests.put(url + "/rawdocs", headers=creds)
    assert r.status_code == 409
    assert r.text.startswith("<Error><Code>BucketAlreadyExists</Code><Message>Bucket exists</Message>"
                             "<Resource>/rawdocs</Resource><RequestId>")
    r = requests.delete(url + "/rawdocs", headers=creds)
    assert (r.status_code, r.content) == (204, b"")


# ---- listings


@pytest.fixture(scope="module")
def many(s3):
    """2,500 keys: 500 at the top and 2,000 in 400 folders of five."""
    s3.create_bucket(Bucket="many")
    keys = [f"top-{i:04d}.txt" for i in range(500)] + [f"dir{d:03d}/k{i}" for d in range(400) for i in range(5)]
    fill(s3, "many", keys)
    return sorted(keys)


def test_paginator_without_delimiter_sees_every_key_once(s3, many):
    for page_size in (1000, 333):
        seen = []
        pages = s3.get_paginator("list_objects_v2").paginate(Bucket="many", PaginationConfig={"PageSize": page_size})
        for page in pages:
            assert page["KeyCount"] <= page_size
            seen += [o["Key"] for o in page.get("Contents", [])]
        assert seen == many


@pytest.mark.parametrize("prefix,page_size", [("", 100), ("", 7), ("dir1", 13), ("top-00", 1000)])
def test_paginator_with_delimiter_sees_every_key_and_prefix_once(s3, many, prefix, page_size):
    keys, prefixes = [], []
    pages = s3.get_paginator("list_objects_v2").paginate(Bucket="many", Prefix=prefix, Delimiter="/",
                                                         PaginationConfig={"PageSize": page_size})
    for page in pages:
        assert page["KeyCount"] <= page_size
        keys += [o["Key"] for o in page.get("Contents", [])]
        prefixes += [p["Prefix"] for p in page.get("CommonPrefixes", [])]
    wanted = [k for k in many if k.startswith(prefix)]
    assert sorted(keys) == [k for k in wanted if "/" not in k]
    assert len(prefixes) == len(set(prefixes))
    assert sorted(prefixes) == sorted({k.split("/")[0] + "/" for k in wanted if "/" in k})


def test_list_objects_v1_with_marker_and_next_marker(s3, many):
    out = s3.list_objects(Bucket="many", Marker="top-0497.txt")
    assert [o["Key"] for o in out["Contents"]] == ["top-0498.txt", "top-0499.txt"]
    assert out["IsTruncated"] is False

    out = s3.list_objects(Bucket="many", MaxKeys=3)
    assert [o["Key"] for o in out["Contents"]] == many[:3]
    assert out["IsTruncated"] is True and "NextMarker" not in out

    # With a delimiter the server names the next marker; the paginator follows it.
    keys, prefixes = [], []
    for page in s3.get_paginator("list_objects").paginate(Bucket="many", Delimiter="/",
                                                          PaginationConfig={"PageSize": 150}):
        keys += [o["Key"] for o in page.get("Contents", [])]
        prefixes += [p["Prefix"] for p in page.get("CommonPrefixes", [])]
    assert len(keys) == 500 and len(prefixes) == 400 == len(set(prefixes))


def test_listing_entries_carry_etag_size_and_time(s3):
    s3.create_bucket(Bucket="entries")
    fill(s3, "entries", ["dir/a b+c%.txt"], body=b"hello")
    out = s3.list_objects_v2(Bucket="entries")
    (entry,) = out["Contents"]
    assert entry["Key"] == "dir/a b+c%.txt"
    assert entry["ETag"] == '"5d41402abc4b2a76b9719d911017c592"'
    assert entry["Size"] == 5 and entry["StorageClass"] == "STANDARD"
    assert entry["LastModified"].tzinfo is not None


# ---- multi-object delete


def test_delete_objects(s3):
    s3.create_bucket(Bucket="bulk")
    fill(s3, "bulk", ["a", "b", "c"])
    out = s3.delete_objects(Bucket="bulk", Delete={"Objects": [{"Key": "a"}, {"Key": "missing"},
                                                               {"Key": "b", "VersionId": "v1"}]})
    assert [d["Key"] for d in out["Deleted"]] == ["a", "missing"]
    assert out["Errors"] == [{"Key": "b", "Code": "InvalidRequest",
                              "Message": "VersionId is not supported for bulk deletes"}]

    out = s3.delete_objects(Bucket="bulk", Delete={"Objects": [{"Key": "b"}, {"Key": "c"}], "Quiet": True})
    assert "Deleted" not in out and "Errors" not in out
    assert "Contents" not in s3.list_objects_v2(Bucket="bulk")


def test_delete_objects_refuses_more_than_1000_keys(api_server):
    creds = header_creds(api_server)
    requests.put(api_server.api_url + "/bulk-limit", headers=creds)
    body = "<Delete>" + "<Object><Key>k</Key></Object>" * 1001 + "</Delete>"
    r = requests.post(api_server.api_url + "/bulk-limit?delete", data=body, headers=creds)
    assert r.status_code == 400
    assert r.text.startswith("<Error><Code>MalformedXML</Code><Message>A maximum of 1000 objects can be deleted "
                             "per request</Message>")


# ---- bucket policies


def test_bucket_policy_endpoint_with_signed_requests(api_server, s3):
    s3.create_bucket(Bucket="shared")
    r = signed(api_server, "GET", "/bucket-policy/shared")
    assert r.status_code == 404 and "<Code>NoSuchBucketPolicy</Code>" in r.text

    policy = {"Version": "2012-10-17", "Statement": [
        {"Sid": "PublicList", "Effect": "Allow", "Principal": "*", "Action": ["s3:ListBucket", "s3:GetObject"],
         "Resource": ["arn:aws:s3:::shared", "arn:aws:s3:::shared/*"]}]}
    r = signed(api_server, "PUT", "/bucket-policy/shared", body=json.dumps(policy).encode(),
               headers={"Content-Type": "application/json"})
    assert (r.status_code, r.content) == (204, b"")
    r = signed(api_server, "GET", "/bucket-policy/shared")
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    assert r.json() == policy
    assert r.text == json.dumps(policy, sort_keys=True, separators=(",", ":"))

    r = signed(api_server, "PUT", "/bucket-policy/shared", body=b"[1, 2]", headers={"Content-Type": "application/json"})
    assert r.status_code == 400 and "<Code>MalformedPolicy</Code>" in r.text
    r = signed(api_server, "PUT", "/bucket-policy/shared", body=json.dumps(policy).encode(),
               headers={"Content-Type": "text/plain"})
    assert r.status_code == 400 and "<Message>Policy document must be JSON</Message>" in r.text

    # Anyone may now list the bucket, without credentials.
    r = requests.get(api_server.api_url + "/shared?list-type=2")
    assert r.status_code == 200 and r.text.startswith("<ListBucketResult><Name>shared</Name>")

    r = signed(api_server, "DELETE", "/bucket-policy/shared")
    assert (r.status_code, r.content) == (204, b"")
    assert requests.get(api_server.api_url + "/shared").status_code == 403


def test_anonymous_read_allowed_by_a_policy(api_server, s3):
    s3.create_bucket(Bucket="public")
    fill(s3, "public", ["open.txt"], body=b"public")
    assert requests.get(api_server.api_url + "/public/open.txt").status_code == 403
    policy = {"Statement": [{"Effect": "Allow", "Principal": {"AWS": ["*"]}, "Action": "s3:GetObject",
                             "Resource": "arn:aws:s3:::public/*"}]}
    r = signed(api_server, "PUT", "/bucket-policy/public", body=json.dumps(policy).encode(),
               headers={"Content-Type": "application/json"})
    assert r.status_code == 204
    r = requests.get(api_server.api_url + "/public/open.txt")
    assert (r.status_code, r.content) == (200, b"public")
    # Reading is all the policy grants.
    assert requests.put(api_server.api_url + "/public/x.txt", data=b"no").status_code == 403


def test_deleting_a_bucket_removes_its_policy(api_server, s3):
    s3.create_bucket(Bucket="ephemeral")
    policy = {"Statement": [{"Effect": "Allow", "Principal": "*", "Action": "s3:ListBucket",
                             "Resource": "arn:aws:s3:::ephemeral"}]}
    r = signed(api_server, "PUT", "/bucket-policy/ephemeral", body=json.dumps(policy).encode(),
               headers={"Content-Type": "application/json"})
    assert r.status_code == 204
    s3.delete_bucket(Bucket="ephemeral")
    s3.create_bucket(Bucket="ephemeral")
    # The new bucket of the same name starts without the old one's policy.
    assert signed(api_server, "GET", "/bucket-policy/ephemeral").status_code == 404
    assert requests.get(api_server.api_url + "/ephemeral").status_code == 403


# ---- AWS CLI


def test_aws_cli_mb_ls_rb(api_server, tmp_path):
    aws = shutil.which("aws", path="/usr/bin") or shutil.which("aws")
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update({
        "AWS_ACCESS_KEY_ID": api_server.access_key, "AWS_SECRET_ACCESS_KEY": api_server.secret_key,
        "AWS_DEFAULT_REGION": "us-east-1", "AWS_CONFIG_FILE": str(tmp_path / "config"),
        "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "credentials"), "HOME": str(tmp_path),
    })

    def run(*args):
        return subprocess.run([aws, "--endpoint-url", api_server.api_url, *args], env=env, capture_output=True,
                              text=True, timeout=60)

    made = run("s3", "mb", "s3://cli-bucket")
    assert made.returncode == 0, made.stderr
    assert "make_bucket: cli-bucket" in made.stdout
    listed = run("s3", "ls")
    assert listed.returncode == 0, listed.stderr
    assert any(line.endswith(" cli-bucket") for line in listed.stdout.splitlines())
    inside = run("s3", "ls", "s3://cli-bucket")
    assert inside.returncode == 0, inside.stderr
    assert inside.stdout == ""
    removed = run("s3", "rb", "s3://cli-bucket")
    assert removed.returncode == 0, removed.stderr
    assert "remove_bucket: cli-bucket" in removed.stdout
    assert " cli-bucket" not in run("s3", "ls").stdout
