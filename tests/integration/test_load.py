"""Short load test: signed clients overwrite shared keys, read them and list the bucket at the same
time; no answer is a 5xx and afterwards every key holds its last acknowledged write. The long form
is `bench/run --load` (64 clients, 60 s)."""
import json
import subprocess
from pathlib import Path

from harlix_server import BINARY

LOADGEN = Path(BINARY).parent / "harlix_loadgen"


def loadgen(server, mode, *args, timeout=120):
    proc = subprocess.run(
        [str(LOADGEN), mode, "--port", str(server.api_port), "--access-key", server.access_key,
         "--secret-key", server.secret_key, *map(str, args)],
        capture_output=True, text=True, timeout=timeout,
    )
    return proc.returncode, json.loads(proc.stdout.strip().splitlines()[-1])


def test_concurrent_overwrites_reads_and_listings_keep_every_key_consistent(make_server):
    server = make_server(mode="api", env={"RATE_LIMIT_ENABLED": "false"}, args=["--prod"])
    rc, made = loadgen(server, "mkbucket", "--bucket", "load")
    assert rc == 0, made
    rc, r = loadgen(server, "load", "--bucket", "load", "--prefix", "", "--connections", 16, "--shared-keys", 8,
                    "--duration", 6, "--requests", 1000000, "--min-size", 100, "--max-size", 128 * 1024)
    assert rc == 0, r
    assert r["status_5xx"] == 0 and r["failed"] == 0 and r["problems"] == [], r
    # Every key was written, and every check had material to work on.
    assert r["keys_written"] == r["keys_verified"] == 8, r
    assert r["reads_checked"] > 0 and r["listings_checked"] > 0, r
