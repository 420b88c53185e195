"""Disk full: on a small tmpfs storage root, a write, a copy and a multipart completion that run
out of space answer 507 InsufficientStorage as an S3 error document, leave what was stored before
untouched and no temporary file behind, and the server goes on serving once space is freed.

Needs root (to mount the tmpfs); skipped with the reason otherwise.
"""
import hashlib
import os
import re
import subprocess
from urllib.parse import quote

import boto3
import pytest
import requests
from botocore.config import Config

MiB = 1024 * 1024
SIZE_MIB = 16


@pytest.fixture
def small_root(tmp_path):
    root = tmp_path / "small"
    root.mkdir()
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SIZE_MIB}m", "tmpfs", str(root)],
                       check=True, capture_output=True, timeout=10)
    except (OSError, subprocess.SubprocessError) as e:
        detail = getattr(e, "stderr", b"") or b""
        pytest.skip(f"cannot mount a {SIZE_MIB} MiB tmpfs here (needs root): {e} {detail.decode(errors='replace')}")
    yield root
    subprocess.run(["umount", "-l", str(root)], check=False, capture_output=True, timeout=10)


@pytest.fixture
def server(make_server, small_root):
    s = make_server(mode="api", storage_root=small_root)
    assert requests.put(f"{s.api_url}/full", headers=creds(s)).status_code == 200
    return s


def creds(server, **extra):
    return {"X-Access-Key": server.access_key, "X-Secret-Key": server.secret_key, **extra}


def url(server, key):
    return f"{server.api_url}/full/{quote(key, safe='/')}"


def put(server, key, body, **headers):
    return requests.put(url(server, key), data=body, headers=creds(server, **headers), timeout=30)


def get(server, key):
    return requests.get(url(server, key), headers=creds(server), timeout=30)


def free_bytes(root):
    st = os.statvfs(root)
    return st.f_bavail * st.f_frsize


def data(tag, size):
    seed = hashlib.sha256(tag.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def fill(server, root, leave):
    """Stores a filler object that leaves about `leave` bytes free."""
    body = data("filler", free_bytes(root) - leave)
    assert put(server, "filler", body).status_code == 200
    return body


def assert_insufficient_storage(r):
    assert r.status_code == 507, (r.status_code, r.text[:500])
    assert r.headers["Content-Type"].startswith("application/xml")
    m = re.search(r"<Code>(.*?)</Code><Message>(.*?)</Message>", r.text)
    assert m and m.group(1) == "InsufficientStorage", r.text


def temp_files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.is_file() and (p.name.endswith(".tmp") or ".tmp-" in p.name))


def test_put_that_runs_out_of_space(server, small_root):
    old = data("old", 100 * 1024)
    assert put(server, "doc.bin", old).status_code == 200

    # An overwrite and a new key, each larger than the whole volume.
    too_big = data("big", (SIZE_MIB + 4) * MiB)
    for key in ("doc.bin", "new.bin"):
        assert_insufficient_storage(put(server, key, too_big))
        assert temp_files(small_root) == []
    assert get(server, "doc.bin").content == old
    assert get(server, "new.bin").status_code == 404
    assert temp_files(small_root) == []

    # Almost full: a write that does not fit fails, one that fits works, and after space is
    # freed the failed one goes through.
    fill(server, small_root, leave=MiB)
    mid = data("mid", 3 * MiB)
    assert_insufficient_storage(put(server, "mid.bin", mid))
    assert put(server, "tiny.txt", b"still here").status_code == 200
    assert get(server, "tiny.txt").content == b"still here"
    assert requests.delete(url(server, "filler"), headers=creds(server)).status_code == 204
    assert put(server, "mid.bin", mid).status_code == 200
    assert get(server, "mid.bin").content == mid
    assert get(server, "doc.bin").content == old
    assert temp_files(small_root) == []


def test_copy_that_runs_out_of_space(server, small_root):
    source = data("source", 4 * MiB)
    assert put(server, "source.bin", source).status_code == 200
    previous = b"previous destination"
    assert put(server, "dest.bin", previous).status_code == 200
    fill(server, small_root, leave=MiB)

    r = requests.put(url(server, "dest.bin"), headers=creds(server, **{"x-amz-copy-source": "/full/source.bin"}))
    assert_insufficient_storage(r)
    assert get(server, "dest.bin").content == previous
    assert temp_files(small_root) == []

    assert requests.delete(url(server, "filler"), headers=creds(server)).status_code == 204
    r = requests.put(url(server, "dest.bin"), headers=creds(server, **{"x-amz-copy-source": "/full/source.bin"}))
    assert r.status_code == 200, r.text
    assert get(server, "dest.bin").content == source


def test_multipart_completion_that_runs_out_of_space(server, small_root):
    s3 = boto3.client(
        "s3", endpoint_url=server.api_url, region_name="us-east-1",
        aws_access_key_id=server.access_key, aws_secret_access_key=server.secret_key,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}),
    )
    parts = [data(f"part{i}", 2 * MiB) for i in range(3)]
    upload_id = s3.create_multipart_upload(Bucket="full", Key="assembled.bin")["UploadId"]
    done = [{"PartNumber": i, "ETag": s3.upload_part(Bucket="full", Key="assembled.bin", UploadId=upload_id,
                                                     PartNumber=i, Body=p)["ETag"]}
            for i, p in enumerate(parts, 1)]
    # The parts are stored; assembling them needs as much again, which is not there.
    fill(server, small_root, leave=2 * MiB)

    body = "<CompleteMultipartUpload>" + "".join(
        f"<Part><PartNumber>{p['PartNumber']}</PartNumber><ETag>{p['ETag']}</ETag></Part>" for p in done
    ) + "</CompleteMultipartUpload>"
    r = requests.post(url(server, "assembled.bin") + f"?uploadId={upload_id}", data=body, headers=creds(server))
    assert_insufficient_storage(r)
    assert get(server, "assembled.bin").status_code == 404
    assert temp_files(small_root) == []
    # The upload is intact and completes once there is room.
    assert [p["PartNumber"] for p in s3.list_parts(Bucket="full", Key="assembled.bin", UploadId=upload_id)["Parts"]] == [1, 2, 3]
    assert requests.delete(url(server, "filler"), headers=creds(server)).status_code == 204
    s3.complete_multipart_upload(Bucket="full", Key="assembled.bin", UploadId=upload_id,
                                 MultipartUpload={"Parts": done})
    assert get(server, "assembled.bin").content == b"".join(parts)
