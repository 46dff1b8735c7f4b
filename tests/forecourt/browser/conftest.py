"""Fixtures of the page test: the real service on its embedded simulated
forecourt, and a headless Chromium driven through chromedriver."""

import ctypes
import json
import os
import re
import shutil
import signal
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


def die_with_parent():
    """Run in the child before exec: the kernel kills it when pytest dies
    (a crash, CTest's timeout), so no service outlives the test to hold its
    line or port."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


@pytest.fixture(scope="session")
def artifacts():
    """Where the screenshot and the service's log stay after the run."""
    path = Path(os.environ.get("VM30_ARTIFACT_DIR") or tempfile.mkdtemp(prefix="vm30-page-"))
    path.mkdir(parents=True, exist_ok=True)
    return path


class Forecourt:
    """A running vm30-forecourt and a small client of its API."""

    def __init__(self, binary, work, log):
        self.binary = binary
        self.work = work
        self.log = log
        self.port = 0  # the first start takes any free port, restarts keep it
        self.process = None
        self.url = None

    def start(self):
        printed = self.work / "stdout"
        command = [self.binary, "--data-dir", str(self.work), "--port", str(self.port),
                   "--print-url"]
        with open(printed, "wb") as out, open(self.log, "ab") as err:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=err, cwd=self.work,
                                            preexec_fn=die_with_parent)
        self.url = wait_for_url(printed, self.process, self.log)
        self.port = int(re.match(r"http://[^/]+:(\d+)/", self.url).group(1))
        wait_until_healthy(self.base, self.process, self.log)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def token(self):
        return self.url.split("#token=", 1)[1]

    def page_url(self):
        """The address the service printed, as an operator would open it."""
        return self.url

    def api(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("Authorization", f"Bearer {self.token}")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.load(response)


def exited(process, log):
    return (f"vm30-forecourt exited with {process.returncode}:\n"
            f"{log.read_text(encoding='utf-8', errors='replace')}")


def wait_for_url(printed, process, log):
    """The page's address with the token, which the service prints at start."""
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        match = re.search(r"^(http://\S+/#token=\S+)$", printed.read_text(), re.MULTILINE)
        if match:
            return match.group(1)
        if process.poll() is not None:
            pytest.fail(exited(process, log))
        time.sleep(0.05)
    pytest.fail(f"vm30-forecourt printed no page address within {START_TIMEOUT_S} s")


def wait_until_healthy(base, process, log):
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        if process.poll() is not None:
            pytest.fail(exited(process, log))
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
    forecourt = Forecourt(binary, work, artifacts / "vm30-forecourt.log")
    forecourt.log.write_bytes(b"")
    try:
        forecourt.start()
        yield forecourt
    finally:
        if forecourt.process:
            forecourt.stop()
        shutil.rmtree(work, ignore_errors=True)


@pytest.fixture(scope="session")
def browser():
    profile = tempfile.mkdtemp(prefix="vm30-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,1200", f"--user-data-dir={profile}"):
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
