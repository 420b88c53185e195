"""S3 object operations over plain HTTP, where the exact bytes and headers matter."""
import hashlib
import os
import re
import time
from urllib.parse import quote

import pytest
import requests

# Keys that clients mangle most easily: spaces, percent signs, plus signs, unicode, deep paths.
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


def creds(server, **extra):
    return {"X-Access-Key": server.access_key, "X-Secret-Key": server.secret_key, **extra}


def url(server, bucket, key=None):
    return server.api_url + "/" + bucket + ("" if key is None else "/" + quote(key, safe="/"))


def call(server, method, bucket, key=None, data=None, **headers):
    return requests.request(method, url(server, bucket, key), data=data, headers=creds(server, **headers))


@pytest.fixture(scope="module")
def bucket(server):
    r = call(server, "PUT", "objects")
    assert r.status_code == 200, r.text
    return "objects"


def md5(data):
    return hashlib.md5(data).hexdigest()


def error_code(r):
    m = re.search(r"<Code>(.*?)</Code><Message>(.*?)</Message>", r.text)
    assert m, r.text
    return m.groups()


def test_put_get_head_delete_with_user_metadata(server, bucket):
    body = b"hello world"
    r = call(server, "PUT", bucket, "notes/hello.txt", body, **{"x-amz-meta-color": "blue",
                                                                 "X-Amz-Meta-Content-OWNER": "ann",
                                                                 "x-amz-meta-with_underscore": "u"})
    assert r.status_code == 200 and r.content == b""
    assert r.headers["ETag"] == f'"{md5(body)}"'

    g = call(server, "GET", bucket, "notes/hello.txt")
    assert g.status_code == 200 and g.content == body
    assert g.headers["ETag"] == f'"{md5(body)}"'
    assert g.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert g.headers["Content-Length"] == "11"
    assert g.headers["Accept-Ranges"] == "bytes"
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", g.headers["Last-Modified"])
    assert g.headers["X-Amz-Meta-Color"] == "blue"
    assert g.headers["X-Amz-Meta-Content-Owner"] == "ann"
    assert g.headers["X-Amz-Meta-With-Underscore"] == "u"
    assert g.headers["X-Amz-Meta-__etag__"] == md5(body)
    assert g.headers["X-Amz-Meta-__size__"] == "11"

    h = call(server, "HEAD", bucket, "notes/hello.txt")
    assert h.status_code == 200 and h.content == b""
    assert h.headers["Content-Type"] == "text/plain"
    assert h.headers["Content-Length"] == "11"
    assert h.headers["ETag"] == g.headers["ETag"]
    assert h.headers["X-Amz-Meta-Color"] == "blue"

    d = call(server, "DELETE", bucket, "notes/hello.txt")
    assert d.status_code == 204 and d.content == b""
    assert call(server, "GET", bucket, "notes/hello.txt").status_code == 404
    assert call(server, "DELETE", bucket, "notes/hello.txt").status_code == 204
    assert not (server.root / bucket / "notes").exists()


@pytest.mark.parametrize("key,content_type,accepted", [
    ("index.html", "text/html; charset=utf-8", True),
    ("notes.txt", "text/html; charset=utf-8", False),
    ("app.js", "text/javascript", False),
    ("app.js", "application/javascript", True),
    ("image.svg", "image/svg+xml", True),
    ("a.html", "text/plain", True),
    ("old.site/index", "text/html", False),
])
def test_content_type_rule(server, bucket, key, content_type, accepted):
    r = call(server, "PUT", bucket, "ct/" + key, b"<x>", **{"Content-Type": content_type})
    if accepted:
        assert r.status_code == 200, r.text
        return
    assert r.status_code == 400
    assert error_code(r) == ("InvalidArgument",
                             f"Content-Type '{content_type}' is potentially dangerous and not allowed for object key "
                             f"'ct/{key}'. Use a safe Content-Type or rename the file with an appropriate extension.")
    assert call(server, "GET", bucket, "ct/" + key).status_code == 404


def test_media_type_is_guessed_from_the_key(server, bucket):
    assert call(server, "PUT", bucket, "mt/a.html", b"<p>", **{"Content-Type": "text/plain"}).status_code == 200
    assert call(server, "GET", bucket, "mt/a.html").headers["Content-Type"] == "text/html; charset=utf-8"
    assert call(server, "PUT", bucket, "mt/blob", b"\0").status_code == 200
    assert call(server, "GET", bucket, "mt/blob").headers["Content-Type"] == "application/octet-stream"


def test_missing_object_and_missing_bucket(server, bucket):
    for b, k in ((bucket, "no/such.txt"), ("no-such-bucket", "x.txt")):
        r = call(server, "GET", b, k)
        assert r.status_code == 404
        assert error_code(r) == ("NoSuchKey", "Object not found")
    r = call(server, "PUT", "no-such-bucket", "x.txt", b"x")
    assert r.status_code == 404 and error_code(r) == ("NoSuchBucket", "Bucket does not exist")


