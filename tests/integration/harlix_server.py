"""Starts the real harlix binary on free ports with a fresh storage root, for tests and tools."""
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import requests

BINARY = os.environ.get("HARLIX_BINARY") or str(Path(__file__).resolve().parents[2] / "build" / "harlix")
ADMIN_ACCESS_KEY = "HXTESTADMINKEY0001"
ADMIN_SECRET_KEY = "hx-test-admin-secret-0123456789abcdef"

# Limits high enough that a test's own traffic never trips them; tests of the limiter lower them.
TEST_RATE_LIMITS = {
    "RATE_LIMIT_DEFAULT": "100000 per minute",
    "RATE_LIMIT_S3_LIST_BUCKETS": "100000 per minute",
    "RATE_LIMIT_S3_BUCKET": "100000 per minute",
    "RATE_LIMIT_S3_OBJECT": "100000 per minute",
    "RATE_LIMIT_S3_BUCKET_POLICY": "100000 per minute",
    "RATE_LIMIT_S3_PRESIGN": "100000 per minute",
}

# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print in a sanitizer build.
SANITIZER_REPORT = re.compile(r"ERROR: (?:Address|Leak)Sanitizer|: runtime error: ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HarlixServer:
    """One harlix command (mode api, ui or both) with its own storage root under `workdir`."""

    def __init__(self, workdir, mode="both", env=None, args=(), storage_root=None):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.root = Path(storage_root) if storage_root else self.workdir / "data"
        self.mode = mode
        self.api_port = free_port()
        self.ui_port = free_port()
        self.api_url = f"http://127.0.0.1:{self.api_port}"
        self.ui_url = f"http://127.0.0.1:{self.ui_port}"
        self.access_key = ADMIN_ACCESS_KEY
        self.secret_key = ADMIN_SECRET_KEY
        self.env = {
            k: v for k, v in os.environ.items()
            if not k.startswith(("AWS_", "RATE_LIMIT", "STORAGE_ROOT", "LOG_", "CORS_", "SECRET_KEY", "ADMIN_", "APP_"))
        }
        self.env.update(TEST_RATE_LIMITS)
        self.env.update({
            "STORAGE_ROOT": str(self.root),
            "LOG_DIR": str(self.workdir / "logs"),
            "APP_HOST": "127.0.0.1",
            "ADMIN_ACCESS_KEY": ADMIN_ACCESS_KEY,
            "ADMIN_SECRET_KEY": ADMIN_SECRET_KEY,
            "SECRET_KEY": "test-session-key",
        })
        self.env.update(env or {})
        self.args = list(args)
        self.proc = None
        self.sanitizers_checked = False
        self.stdout_path = self.workdir / f"stdout-{self.api_port}.txt"
        self.stderr_path = self.workdir / f"stderr-{self.api_port}.txt"

    def command(self):
        return [BINARY, "--mode", self.mode, "--api-port", str(self.api_port), "--ui-port", str(self.ui_port), *self.args]

    def start(self, wait=True):
        self.sanitizers_checked = False
        self.proc = subprocess.Popen(
            self.command(), cwd=self.workdir, env=self.env,
            stdout=open(self.stdout_path, "wb"), stderr=open(self.stderr_path, "wb"),
        )
        if wait:
            urls = []
            if self.mode in ("api", "both"):
                urls.append(self.api_url)
            if self.mode in ("ui", "both"):
                urls.append(self.ui_url)
            for url in urls:
                self.wait_healthy(url)
        return self

    def wait_healthy(self, url, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"harlix exited with {self.proc.returncode}:\n{self.output()}")
            try:
                if requests.get(url + "/healthz", timeout=1).status_code == 200:
                    return
            except requests.RequestException:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"harlix did not answer on {url}:\n{self.output()}")

    def output(self):
        out = self.stdout_path.read_text(errors="replace") if self.stdout_path.exists() else ""
        err = self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""
        return out + err

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.check_sanitizers()

    def check_sanitizers(self):
        """Fails when a sanitizer build reported an error or a leak in either process."""
        if self.proc is None or self.sanitizers_checked:
            return
        self.sanitizers_checked = True
        err = self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""
        report = SANITIZER_REPORT.search(err)
        if report:
            start = max(0, report.start() - 200)
            raise AssertionError(f"sanitizer report from harlix ({self.stderr_path}):\n{err[start:start + 4000]}")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
