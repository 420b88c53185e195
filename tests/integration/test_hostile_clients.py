"""Hostile clients: slow headers and bodies, a reader that stops reading, a thousand connections
at once, oversized heads, lying Content-Length and bad percent-encoding. Each gets a timeout or a
4xx, the API process's memory stays bounded, and a normal client is served while it happens.

The server runs with short connection time-outs (HTTP_HEADER_TIMEOUT, HTTP_IDLE_TIMEOUT,
HTTP_IO_TIMEOUT) so that the time-outs can be watched without waiting the default 30 to 75 s.
"""
import hashlib
import os
import resource
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest
import requests

from harlix_server import HarlixServer

MiB = 1024 * 1024
TIMEOUT = 2  # seconds, for each of the three time-outs
BUCKET = "hostile"
PROMPT = 10  # a normal request must be answered within this many seconds during an attack


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    env = {"HTTP_HEADER_TIMEOUT": str(TIMEOUT), "HTTP_IDLE_TIMEOUT": str(TIMEOUT), "HTTP_IO_TIMEOUT": str(TIMEOUT)}
    # The server inherits a soft limit on open files far below a thousand connections, as on
    # many hosts (1024 is common); it must raise its own.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(512, hard), hard))
    try:
        server = HarlixServer(tmp_path_factory.mktemp("harlix-hostile"), mode="api", env=env).start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    s = server
    try:
        assert requests.put(f"{s.api_url}/{BUCKET}", headers=creds(s)).status_code == 200
        s.small = os.urandom(1000)
        assert requests.put(f"{s.api_url}/{BUCKET}/small", data=s.small, headers=creds(s)).status_code == 200
        s.pid = int(Path(f"/proc/{s.proc.pid}/task/{s.proc.pid}/children").read_text().split()[0])
        yield s
    finally:
        s.stop()


def creds(server):
    return {"X-Access-Key": server.access_key, "X-Secret-Key": server.secret_key}


def served_promptly(server):
    """A normal client's authenticated GET answers, and in good time."""
    r = requests.get(f"{server.api_url}/{BUCKET}/small", headers=creds(server), timeout=PROMPT)
    assert r.status_code == 200 and r.content == server.small


