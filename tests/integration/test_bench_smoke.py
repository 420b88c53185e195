"""The benchmark command in smoke mode: every workload runs against the binary under test and the
table comes out with no failed request. Figures at these sizes say nothing about speed."""
import json
import subprocess
import sys
from pathlib import Path

from harlix_server import BINARY

REPO = Path(__file__).resolve().parents[2]


def test_bench_smoke_prints_the_table_without_failures(tmp_path):
    results = tmp_path / "results.json"
    proc = subprocess.run(
        [sys.executable, str(REPO / "bench" / "run"), "--smoke", "--binary", BINARY,
         "--workdir", str(tmp_path), "--json", str(results)],
        capture_output=True, text=True, timeout=180,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout
    assert "failed requests: harlix 0" in out
    for row in ("1. GET 4 KiB", "2. PUT 4 KiB", "3. large object, PUT 1 stream", "3. large object, GET 4 streams",
                "4. multipart", "5. list: cold first page", "first page after a restart", "6. mixed signed",
                "7. peak RSS during 3", "GET 4 KiB: harlix / nginx", "multipart completion / one pass"):
        assert row in out, out

    res = json.loads(results.read_text())
    harlix = "harlix"
    for section in ("get_small", "put_small", "mixed"):
        r = res[section][harlix]
        assert r["ok"] > 0 and r["failed"] == 0, (section, r)
    for op in ("put1", "put4", "get1", "get4"):
        r = res["large"][harlix][op]
        assert r["failed"] == 0 and r["bytes"] == res["sizes"]["large"] * int(op[-1]), (op, r)
    mp = res["multipart"][harlix]
    assert mp["failed"] == 0 and mp["ok"] == 1 + 16 + 1, mp  # initiate, parts, completion
    for walk in ("cold", "warm", "restart"):
        r = res["list"][harlix][walk]
        assert r["keys"] == res["sizes"]["list_keys"] and r["pages"] == -(-r["keys"] // 1000), (walk, r)
    assert 0 < res["memory_large_kib"][harlix] and 0 < res["memory_multipart_kib"][harlix]
    ceilings = res["ceilings"]
    assert ceilings["md5_mib_per_s"] > 0 and ceilings["dd_mib_per_s"] > 0 and ceilings["durable_objects_per_s"] > 0
