"""Crash consistency: the API process is killed with SIGKILL while PUTs, copies and multipart
completions run at once; after a restart every acknowledged write reads back exactly, nothing
partial is visible and no temporary file is left behind.

HARLIX_CRASH_ROUNDS (default 3) sets how many kill-and-restart rounds the test runs.
"""
import hashlib
import os
import random
import re
import signal
import threading
import time
from pathlib import Path
from urllib.parse import quote

import boto3
import pytest
import requests
from botocore.config import Config

MiB = 1024 * 1024
ROUNDS = int(os.environ.get("HARLIX_CRASH_ROUNDS", "3"))
BUCKET = "crash"


def api_child_pid(server):
    """The process that serves S3: in mode "both" the child of the harlix command."""
    children = Path(f"/proc/{server.proc.pid}/task/{server.proc.pid}/children").read_text().split()
    assert len(children) == 1, children
    return int(children[0])


def creds(server):
    return {"X-Access-Key": server.access_key, "X-Secret-Key": server.secret_key}


def obj_url(server, key):
    return f"{server.api_url}/{BUCKET}/{quote(key, safe='/')}"


def s3_client(server):
    return boto3.client(
        "s3", endpoint_url=server.api_url, region_name="us-east-1",
        aws_access_key_id=server.access_key, aws_secret_access_key=server.secret_key,
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                      connect_timeout=5, read_timeout=30),
    )