def test_aws_chunked_bodies(server, bucket):
    signed = (b"5;chunk-signature=" + b"a" * 64 + b"\r\nhello\r\n"
              b"0;chunk-signature=" + b"b" * 64 + b"\r\n\r\n")
    r = call(server, "PUT", bucket, "chunked/signed.txt", signed, **{"Content-Encoding": "aws-chunked"})
    assert r.status_code == 200 and r.headers["ETag"] == f'"{md5(b"hello")}"'
    unsigned_trailer = b"3\r\nabc\r\n0\r\nx-amz-checksum-crc32:NSRBwg==\r\n\r\n"
    r = call(server, "PUT", bucket, "chunked/trailer.txt", unsigned_trailer,
             **{"Content-Encoding": "aws-chunked", "x-amz-trailer": "x-amz-checksum-crc32"})
    assert r.status_code == 200
    assert call(server, "GET", bucket, "chunked/trailer.txt").content == b"abc"

    short = b"6\r\nhello\r\n0\r\n\r\n"  # one byte fewer than declared
    r = call(server, "PUT", bucket, "chunked/short.txt", short, **{"Content-Encoding": "aws-chunked"})
    assert r.status_code == 500
    assert "<Error>" not in r.text
    assert call(server, "GET", bucket, "chunked/short.txt").status_code == 404


def test_byte_ranges(server, bucket):
    data = os.urandom(100_000)
    assert call(server, "PUT", bucket, "range.bin", data).status_code == 200
    cases = [("bytes=0-9", 0, 9), ("bytes=99990-", 99990, 99999), ("bytes=-100", 99900, 99999),
             ("bytes=50000-999999", 50000, 99999), ("bytes=7-7", 7, 7)]
    for header, first, last in cases:
        r = call(server, "GET", bucket, "range.bin", Range=header)
        assert r.status_code == 206, header
        assert r.headers["Content-Range"] == f"bytes {first}-{last}/100000"
        assert r.headers["Content-Length"] == str(last - first + 1)
        assert r.headers["ETag"] == f'"{md5(data)}"'
        assert r.content == data[first:last + 1]

    for header in ("bytes=100000-", "bytes=200000-300000", "bytes=-0"):
        r = call(server, "GET", bucket, "range.bin", Range=header)
        assert r.status_code == 416, header
        assert r.headers["Content-Range"] == "bytes */100000"
        assert error_code(r)[0] == "InvalidRange"

    for header in ("bytes=0-1,5-9", "bytes=9-0", "bytes=a-b", "pages=1-2"):
        r = call(server, "GET", bucket, "range.bin", Range=header)
        assert r.status_code == 200, header
        assert "Content-Range" not in r.headers
        assert r.content == data


def test_awkward_keys_round_trip_over_http(server, bucket):
    for i, key in enumerate(AWKWARD_KEYS):
        body = f"content {i}".encode()
        assert call(server, "PUT", bucket, key, body).status_code == 200, key
        g = call(server, "GET", bucket, key)
        assert g.status_code == 200 and g.content == body, key
    # Each sits at its own path on disk, the key's segments as directories.
    assert (server.root / bucket / "ünïcödé" / "日本語 ファイル.txt").read_bytes() == b"content 3"
    assert (server.root / bucket / "percent%20literal%.txt").is_file()


def test_copy(server, bucket):
    r = requests.put(url(server, bucket, "copy/dest.txt"), headers={"x-amz-copy-source": "photos"})
    assert r.status_code == 400 and error_code(r) == ("InvalidArgument", "Invalid x-amz-copy-source format")

    src = "copy/src dir/a+b%.txt"
    assert call(server, "PUT", bucket, src, b"copy me", **{"x-amz-meta-color": "blue"}).status_code == 200
    source = quote(f"/{bucket}/{src}")
    r = call(server, "PUT", bucket, "copy/kept.txt", **{"x-amz-copy-source": source})
    assert r.status_code == 200, r.text
    m = re.fullmatch(r"<CopyObjectResult><LastModified>(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)"
                     r"</LastModified><ETag>\"([0-9a-f]{32})\"</ETag></CopyObjectResult>", r.text)
    assert m and m.group(3) == md5(b"copy me"), r.text
    assert r.headers["Content-Type"] == "application/xml; charset=utf-8"
    kept = call(server, "HEAD", bucket, "copy/kept.txt")
    assert kept.headers["X-Amz-Meta-Color"] == "blue"

    r = call(server, "PUT", bucket, "copy/replaced.txt",
             **{"x-amz-copy-source": source, "x-amz-metadata-directive": "REPLACE", "x-amz-meta-shape": "round"})
    assert r.status_code == 200
    replaced = call(server, "GET", bucket, "copy/replaced.txt")
    assert replaced.content == b"copy me"
    metas = {k for k in replaced.headers if k.lower().startswith("x-amz-meta-")}
    assert metas == {"X-Amz-Meta-Shape", "X-Amz-Meta-__etag__", "X-Amz-Meta-__size__"}

    r = call(server, "PUT", bucket, "copy/x.txt", **{"x-amz-copy-source": f"{bucket}/copy/none"})
    assert r.status_code == 404 and error_code(r) == ("NoSuchKey", "Source object not found")

    # Onto itself: the content stays, the metadata is replaced.
    r = call(server, "PUT", bucket, src, **{"x-amz-copy-source": source, "x-amz-metadata-directive": "REPLACE"})
    assert r.status_code == 200
    same = call(server, "GET", bucket, src)
    assert same.content == b"copy me" and "X-Amz-Meta-Color" not in same.headers


