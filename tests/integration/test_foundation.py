"""The harlix command, its modes and the layers every request passes through."""
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest
import requests

from harlix_server import BINARY, HarlixServer


def run_cmd(args, env, cwd, timeout=30):
    return subprocess.run([BINARY, *args], env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def test_modes_print_their_lines_and_serve_healthz(make_server):
    both = make_server(mode="both")
    api = requests.get(both.api_url + "/healthz")
    ui = requests.get(both.ui_url + "/healthz")
    assert api.status_code == ui.status_code == 200
    assert api.json() == ui.json() == {"status": "ok", "version": "0.1.8"}
    assert api.headers["Content-Type"] == "application/json"
    out = both.output()
    assert "Running in development mode (" in out
    assert f"Starting API server on port {both.api_port}..." in out
    assert f"Starting UI server on port {both.ui_port}..." in out

    api_only = make_server(mode="api", args=["--prod"])
    assert requests.get(api_only.api_url + "/healthz").headers["Server"] == "Harlix"
    out = api_only.output()
    assert "Running in production mode (" in out
    assert "Starting API server" in out and "UI server" not in out


def test_first_start_writes_marker_and_summary_then_later_starts_skip_it(make_server):
    server = make_server(mode="api")
    marker = server.root / ".harlix.sys" / ".initialized"
    text = marker.read_text()
    assert re.fullmatch(r"Initialized on \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\n", text)
    assert "Harlix Configuration Summary" in server.output()
    server.stop()
    again = HarlixServer(server.workdir, mode="api", storage_root=server.root)
    with again:
        assert "Harlix Configuration Summary" not in again.output()
    assert marker.read_text() == text


def test_first_start_with_unwritable_root_aborts(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    server = HarlixServer(tmp_path, mode="api", storage_root=blocker / "root")
    # The root cannot be made at all, so configuration itself or the first-start check stops it.
    proc = subprocess.run(server.command(), env=server.env, cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 1
    assert not (blocker / "root").exists()


def test_first_start_critical_issue_aborts_without_marker(tmp_path):
    root = tmp_path / "ro-root"
    root.mkdir()
    server = HarlixServer(tmp_path, mode="api", storage_root=root)
    # Make the root unwritable even for root: a read-only bind is not available, so replace the
    # probe file's place with a directory that cannot be removed as a file.
    (root / ".write_test").mkdir()
    proc = subprocess.run(server.command(), env=server.env, cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "CRITICAL: STORAGE_ROOT" in proc.stdout
    assert "ABORTING: Critical configuration issues detected. Fix them before starting." in proc.stdout
    assert not (root / ".harlix.sys" / ".initialized").exists()


def test_check_and_show_config(tmp_path):
    server = HarlixServer(tmp_path, mode="api")
    good = run_cmd(["--check-config"], server.env, tmp_path)
    assert good.returncode == 0
    assert good.stdout.count("Harlix Configuration Summary") == 1
    shown = run_cmd(["--show-config", "--check-config"], server.env, tmp_path)
    assert shown.returncode == 0 and shown.stdout.count("Harlix Configuration Summary") == 1
    assert run_cmd(["--show-config"], server.env, tmp_path).returncode == 0

    bad_root = tmp_path / "bad"
    bad_root.mkdir()
    (bad_root / ".write_test").mkdir()
    env = dict(server.env, STORAGE_ROOT=str(bad_root))
    bad = run_cmd(["--check-config"], env, tmp_path)
    assert bad.returncode == 1
    assert "CRITICAL: STORAGE_ROOT" in bad.stdout
    assert run_cmd(["--show-config"], env, tmp_path).returncode == 0
    # Neither starts a server nor writes the marker.
    assert not (bad_root / ".harlix.sys" / ".initialized").exists()


@pytest.mark.parametrize("args", [["--mode", "all"], ["--bogus"], ["--api-port", "x"]])
def test_bad_options_exit_2(tmp_path, args):
    server = HarlixServer(tmp_path)
    proc = run_cmd(args, server.env, tmp_path)
    assert proc.returncode == 2
    assert "Usage" in proc.stdout + proc.stderr or "usage" in (proc.stdout + proc.stderr).lower()


def test_malformed_integer_setting_stops_startup(tmp_path):
    server = HarlixServer(tmp_path, mode="api", env={"MAX_UPLOAD_SIZE": "lots"})
    proc = subprocess.run(server.command(), env=server.env, cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 1
    assert "MAX_UPLOAD_SIZE" in proc.stderr and "lots" in proc.stderr


def test_request_ids_durations_and_log_lines(make_server):
    server = make_server(mode="api")
    ids = set()
    for path in ["/healthz", "/no/such/thing", "/healthz?x=1"]:
        r = requests.get(server.api_url + path)
        assert re.fullmatch(r"[0-9a-f]{32}", r.headers["X-Request-ID"])
        assert re.fullmatch(r"\d+\.\d\d", r.headers["X-Request-Duration-ms"])
        ids.add(r.headers["X-Request-ID"])
    assert len(ids) == 3
    log_file = server.workdir / "logs" / "app.log"
    deadline = time.time() + 5
    rid = sorted(ids)[0]
    while time.time() < deadline and rid not in log_file.read_text():
        time.sleep(0.05)
    lines = [l for l in log_file.read_text().splitlines() if rid in l]
    assert len(lines) == 2
    pattern = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| INFO \| " + rid + r" \| GET /\S* \| Request (started|completed)"
    assert all(re.fullmatch(pattern, l) for l in lines), lines


def test_not_found_page_depends_on_accept_and_process(make_server):
    server = make_server(mode="both")
    html = requests.get(server.ui_url + "/ui/nope", headers={"Accept": "text/html"})
    assert html.status_code == 404 and html.headers["Content-Type"].startswith("text/html")
    assert "<html" in html.text
    plain = requests.get(server.ui_url + "/ui/nope", headers={"Accept": "application/json"})
    assert plain.status_code == 404 and not plain.headers["Content-Type"].startswith("text/html")
    redirect = requests.get(server.ui_url + "/", allow_redirects=False)
    assert redirect.status_code == 302 and redirect.headers["Location"] == "/ui/"
    # The API process never serves the console's page.
    api = requests.get(server.api_url + "/nothing/here/at/all", headers={"Accept": "text/html"})
    assert not api.headers["Content-Type"].startswith("text/html") or api.status_code != 404


def test_method_not_allowed_and_body_too_large(make_server):
    server = make_server(mode="api", env={"MAX_UPLOAD_SIZE": "1000"})
    r = requests.patch(server.api_url + "/healthz")
    assert r.status_code == 405
    assert "GET" in r.headers["Allow"]
    assert r.headers["X-Request-ID"]
    big = requests.post(server.api_url + "/healthz", data=b"x" * 5000)
    assert big.status_code == 413
    assert requests.get(server.api_url + "/healthz").status_code == 200


def test_cors_preflight_and_credentialed_echo(make_server):
    server = make_server(mode="both")
    pre = requests.options(server.api_url + "/healthz", headers={
        "Origin": "https://app.example", "Access-Control-Request-Method": "PUT",
        "Access-Control-Request-Headers": "authorization, x-amz-date"})
    assert pre.status_code == 200
    assert pre.headers["Access-Control-Allow-Origin"] == "https://app.example"
    assert pre.headers["Access-Control-Allow-Credentials"] == "true"
    assert "PUT" in pre.headers["Access-Control-Allow-Methods"]
    assert pre.headers["Access-Control-Allow-Headers"] == "authorization, x-amz-date"
    simple = requests.get(server.api_url + "/healthz", headers={"Origin": "https://app.example"})
    assert simple.headers["Access-Control-Allow-Origin"] == "https://app.example"
    # The console holds a session cookie: a wildcard there never comes with credentials.
    console = requests.get(server.ui_url + "/healthz", headers={"Origin": "https://evil.example"})
    assert console.headers.get("Access-Control-Allow-Origin") == "*"
    assert "Access-Control-Allow-Credentials" not in console.headers


def test_rate_limit_answers_429(make_server):
    server = make_server(mode="api", env={"RATE_LIMIT_DEFAULT": "3 per minute"})
    # The fixture's readiness probe was the first of the three.
    codes = [requests.get(server.api_url + "/healthz").status_code for _ in range(4)]
    assert codes == [200, 200, 429, 429]
    unlimited = make_server(mode="api", env={"RATE_LIMIT_DEFAULT": "3 per minute", "RATE_LIMIT_ENABLED": "false"})
    assert {requests.get(unlimited.api_url + "/healthz").status_code for _ in range(6)} == {200}


def raw_exchange(port, data, read_timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                c = s.recv(65536)
                if not c:
                    break
                chunks.append(c)
        except socket.timeout:
            pass
        return b"".join(chunks)


def test_bad_input_gets_4xx_and_server_keeps_serving(make_server):
    server = make_server(mode="api")
    port = server.api_port
    assert raw_exchange(port, b"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n").startswith(b"HTTP/1.1 400")
    assert raw_exchange(port, b"NOT A REQUEST\r\n\r\n").startswith(b"HTTP/1.1 400")
    huge = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 100_000 + b"\r\n\r\n"
    assert raw_exchange(port, huge).startswith(b"HTTP/1.1 431")
    # A body shorter than its Content-Length: the server times out or closes, never hangs others.
    with socket.create_connection(("127.0.0.1", port)) as liar:
        liar.sendall(b"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort")
        assert requests.get(server.api_url + "/healthz", timeout=5).status_code == 200
    # Keep-alive: two requests on one connection.
    two = raw_exchange(port, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert two.count(b"HTTP/1.1 200 OK") == 2
    # HEAD is answered by the GET route, with the length and no body.
    head = raw_exchange(port, b"HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and b"Content-Length: 33" in head and head.endswith(b"\r\n\r\n")


def test_api_child_dies_with_its_parent(make_server):
    server = make_server(mode="both")
    assert requests.get(server.api_url + "/healthz").status_code == 200
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait()
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            requests.get(server.api_url + "/healthz", timeout=0.5)
        except requests.RequestException:
            return
        time.sleep(0.1)
    pytest.fail("the API child outlived its parent")


def test_sigterm_stops_both_servers(make_server):
    server = make_server(mode="both")
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=10) == 0
    with pytest.raises(requests.RequestException):
        requests.get(server.api_url + "/healthz", timeout=1)
