"""Fixtures of the page test: the real service on its embedded simulated
forecourt, and a headless Chromium driven through chromedriver."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
START_TIMEOUT_S = 30


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="session")
def artifacts():
    """Where the screenshot and the service's log stay after the run."""
    path = Path(os.environ.get("VM30_ARTIFACT_DIR") or tempfile.mkdtemp(prefix="vm30-page-"))
    path.mkdir(parents=True, exist_ok=True)
    return path


class Service_:
    """A running vm30-forecourt and a small client of its API."""

    def __init__(self, base, token, process, log):
        self.base = base
        self.token = token
        self.process = process
        self.log = log

    def page_url(self):
        return f"{self.base}/#token={self.token}"

    def api(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("Authorization", f"Bearer {self.token}")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.load(response)

    def log_text(self):
        return self.log.read_text(encoding="utf-8", errors="replace")


def wait_until_healthy(base, process, log):
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        if process.poll() is not None:
            pytest.fail(f"vm30-forecourt exited with {process.returncode}:\n"
                        f"{log.read_text(errors='replace')}")
        try:
            with urllib.request.urlopen(base + "/healthz", timeout=2) as response:
                if response.status == 200:
                    return
        except (urllib.error.URLError, ConnectionError):
            pass
        time.sleep(0.1)
    pytest.fail(f"vm30-forecourt did not answer /healthz within {START_TIMEOUT_S} s")


@pytest.fixture(scope="session")
def service(artifacts):
    binary = os.environ.get("VM30_FORECOURT")
    if not binary or not os.access(binary, os.X_OK):
        pytest.fail("set VM30_FORECOURT to the vm30-forecourt binary (CTest does)")
    work = Path(tempfile.mkdtemp(prefix="vm30-forecourt-"))
    port = free_port()
    token_file = work / "token"
    log = artifacts / "vm30-forecourt.log"
    command = [binary, "--port", str(port), "--database", str(work / "forecourt.db"),
               "--token-file", str(token_file)]
    with open(log, "wb") as log_stream:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log_stream,
                                   stderr=subprocess.STDOUT, cwd=work)
    base = f"http://127.0.0.1:{port}"
    try:
        wait_until_healthy(base, process, log)
        token = token_file.read_text(encoding="utf-8").strip()
        assert token, "the service wrote an empty token file"
        yield Service_(base, token, process, log)
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(scope="session")
def browser():
    profile = tempfile.mkdtemp(prefix="vm30-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,1000", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The network log shows which URLs and headers the page really sent.
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