def content(tag, size):
    """Bytes that differ throughout, so a torn or misplaced block changes the digest."""
    seed = hashlib.sha256(tag.encode()).digest()
    block = (seed * (64 * 1024 // len(seed)))
    out = bytearray()
    i = 0
    while len(out) < size:
        out += i.to_bytes(4, "big") + block[4:]
        i += 1
    return bytes(out[:size])


class Ledger:
    """What the clients know: per key, the content of the last acknowledged write and of the
    writes whose answer never came (those may or may not have taken effect)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.acked = {}      # key -> md5
        self.pending = {}    # key -> set of md5 that were sent without an answer

    def attempt(self, key, digest):
        with self.lock:
            self.pending.setdefault(key, set()).add(digest)

    def ack(self, key, digest):
        with self.lock:
            self.acked[key] = digest
            self.pending[key].discard(digest)

    def allowed(self, key):
        with self.lock:
            out = set(self.pending.get(key, ()))
            if key in self.acked:
                out.add(self.acked[key])
            return out


def put_worker(server, ledger, worker, stop):
    session = requests.Session()
    n = 0
    while not stop.is_set():
        # Half the writes overwrite one key again and again; the rest are new keys.
        key = f"put/w{worker}/same" if n % 2 else f"put/w{worker}/k{n}"
        body = content(f"{worker}-{n}-{time.time()}", random.choice([1, 4096, 300 * 1024, 2 * MiB, 5 * MiB]))
        digest = hashlib.md5(body).hexdigest()
        ledger.attempt(key, digest)
        try:
            r = session.put(obj_url(server, key), data=body, headers=creds(server), timeout=30)
        except requests.RequestException:
            return
        assert r.status_code == 200, r.text
        assert r.headers["ETag"] == f'"{digest}"'
        ledger.ack(key, digest)
        n += 1


def copy_worker(server, ledger, sources, worker, stop):
    session = requests.Session()
    n = 0
    while not stop.is_set():
        source_key, digest = sources[n % len(sources)]
        key = f"copy/w{worker}/same" if n % 2 else f"copy/w{worker}/k{n}"
        ledger.attempt(key, digest)
        headers = {**creds(server), "x-amz-copy-source": f"/{BUCKET}/{quote(source_key)}"}
        try:
            r = session.put(obj_url(server, key), headers=headers, timeout=30)
        except requests.RequestException:
            return
        assert r.status_code == 200, r.text
        assert f"<ETag>&quot;{digest}&quot;</ETag>" in r.text or f'<ETag>"{digest}"</ETag>' in r.text, r.text
        ledger.ack(key, digest)
        n += 1


def multipart_worker(server, ledger, worker, stop):
    s3 = s3_client(server)
    n = 0
    while not stop.is_set():
        key = f"mp/w{worker}/k{n}"
        parts = [content(f"mp-{worker}-{n}-{i}", 2 * MiB + i * 1000) for i in range(3)]
        digest = hashlib.md5(b"".join(parts)).hexdigest()
        try:
            upload_id = s3.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
            done = []
            for i, part in enumerate(parts, 1):
                etag = s3.upload_part(Bucket=BUCKET, Key=key, UploadId=upload_id, PartNumber=i, Body=part)["ETag"]
                done.append({"PartNumber": i, "ETag": etag})
            ledger.attempt(key, digest)
            s3.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                         MultipartUpload={"Parts": done})
        except Exception:  # the connection died with the process
            return
        ledger.ack(key, digest)
        n += 1


def md5_of(server, key):
    r = requests.get(obj_url(server, key), headers=creds(server), timeout=30)
    if r.status_code == 404:
        return None
    assert r.status_code == 200, (key, r.status_code, r.text[:300])
    return hashlib.md5(r.content).hexdigest()


def stray_temp_files(root):
    """Temporary files anywhere under the storage root: body files ("<hex>.tmp") and the
    atomic-replace files of storage documents (".name.tmp-<hex>")."""
    pattern = re.compile(r"^[0-9a-f]{32}\.tmp$|\.tmp-[0-9a-f]+$")
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() and pattern.search(p.name))


def listed_keys(server):
    s3 = s3_client(server)
    keys = []
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET):
        keys += [o["Key"] for o in page.get("Contents", [])]
    return keys


def test_sigkill_of_api_process_loses_no_acknowledged_write(make_server, tmp_path):
    server = make_server(mode="both")
    root = server.root
    assert requests.put(f"{server.api_url}/{BUCKET}", headers=creds(server)).status_code == 200

    # Copy sources written (and acknowledged) before any crash.
    sources = []
    for i, size in enumerate([10, 3 * MiB, 6 * MiB]):
        body = content(f"source-{i}", size)
        r = requests.put(obj_url(server, f"src/{i}"), data=body, headers=creds(server))
        assert r.status_code == 200
        sources.append((f"src/{i}", hashlib.md5(body).hexdigest()))

    ledger = Ledger()
    for key, digest in sources:
        ledger.attempt(key, digest)
        ledger.ack(key, digest)

    seen_in_flight = 0
    for round_ in range(ROUNDS):
        stop = threading.Event()
        threads = [threading.Thread(target=put_worker, args=(server, ledger, f"{round_}-{i}", stop)) for i in range(3)]
        threads += [threading.Thread(target=copy_worker, args=(server, ledger, sources, f"{round_}-{i}", stop))
                    for i in range(2)]
        threads += [threading.Thread(target=multipart_worker, args=(server, ledger, f"{round_}-{i}", stop))
                    for i in range(2)]
        for t in threads:
            t.start()
        time.sleep(1.0 + random.random())
        with ledger.lock:
            seen_in_flight += sum(1 for v in ledger.pending.values() if v)
        # The real crash of the process that serves S3; the console parent goes on running.
        os.kill(api_child_pid(server), signal.SIGKILL)
        stop.set()
        for t in threads:
            t.join(timeout=60)
            assert not t.is_alive()

        server.stop()
        server = make_server(mode="both", storage_root=root)

        assert stray_temp_files(root) == []
        for key in set(ledger.acked) | set(ledger.pending):
            allowed = ledger.allowed(key)
            got = md5_of(server, key)
            if key in ledger.acked:
                assert got in allowed, (key, got, allowed)
            else:
                # Never acknowledged: absent, or one whole content that was sent.
                assert got is None or got in allowed, (key, got, allowed)
            # What reads back is now known; forget the other candidates.
            with ledger.lock:
                if got is not None:
                    ledger.acked[key] = got
                ledger.pending[key] = set()
        # The listing shows only keys that some client wrote, each whole.
        for key in listed_keys(server):
            assert key in ledger.acked, key
    # The kills landed while writes were in flight, or the test proved nothing.
    assert seen_in_flight > 0
