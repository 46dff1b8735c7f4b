"""scripts/forecourt as a new user runs it: it builds what the service needs,
starts it on the embedded simulated forecourt and prints the page's address
with the token; the page and the API answer there."""

import ctypes
import json
import os
import re
import signal
import stat
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[3]
START_TIMEOUT_S = 120  # the script first checks packages and the build


def die_with_parent():
    """The kernel kills the service when pytest dies, so none outlives the test."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def get(url, token=None):
    request = urllib.request.Request(url)
    if token is not None:
        request.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.headers.get("Content-Type", ""), response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type", ""), error.read()


@pytest.fixture()
def started(tmp_path):
    build = os.environ["VM30_FORECOURT_BUILD"]
    data = tmp_path / "data"
    out, err = tmp_path / "stdout", tmp_path / "stderr"
    env = dict(os.environ, VM30_FORECOURT_BUILD=build, VM30_FORECOURT_DATA=str(data))
    with open(out, "wb") as o, open(err, "wb") as e:
        process = subprocess.Popen([str(SOURCE / "scripts/forecourt"), "--port", "0"],
                                   stdin=subprocess.DEVNULL, stdout=o, stderr=e, env=env,
                                   cwd=tmp_path, preexec_fn=die_with_parent)
    try:
        deadline = time.monotonic() + START_TIMEOUT_S
        url = None
        while url is None and time.monotonic() < deadline:
            found = re.search(r"^(http://\S+)$", out.read_text(), re.MULTILINE)
            if found:
                url = found.group(1)
            elif process.poll() is not None:
                pytest.fail(f"scripts/forecourt exited with {process.returncode}:\n"
                            + err.read_text(errors="replace"))
            else:
                time.sleep(0.1)
        if url is None:
            pytest.fail(f"scripts/forecourt printed no address within {START_TIMEOUT_S} s:\n"
                        + err.read_text(errors="replace"))
        yield process, url, data, err
    finally:
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def test_the_script_serves_the_page_and_the_api_on_the_embedded_forecourt(started):
    process, url, data, err = started
    found = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#token=([0-9A-Za-z_-]+)", url)
    assert found, f"not a loopback address with a token: {url!r}"
    base, token = f"http://127.0.0.1:{found.group(1)}", found.group(2)

    token_file = data / "forecourt.token"
    assert token_file.read_text().strip() == token
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600

    status, kind, page = get(base + "/")
    assert status == 200 and kind.startswith("text/html")
    assert b"<html" in page

    assert get(base + "/api/v1/pumps")[0] == 401

    deadline = time.monotonic() + 30
    pumps = []
    while time.monotonic() < deadline:
        status, _, body = get(base + "/api/v1/pumps", token)
        assert status == 200
        pumps = json.loads(body)["pumps"]
        if len(pumps) == 8 and all(p["online"] for p in pumps):
            break
        time.sleep(0.1)
    assert len(pumps) == 8, pumps
    assert sorted((p["channel"], p["dispenser"]) for p in pumps) == [
        (c, d) for c in (1, 2) for d in (1, 2, 3, 4)]
    assert all(p["state"] == "idle" and p["online"] for p in pumps), pumps

    log = err.read_text(errors="replace")
    assert "open the URL below" in log
    assert token not in log, "the token was logged"

    process.terminate()
    assert process.wait(timeout=10) == 0
