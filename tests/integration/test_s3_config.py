"""Bucket and object sub-resources with boto3 and raw HTTP: versioning, tags, CORS rules, default
encryption, lifecycle rules, location, ACL, version listing and quota."""
import boto3
import pytest
import requests
from botocore.config import Config
from botocore.exceptions import ClientError

S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"


def s3_client(server):
    return boto3.client(
        "s3", endpoint_url=server.api_url, region_name="us-east-1",
        aws_access_key_id=server.access_key, aws_secret_access_key=server.secret_key,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}),
    )


def error_code(err):
    return err.value.response["Error"]["Code"], err.value.response["ResponseMetadata"]["HTTPStatusCode"]


@pytest.fixture(scope="module")
def s3(api_server):
    return s3_client(api_server)


@pytest.fixture
def bucket(s3, request):
    name = request.node.name.replace("_", "-")[:50].strip("-")
    s3.create_bucket(Bucket=name)
    return name


def raw(server, method, path, body=b"", headers=None):
    """A request with header credentials, for exact bytes and the system's own JSON."""
    h = {"X-Access-Key": server.access_key, "X-Secret-Key": server.secret_key, **(headers or {})}
    return requests.request(method, server.api_url + path, data=body, headers=h, timeout=30)


def test_versioning(s3, bucket):
    assert s3.get_bucket_versioning(Bucket=bucket)["Status"] == "Suspended"
    s3.put_bucket_versioning(Bucket=bucket, VersioningConfiguration={"Status": "Enabled"})
    assert s3.get_bucket_versioning(Bucket=bucket)["Status"] == "Enabled"
    s3.put_bucket_versioning(Bucket=bucket, VersioningConfiguration={"Status": "Suspended"})
    assert s3.get_bucket_versioning(Bucket=bucket)["Status"] == "Suspended"


def test_bucket_tagging(s3, bucket):
    with pytest.raises(ClientError) as err:
        s3.get_bucket_tagging(Bucket=bucket)
    assert error_code(err) == ("NoSuchTagSet", 404)
    tags = [{"Key": "env", "Value": "prod"}, {"Key": "team", "Value": "  "}]
    s3.put_bucket_tagging(Bucket=bucket, Tagging={"TagSet": tags})
    assert s3.get_bucket_tagging(Bucket=bucket)["TagSet"] == tags
    with pytest.raises(ClientError) as err:
        s3.put_bucket_tagging(Bucket=bucket, Tagging={"TagSet": [{"Key": f"k{i}", "Value": "v"} for i in range(51)]})
    assert error_code(err) == ("InvalidTag", 400)
    s3.delete_bucket_tagging(Bucket=bucket)
    with pytest.raises(ClientError) as err:
        s3.get_bucket_tagging(Bucket=bucket)
    assert error_code(err) == ("NoSuchTagSet", 404)


def test_object_tagging(s3, bucket):
    s3.put_object(Bucket=bucket, Key="dir/a.txt", Body=b"hello")
    assert s3.get_object_tagging(Bucket=bucket, Key="dir/a.txt")["TagSet"] == []
    tags = [{"Key": "colour", "Value": "blue"}]
    s3.put_object_tagging(Bucket=bucket, Key="dir/a.txt", Tagging={"TagSet": tags})
    assert s3.get_object_tagging(Bucket=bucket, Key="dir/a.txt")["TagSet"] == tags
    assert s3.get_object(Bucket=bucket, Key="dir/a.txt")["Body"].read() == b"hello"
    s3.delete_object_tagging(Bucket=bucket, Key="dir/a.txt")
    assert s3.get_object_tagging(Bucket=bucket, Key="dir/a.txt")["TagSet"] == []
    with pytest.raises(ClientError) as err:
        s3.get_object_tagging(Bucket=bucket, Key="missing.txt")
    assert error_code(err) == ("NoSuchKey", 404)
    assert err.value.response["Error"]["Message"] == "Object does not exist"


def test_cors(s3, bucket):
    with pytest.raises(ClientError) as err:
        s3.get_bucket_cors(Bucket=bucket)
    assert error_code(err) == ("NoSuchCORSConfiguration", 404)
    s3.put_bucket_cors(Bucket=bucket, CORSConfiguration={"CORSRules": [
        {"AllowedOrigins": ["https://a.example"], "AllowedMethods": ["get", "PUT"], "AllowedHeaders": ["*"],
         "ExposeHeaders": ["ETag"], "MaxAgeSeconds": 300},
        {"AllowedOrigins": ["*"], "AllowedMethods": ["HEAD"]},
    ]})
    assert s3.get_bucket_cors(Bucket=bucket)["CORSRules"] == [
        {"AllowedOrigins": ["https://a.example"], "AllowedMethods": ["GET", "PUT"], "AllowedHeaders": ["*"],
         "ExposeHeaders": ["ETag"], "MaxAgeSeconds": 300},
        {"AllowedOrigins": ["*"], "AllowedMethods": ["HEAD"]},
    ]
    s3.delete_bucket_cors(Bucket=bucket)
    with pytest.raises(ClientError) as err:
        s3.get_bucket_cors(Bucket=bucket)
    assert error_code(err) == ("NoSuchCORSConfiguration", 404)