def test_etag_of_a_file_changed_behind_the_servers_back(server, bucket):
    assert call(server, "PUT", bucket, "md5/file.txt", b"original").status_code == 200
    path = server.root / bucket / "md5" / "file.txt"
    # Let the file age past the point where the server starts remembering its digest, then read
    # it twice so the remembered digest is what answers.
    time.sleep(2.5)
    for _ in range(2):
        assert call(server, "HEAD", bucket, "md5/file.txt").headers["ETag"] == f'"{md5(b"original")}"'
    st = os.stat(path)
    with open(path, "r+b") as f:  # same inode, same size ...
        f.write(b"modified")
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))  # ... and the old modification time
    g = call(server, "GET", bucket, "md5/file.txt")
    assert g.content == b"modified"
    assert g.headers["ETag"] == f'"{md5(b"modified")}"'
    assert call(server, "HEAD", bucket, "md5/file.txt").headers["ETag"] == f'"{md5(b"modified")}"'



def test_metadata_of_a_sidecar_changed_behind_the_servers_back(server, bucket):
    assert call(server, "PUT", bucket, "meta/side.txt", b"x", **{"x-amz-meta-colour": "red"}).status_code == 200
    sidecar = server.root / ".harlix.sys" / "buckets" / bucket / "meta" / "meta" / "side.txt.meta.json"
    time.sleep(2.5)  # old enough for the server to remember what it read
    for _ in range(2):
        assert call(server, "HEAD", bucket, "meta/side.txt").headers["x-amz-meta-colour"] == "red"
    st = os.stat(sidecar)
    text = sidecar.read_bytes()
    with open(sidecar, "r+b") as f:  # same inode, same size, old modification time
        f.write(text.replace(b'"red"', b'"tan"'))
    os.utime(sidecar, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert call(server, "GET", bucket, "meta/side.txt").headers["x-amz-meta-colour"] == "tan"

    # Written again through the server, at once.
    assert call(server, "PUT", bucket, "meta/side.txt", b"y", **{"x-amz-meta-colour": "blue"}).status_code == 200
    assert call(server, "HEAD", bucket, "meta/side.txt").headers["x-amz-meta-colour"] == "blue"
    sidecar.unlink()
    assert "x-amz-meta-colour" not in call(server, "HEAD", bucket, "meta/side.txt").headers

def rss_peak_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def api_pid(server):
    """The API child process of the command (the command itself only supervises it in api mode)."""
    children = open(f"/proc/{server.proc.pid}/task/{server.proc.pid}/children").read().split()
    return int(children[0]) if children else server.proc.pid


class PatternBody:
    """A request body of `size` bytes produced as it is sent (requests reads it block by block)."""

    def __init__(self, size):
        self.size = size
        self.sent = 0
        self.block = os.urandom(1024 * 1024)

    def __len__(self):
        return self.size - self.sent

    def read(self, n=-1):
        n = self.size - self.sent if n is None or n < 0 else min(n, self.size - self.sent)
        start = self.sent % len(self.block)
        piece = (self.block[start:] + self.block)[:min(n, len(self.block))]
        self.sent += len(piece)
        return piece


def test_large_get_streams_with_flat_memory(make_server):
    server = make_server(mode="api")
    assert call(server, "PUT", "big").status_code == 200
    size = 256 * 1024 * 1024
    r = requests.put(url(server, "big", "large.bin"), data=PatternBody(size), headers=creds(server))
    assert r.status_code == 200, r.text
    pid = api_pid(server)
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # reset the peak resident size
    before = rss_peak_kib(pid)
    digest = hashlib.md5()
    received = 0
    with requests.get(url(server, "big", "large.bin"), headers=creds(server), stream=True) as g:
        assert g.status_code == 200
        for piece in g.iter_content(1024 * 1024):
            digest.update(piece)
            received += len(piece)
    assert received == size
    assert f'"{digest.hexdigest()}"' == g.headers["ETag"]
    grown_kib = rss_peak_kib(pid) - before
    # The object is 256 MiB; the server's peak grows by a few blocks at most.
    assert grown_kib < 16 * 1024, f"peak resident size grew by {grown_kib} KiB"
