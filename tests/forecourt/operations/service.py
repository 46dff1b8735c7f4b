"""The vm30-forecourt program as a child process for the operations and
OpenAPI tests: a folder, a configuration and ports of its own, killed with
the test."""
import ctypes
import http.client
import json
import os
import random
import signal
import socket
import subprocess
import time

SERVICE = os.environ["VM30_FORECOURT"]
MODULE = os.environ["VM30_MODULE"]

CHANNEL = """
[[channel]]
number = {number}
device = "{device}"
dispensers = [1, 2]
[[channel.nozzle]]
number = 1
grade = "A-95"
prices = [52.3, 53.1]
[[channel.nozzle]]
number = 2
grade = "A-92"
prices = [48.9, 49.5]
"""


def die_with_parent():
    """Run in the child before exec: the kernel kills it when pytest dies,
    so no service outlives the test to hold its line or port."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def free_port():
    """A loopback port nobody listens on, below the ephemeral range (the
    service binds exclusively; an ephemeral port may meanwhile become some
    client's local end)."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except OSError:
        pass
    for _ in range(200):
        port = random.randrange(10000, max(low, 11000))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


def config_text(port, devices=("simulated",), metrics=""):
    text = f"""
[service]
port = {port}
log_level = "warn"
rate_limit_per_second = 100000
rate_burst = 100000
{metrics}
[polling]
interval_ms = 10
offline_after = 2
[simulation]
time_factor = 30.0
pace = false
"""
    for number, device in enumerate(devices, start=1):
        text += CHANNEL.format(number=number, device=device)
    return text


def run(*args):
    """vm30-forecourt with these arguments to its end: (status, stdout, stderr)."""
    done = subprocess.run([SERVICE, "--module", MODULE, *args], capture_output=True, text=True,
                          timeout=60, preexec_fn=die_with_parent)
    return done.returncode, done.stdout, done.stderr


class Service:
    def __init__(self, folder, metrics="", devices=("simulated",), config=None):
        """`config`: the configuration's text, `{port}` where the service's
        port goes; without it, config_text's with `devices` and `metrics`."""
        self.folder = str(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.port = free_port()
        self.config = os.path.join(self.folder, "forecourt.toml")
        with open(self.config, "w") as f:
            if config is None:
                f.write(config_text(self.port, devices, metrics))
            else:
                f.write(config.format(port=self.port))
        self.log = os.path.join(self.folder, "service.log")
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                [SERVICE, "--config", self.config, "--data-dir", self.folder, "--module", MODULE],
                stdout=subprocess.DEVNULL, stderr=log, preexec_fn=die_with_parent)
        try:
            self.wait_until_serving()
        except BaseException:
            self.kill()
            raise

    def wait_until_serving(self):
        self.token = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the service ended: " + open(self.log).read())
            try:
                with open(os.path.join(self.folder, "forecourt.token")) as f:
                    self.token = f.read().strip()
                if self.token and self.call("GET", "/healthz")[0] == 200:
                    return
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.05)
        raise RuntimeError("the service did not start: " + open(self.log).read())

    def call(self, method, path, body=None, token=None, port=None, headers=None):
        """(status, headers, body bytes); the service's token unless `token` is given
        ("" for none); `headers` are sent too."""
        connection = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=20)
        headers = dict(headers or {})
        token = self.token if token is None else token
        if token:
            headers["Authorization"] = "Bearer " + token
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=None if body is None else json.dumps(body),
                           headers=headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, response.headers, data

    def json(self, method, path, body=None):
        status, _, data = self.call(method, path, body)
        return status, json.loads(data)

    def transactions(self):
        status, body = self.json("GET", "/api/v1/transactions?limit=1000")
        assert status == 200, body
        return {t["id"]: t for t in body["transactions"]}

    def wait_pumps(self, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pumps = self.json("GET", "/api/v1/pumps")[1]["pumps"]
            if predicate(pumps):
                return pumps
            time.sleep(0.02)
        raise AssertionError(f"the pumps never got there: {pumps}")

    def stop(self):
        self.process.terminate()
        try:
            assert self.process.wait(20) == 0
        finally:
            self.kill()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