def test_encryption(api_server, s3, bucket):
    with pytest.raises(ClientError) as err:
        s3.get_bucket_encryption(Bucket=bucket)
    assert error_code(err) == ("ServerSideEncryptionConfigurationNotFoundError", 404)
    s3.put_bucket_encryption(Bucket=bucket, ServerSideEncryptionConfiguration={"Rules": [
        {"ApplyServerSideEncryptionByDefault": {"SSEAlgorithm": "aws:kms", "KMSMasterKeyID": "key-1"},
         "BucketKeyEnabled": True}]})
    rules = s3.get_bucket_encryption(Bucket=bucket)["ServerSideEncryptionConfiguration"]["Rules"]
    assert rules == [{"ApplyServerSideEncryptionByDefault": {"SSEAlgorithm": "aws:kms", "KMSMasterKeyID": "key-1"},
                      "BucketKeyEnabled": True}]
    r = raw(api_server, "DELETE", f"/{bucket}?encryption")
    assert r.status_code == 405 and r.headers["Allow"] == "GET, PUT"
    assert raw(api_server, "PUT", f"/{bucket}?encryption").status_code == 204
    with pytest.raises(ClientError) as err:
        s3.get_bucket_encryption(Bucket=bucket)
    assert error_code(err) == ("ServerSideEncryptionConfigurationNotFoundError", 404)


def test_lifecycle(api_server, s3, bucket):
    with pytest.raises(ClientError) as err:
        s3.get_bucket_lifecycle_configuration(Bucket=bucket)
    assert error_code(err) == ("NoSuchLifecycleConfiguration", 404)
    s3.put_bucket_lifecycle_configuration(Bucket=bucket, LifecycleConfiguration={"Rules": [
        {"ID": "r1", "Filter": {"Prefix": "logs/"}, "Status": "Disabled", "Expiration": {"Days": 30}},
        {"ID": "r2", "Filter": {"Prefix": ""}, "Status": "Enabled",
         "NoncurrentVersionExpiration": {"NoncurrentDays": 7},
         "AbortIncompleteMultipartUpload": {"DaysAfterInitiation": 2}},
    ]})
    assert s3.get_bucket_lifecycle_configuration(Bucket=bucket)["Rules"] == [
        {"ID": "r1", "Filter": {"Prefix": "logs/"}, "Status": "Disabled", "Expiration": {"Days": 30}},
        {"ID": "r2", "Filter": {}, "Status": "Enabled", "NoncurrentVersionExpiration": {"NoncurrentDays": 7},
         "AbortIncompleteMultipartUpload": {"DaysAfterInitiation": 2}},
    ]
    # The same rule sent without a namespace is rendered back in the S3 namespace.
    r = raw(api_server, "PUT", f"/{bucket}?lifecycle",
            b"<LifecycleConfiguration><Rule><ID>r1</ID><Filter><Prefix>logs/</Prefix></Filter>"
            b"<Status>Disabled</Status><Expiration><Days>30</Days></Expiration></Rule></LifecycleConfiguration>")
    assert (r.status_code, r.content) == (200, b"")
    r = raw(api_server, "GET", f"/{bucket}?lifecycle")
    assert r.text == (f'<LifecycleConfiguration xmlns="{S3_NS}"><Rule><ID>r1</ID><Filter><Prefix>logs/</Prefix>'
                      "</Filter><Status>Disabled</Status><Expiration><Days>30</Days></Expiration></Rule>"
                      "</LifecycleConfiguration>")
    r = raw(api_server, "PUT", f"/{bucket}?lifecycle",
            b"<LifecycleConfiguration><Rule><Expiration><Days>x</Days></Expiration></Rule></LifecycleConfiguration>")
    assert r.status_code == 400 and "<Code>MalformedXML</Code>" in r.text
    s3.delete_bucket_lifecycle(Bucket=bucket)
    with pytest.raises(ClientError) as err:
        s3.get_bucket_lifecycle_configuration(Bucket=bucket)
    assert error_code(err) == ("NoSuchLifecycleConfiguration", 404)