def rss_bytes(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connect(server):
    s = socket.create_connection(("127.0.0.1", server.api_port), timeout=10)
    return s


def closed_by_server(sock, within):
    """Reads until the server closes the connection; returns what arrived, or None if it stayed open."""
    sock.settimeout(within)
    got = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return got
            got += chunk
    except ConnectionResetError:
        return got
    except socket.timeout:
        return None


def exchange(server, raw, within=5):
    with connect(server) as s:
        try:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server answered and closed before taking all of it
        return closed_by_server(s, within)


def status_of(answer):
    assert answer, "no answer"
    return int(answer.split(b" ", 2)[1])


def temp_files(root):
    return [p for p in root.rglob("*") if p.is_file() and (p.name.endswith(".tmp") or ".tmp-" in p.name)]


def test_slow_headers_are_cut_off_at_the_header_time_out(server):
    # Each connection keeps sending one header line after another, never the end of the head.
    socks = [connect(server) for _ in range(50)]
    for s in socks:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    stop = threading.Event()

    def trickle():
        while not stop.is_set():
            for s in socks:
                try:
                    s.sendall(b"X-Slow: y\r\n")
                except OSError:
                    pass
            time.sleep(0.3)

    t = threading.Thread(target=trickle)
    t.start()
    try:
        served_promptly(server)
        started = time.monotonic()
        for s in socks:
            # Closed although it never stopped sending: the time-out covers the whole head.
            assert closed_by_server(s, within=TIMEOUT + 5) is not None
        assert time.monotonic() - started < TIMEOUT + 5
    finally:
        stop.set()
        t.join()
        for s in socks:
            s.close()
    served_promptly(server)


def test_idle_kept_alive_connection_is_closed_at_the_idle_time_out(server):
    with connect(server) as s:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        assert s.recv(65536).startswith(b"HTTP/1.1 200")
        # Nothing more is sent; the server gives the connection up after the idle time-out.
        assert closed_by_server(s, within=TIMEOUT + 5) == b""


def test_stalled_body_times_out_and_stores_nothing(server):
    socks = []
    for i in range(4):
        s = connect(server)
        s.sendall(f"PUT /{BUCKET}/stalled{i} HTTP/1.1\r\nHost: x\r\nX-Access-Key: {server.access_key}\r\n"
                  f"X-Secret-Key: {server.secret_key}\r\nContent-Length: {MiB}\r\n\r\n".encode() + b"a" * 1000)
        socks.append(s)
    served_promptly(server)
    for s in socks:
        # The connection is dropped without an answer: the client never finished its request.
        assert closed_by_server(s, within=TIMEOUT + 5) is not None
        s.close()
    for i in range(4):
        r = requests.get(f"{server.api_url}/{BUCKET}/stalled{i}", headers=creds(server), timeout=PROMPT)
        assert r.status_code == 404
    assert temp_files(server.root) == []
    served_promptly(server)


def test_trickled_bodies_are_cut_off_and_do_not_hold_the_workers(server):
    # More trickling uploads than the server has workers (64 in production, 8 in development);
    # each sends a byte now and then, always within the I/O time-out of the previous one.
    socks = []
    for i in range(70):
        s = connect(server)
        s.sendall(f"PUT /{BUCKET}/trickle{i} HTTP/1.1\r\nHost: x\r\nX-Access-Key: {server.access_key}\r\n"
                  f"X-Secret-Key: {server.secret_key}\r\nContent-Length: 100000\r\n\r\n".encode())
        socks.append(s)
    stop = threading.Event()

    def trickle():
        while not stop.is_set():
            for s in socks:
                try:
                    s.sendall(b"x")
                except OSError:
                    pass
            time.sleep(TIMEOUT / 4)

    t = threading.Thread(target=trickle)
    t.start()
    try:
        served_promptly(server)
        for s in socks:
            assert closed_by_server(s, within=TIMEOUT + 10) is not None
    finally:
        stop.set()
        t.join()
        for s in socks:
            s.close()
    assert not [p for p in (server.root / BUCKET).iterdir() if p.name.startswith("trickle")]
    assert temp_files(server.root) == []
    served_promptly(server)


def test_client_that_stops_reading_a_large_get(server):
    size = 32 * MiB
    body = hashlib.sha256(b"large").digest() * (size // 32)
    assert requests.put(f"{server.api_url}/{BUCKET}/large", data=body, headers=creds(server)).status_code == 200
    before = rss_bytes(server.pid)

    readers = []
    for _ in range(4):
        s = connect(server)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        s.sendall(f"GET /{BUCKET}/large HTTP/1.1\r\nHost: x\r\nX-Access-Key: {server.access_key}\r\n"
                  f"X-Secret-Key: {server.secret_key}\r\n\r\n".encode())
        assert s.recv(65536).startswith(b"HTTP/1.1 200")
        readers.append(s)
    # The readers read nothing more; the server's sends block, then time out. They stay stalled
    # past the time-out: a reader that resumes before it is served the whole object, as it should.
    time.sleep(TIMEOUT + 1)
    served_promptly(server)
    assert rss_bytes(server.pid) - before < 32 * MiB
    for s in readers:
        rest = closed_by_server(s, within=TIMEOUT + 10)
        # Only what the socket buffers held when the server gave up arrives: a few MiB at most.
        assert rest is not None and len(rest) < size // 2
        s.close()
    served_promptly(server)


def test_slow_readers_of_a_large_get_receive_it_whole(server):
    # Readers that pause (but less than the time-out) keep the server waiting for room on the
    # socket again and again; what arrives must still be the object, byte for byte.
    size = 8 * MiB
    body = os.urandom(size)
    assert requests.put(f"{server.api_url}/{BUCKET}/paused", data=body, headers=creds(server)).status_code == 200

    def read_slowly(results, i):
        with connect(server) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.sendall(f"GET /{BUCKET}/paused HTTP/1.1\r\nHost: x\r\nX-Access-Key: {server.access_key}\r\n"
                      f"X-Secret-Key: {server.secret_key}\r\nConnection: close\r\n\r\n".encode())
            got, pauses = b"", 0
            while True:
                chunk = s.recv(256 * 1024)
                if not chunk:
                    break
                got += chunk
                if pauses < 20 and len(got) > pauses * size // 20:
                    time.sleep(TIMEOUT / 8)
                    pauses += 1
            results[i] = got

    results = [None] * 3
    threads = [threading.Thread(target=read_slowly, args=(results, i)) for i in range(3)]
    for t in threads:
        t.start()
    served_promptly(server)
    for t in threads:
        t.join(60)
    for got in results:
        head, _, rest = got.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200") and f"Content-Length: {size}".encode() in head
        assert len(rest) == size and rest == body


def test_a_thousand_connections_at_once(server):
    # The test's own connections count against its own limit too.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 1200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    fds_before = open_fds(server.pid)
    socks = []
    try:
        for i in range(1000):
            s = socket.socket()
            s.settimeout(10)
            s.connect(("127.0.0.1", server.api_port))
            if i % 2:
                s.sendall(b"GET /healthz HTTP/1.1\r\n")  # half of them start a head and stop
            socks.append(s)
        served_promptly(server)
        # Every one of them is closed by the header time-out, and the descriptors come back.
        for s in socks:
            assert closed_by_server(s, within=TIMEOUT + 10) is not None
    finally:
        for s in socks:
            s.close()
    deadline = time.monotonic() + 10
    while open_fds(server.pid) > fds_before + 5 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert open_fds(server.pid) <= fds_before + 5
    served_promptly(server)


def test_server_raises_its_open_file_limit_to_the_hard_limit(server):
    limits = Path(f"/proc/{server.pid}/limits").read_text()
    line = next(l for l in limits.splitlines() if l.startswith("Max open files"))
    soft, hard = line.split()[3:5]
    assert soft == hard, line


HEADS = {
    "header of 100 KB": (b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 100_000 + b"\r\n\r\n", {431}),
    "URL of 100 KB": (b"GET /" + b"a" * 100_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", {414, 431}),
    "5000 small headers": (b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + b"X-A: b\r\n" * 5000 + b"\r\n", {431}),
    "Content-Length not a number": (b"PUT /hostile/x HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", {400}),
    "two different Content-Lengths": (b"PUT /hostile/x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                      b"Content-Length: 5\r\n\r\nabcde", {400}),
    "Content-Length with chunked": (b"PUT /hostile/x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                    b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", {400}),
    "negative Content-Length": (b"PUT /hostile/x HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", {400}),
}


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors_the_server_waits_instead_of_spinning(make_server):
    env = {"HTTP_HEADER_TIMEOUT": str(TIMEOUT), "HTTP_IDLE_TIMEOUT": str(TIMEOUT), "HTTP_IO_TIMEOUT": str(TIMEOUT)}
    s = make_server(mode="api", env=env)
    pid = int(Path(f"/proc/{s.proc.pid}/task/{s.proc.pid}/children").read_text().split()[0])
    subprocess.run(["prlimit", f"--pid={pid}", "--nofile=128:128"], check=True)
    socks = [socket.create_connection(("127.0.0.1", s.api_port), timeout=10) for _ in range(200)]
    try:
        # Connections wait in the listen queue that the server cannot take; retrying the accept
        # at once would keep a core busy (a whole one on an idle host). CPU time, not wall time,
        # and a bound far from both cases.
        before = cpu_seconds(pid)
        time.sleep(3)
        assert cpu_seconds(pid) - before < 0.75
    finally:
        for sock in socks:
            sock.close()
    # Once the flood is gone the server takes new clients again.
    r = requests.get(f"{s.api_url}/healthz", timeout=PROMPT)
    assert r.status_code == 200


@pytest.mark.parametrize("name", HEADS)
def test_oversized_or_malformed_heads_get_a_4xx(server, name):
    raw, statuses = HEADS[name]
    assert status_of(exchange(server, raw)) in statuses
    served_promptly(server)


# Object paths with broken or hostile escapes, sent with valid credentials so that they reach
# the key rules: (status of a GET, status of a PUT). Escapes that do not decode are refused by
# the HTTP layer (400); decoded keys that break the key rules are a missing key to a read (404
# NoSuchKey) and an invalid argument to a write (400).
BAD_PATHS = {
    "escape cut short": ("/hostile/a%2", 400, 400),
    "escape not hex": ("/hostile/%zz", 400, 400),
    "escaped NUL": ("/hostile/a%00b", 404, 400),
    "escaped invalid UTF-8": ("/hostile/%ff%fe", 404, 400),
    "overlong UTF-8 slash": ("/hostile/..%c0%af..%c0%afetc", 404, 400),
    "escaped dot segments": ("/hostile/%2e%2e/%2e%2e/etc/passwd", 404, 400),
    "escaped slash to climb out": ("/hostile/..%2f..%2fetc%2fpasswd", 404, 400),
}


@pytest.mark.parametrize("name", BAD_PATHS)
def test_bad_percent_encoding_gets_a_4xx(server, name):
    path, get_status, put_status = BAD_PATHS[name]
    for method, status in (("GET", get_status), ("PUT", put_status)):
        raw = (f"{method} {path} HTTP/1.1\r\nHost: x\r\nX-Access-Key: {server.access_key}\r\n"
               f"X-Secret-Key: {server.secret_key}\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi").encode()
        answer = exchange(server, raw)
        assert status_of(answer) == status, answer[:400]
    assert not list(server.root.rglob("passwd"))
    assert not list(server.root.parent.rglob("passwd"))
    served_promptly(server)


def test_content_length_shorter_than_the_body(server):
    # The bytes after the declared length are read as the next request, which does not parse.
    raw = (f"PUT /{BUCKET}/short HTTP/1.1\r\nHost: x\r\nX-Access-Key: {server.access_key}\r\n"
           f"X-Secret-Key: {server.secret_key}\r\nContent-Length: 5\r\n\r\nhello, and some more").encode()
    answer = exchange(server, raw)
    assert answer.startswith(b"HTTP/1.1 200")
    assert answer.count(b"HTTP/1.1 ") == 2 and b"HTTP/1.1 400" in answer
    r = requests.get(f"{server.api_url}/{BUCKET}/short", headers=creds(server), timeout=PROMPT)
    assert r.content == b"hello"


def chunked(body, size):
    pieces = [body[i:i + size] for i in range(0, len(body), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"


# A body is read partly from what came with the head and partly from later packets; every cut
# must give the same object. The cuts fall inside the head, at its end, inside the body and
# inside a chunk's size line.
PIECES = {
    "plain, whole with the head": (False, [None]),
    "plain, cut inside the body": (False, [0, 1000, 70000]),
    "plain, cut at the end of the head": (False, [0]),
    "plain, cut inside the head": (False, [-10]),
    "chunked, cut inside a size line": (True, [2, 5000 + 9]),
    "chunked, cut at chunk ends": (True, [0, 5000 + 8, 2 * (5000 + 8)]),
}


@pytest.mark.parametrize("name", PIECES)
def test_bodies_arriving_in_pieces_are_stored_whole(server, name):
    is_chunked, cuts = PIECES[name]
    body = os.urandom(100_000 + len(name))
    framing = "Transfer-Encoding: chunked" if is_chunked else f"Content-Length: {len(body)}"
    head = (f"PUT /{BUCKET}/pieces HTTP/1.1\r\nHost: x\r\nX-Access-Key: {server.access_key}\r\n"
            f"X-Secret-Key: {server.secret_key}\r\n{framing}\r\n\r\n").encode()
    payload = chunked(body, 5000) if is_chunked else body
    raw = head + payload
    # A second request follows in the same stream: it must not be eaten as body.
    follow = (f"GET /{BUCKET}/pieces HTTP/1.1\r\nHost: x\r\nX-Access-Key: {server.access_key}\r\n"
              f"X-Secret-Key: {server.secret_key}\r\nConnection: close\r\n\r\n").encode()
    offsets = sorted({len(head) + c for c in cuts if c is not None})
    with connect(server) as s:
        start = 0
        for end in offsets + [len(raw)]:
            s.sendall(raw[start:end] + (follow if end == len(raw) else b""))
            start = end
            time.sleep(0.2)
        answer = closed_by_server(s, within=PROMPT)
    assert answer is not None and answer.startswith(b"HTTP/1.1 200"), (answer or b"")[:300]
    assert answer.count(b"HTTP/1.1 200") == 2
    assert answer.endswith(body)
    assert f'"{hashlib.md5(body).hexdigest()}"'.encode() in answer


def test_memory_stays_bounded_after_the_attacks(server):
    # Runs last in this module: whatever the attacks above left behind is counted here.
    assert rss_bytes(server.pid) < 256 * MiB
    assert open_fds(server.pid) < 100