def test_location_and_acl(api_server, s3, bucket, make_server):
    assert s3.get_bucket_location(Bucket=bucket)["LocationConstraint"] is None
    acl = s3.get_bucket_acl(Bucket=bucket)
    assert acl["Owner"]["ID"] == api_server.access_key
    assert [(g["Grantee"]["ID"], g["Grantee"]["Type"], g["Permission"]) for g in acl["Grants"]] == [
        (api_server.access_key, "CanonicalUser", "FULL_CONTROL")]
    s3.put_bucket_acl(Bucket=bucket, ACL="public-read")
    assert s3.get_bucket_acl(Bucket=bucket)["Grants"] == acl["Grants"]
    # An object's ACL reads the same; a missing object has none.
    s3.put_object(Bucket=bucket, Key="acl/object", Body=b"x")
    object_acl = s3.get_object_acl(Bucket=bucket, Key="acl/object")
    assert (object_acl["Owner"], object_acl["Grants"]) == (acl["Owner"], acl["Grants"])
    s3.put_object_acl(Bucket=bucket, Key="acl/object", ACL="private")
    with pytest.raises(ClientError) as missing:
        s3.get_object_acl(Bucket=bucket, Key="acl/missing")
    assert missing.value.response["Error"]["Code"] == "NoSuchKey"

    frankfurt = make_server(mode="api", env={"AWS_REGION": "eu-central-1"})
    client = boto3.client(
        "s3", endpoint_url=frankfurt.api_url, region_name="eu-central-1",
        aws_access_key_id=frankfurt.access_key, aws_secret_access_key=frankfurt.secret_key,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
    client.create_bucket(Bucket="fra", CreateBucketConfiguration={"LocationConstraint": "eu-central-1"})
    assert client.get_bucket_location(Bucket="fra")["LocationConstraint"] == "eu-central-1"


def test_list_object_versions(s3, bucket):
    s3.put_bucket_versioning(Bucket=bucket, VersioningConfiguration={"Status": "Enabled"})
    for body in (b"one", b"two", b"three"):
        s3.put_object(Bucket=bucket, Key="a", Body=body)
    s3.put_object(Bucket=bucket, Key="b", Body=b"bee")

    page = s3.list_object_versions(Bucket=bucket, MaxKeys=2)
    versions = page["Versions"]
    assert [(v["Key"], v["VersionId"], v["IsLatest"], v["Size"]) for v in versions] == [
        ("a", "null", True, 5), ("a", versions[1]["VersionId"], False, 3)]
    assert versions[1]["VersionId"] != "null"
    assert page["IsTruncated"] is True and page["NextKeyMarker"] == "a"

    rest = s3.list_object_versions(Bucket=bucket, KeyMarker=page["NextKeyMarker"])
    assert [(v["Key"], v["IsLatest"]) for v in rest["Versions"]] == [("b", True)]
    assert rest["IsTruncated"] is False

    # The paginator sends NextKeyMarker and NextVersionIdMarker back and loses no version.
    pages = s3.get_paginator("list_object_versions").paginate(Bucket=bucket, PaginationConfig={"PageSize": 1})
    paged = [(v["Key"], v["VersionId"]) for page in pages for v in page.get("Versions", [])]
    assert len(paged) == 4 and len(set(paged)) == 4

    everything = s3.list_object_versions(Bucket=bucket, Delimiter="/")
    assert [(v["Key"], v["IsLatest"], v["Size"]) for v in everything["Versions"]] == [
        ("a", True, 5), ("a", False, 3), ("a", False, 3), ("b", True, 3)]
    assert everything["Delimiter"] == "/" and "CommonPrefixes" not in everything


def test_quota(api_server, s3, bucket):
    json_type = {"Content-Type": "application/json"}
    r = raw(api_server, "GET", f"/{bucket}?quota")
    assert r.status_code == 404 and "<Code>NoSuchQuotaConfiguration</Code>" in r.text
    assert raw(api_server, "PUT", f"/{bucket}?quota", b'{"max_objects": 2}', json_type).status_code == 204
    s3.put_object(Bucket=bucket, Key="a", Body=b"12345")
    r = raw(api_server, "GET", f"/{bucket}?quota")
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    assert r.json() == {"quota": {"max_bytes": None, "max_objects": 2}, "usage": {"bytes": 5, "objects": 1}}

    # A new quota replaces the old one whole.
    assert raw(api_server, "PUT", f"/{bucket}?quota", b'{"max_size_bytes": 8}', json_type).status_code == 204
    assert raw(api_server, "GET", f"/{bucket}?quota").json()["quota"] == {"max_bytes": 8, "max_objects": None}
    with pytest.raises(ClientError) as err:
        s3.put_object(Bucket=bucket, Key="b", Body=b"123456")
    assert error_code(err) == ("QuotaExceeded", 403)

    for body, code, message in [
        (b'{"max_size_bytes": -1}', "InvalidArgument", "max_size_bytes must be non-negative"),
        (b"{}", "MalformedRequest", "Request body must be JSON with quota limits"),
        (b"[1, 2]", "MalformedRequest", "Request body must be JSON with quota limits"),
        (b'{"max_objects": null}', "InvalidArgument", "At least one of max_size_bytes or max_objects is required"),
    ]:
        r = raw(api_server, "PUT", f"/{bucket}?quota", body, json_type)
        assert r.status_code == 400, body
        assert f"<Code>{code}</Code><Message>{message}</Message>" in r.text, body

    assert raw(api_server, "DELETE", f"/{bucket}?quota").status_code == 204
    assert raw(api_server, "GET", f"/{bucket}?quota").status_code == 404
    s3.put_object(Bucket=bucket, Key="b", Body=b"123456")
