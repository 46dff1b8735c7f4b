#!/usr/bin/env python3
"""The Windows forecourt service under Wine, run from the installed folder
with only the DLLs shipped beside it.

1. As a console program against the simulator (a Linux program) serving a
   pseudo-terminal that Wine's COM35 is mapped onto: a sale authorised
   through the HTTP API is delivered by the simulator and recorded with the
   simulator's own figures, counted in /metrics and held by a backup of
   the running service (a restore over it is refused); Ctrl+C (SIGINT to
   the Wine process) stops it.
2. Registered with Wine's service manager ('service install'), started with
   'sc start': it serves the sale recorded before (same data folder, the
   token file read back through its access list) and records a new one;
   'net stop' stops it cleanly (exit code 0, "stopped" in its log);
   'service uninstall' removes it. A token file others may read is refused.
3. The embedded forecourt (no configuration) on its in-process simulated
   lines, which are named pipes on Windows: a sale is recorded.

usage: forecourt_wine.py WINE_RUN WINEPREFIX BIN_DIR SIMULATOR
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

WINE_RUN, PREFIX, BIN, SIMULATOR = sys.argv[1:5]
PROGRAM = os.path.join(BIN, "vm30-forecourt.exe")
COM = "COM35"
SERVICE = "vm30-forecourt-test-%d" % os.getpid()
# The simulator's default unit price of nozzle 1 is replaced by the
# configured one once the service sets it.
PRICE = 52.30
AMOUNT = 50.0


def fail(message, *logs):
    print("FAIL: " + message, file=sys.stderr)
    for log in logs:
        if log and os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    print("  %s: %s" % (os.path.basename(log), line.rstrip()), file=sys.stderr)
    sys.exit(1)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def free_port():
    """A port below the ephemeral range that nothing holds now."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    for attempt in range(200):
        port = 10000 + (os.getpid() * 7919 + attempt * 2654435761) % max(low - 10000, 1000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    fail("no free port below the ephemeral range")


def wine(*args, check=True, shipped_only=True):
    env = dict(os.environ)
    if shipped_only:
        env["VM30_WINE_SHIPPED_ONLY"] = "1"
    result = subprocess.run([WINE_RUN, *args], capture_output=True, text=True, env=env,
                            timeout=120)
    if check and result.returncode != 0:
        fail("%s: status %d\n%s%s" % (" ".join(args), result.returncode, result.stdout,
                                     result.stderr))
    return result


class Api:
    def __init__(self, port, token_file, logs):
        self.base = "http://127.0.0.1:%d" % port
        self.token_file = token_file
        self.logs = logs

    def wait_up(self, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(self.base + "/healthz", timeout=2) as r:
                    if r.status == 200 and os.path.exists(self.token_file):
                        with open(self.token_file) as f:
                            self.token = f.read().strip()
                        return
            except (urllib.error.URLError, ConnectionError, OSError):
                pass
            time.sleep(0.2)
        fail("the service did not answer on %s within %d s" % (self.base, seconds), *self.logs)

    def call(self, method, path, body=None):
        request = urllib.request.Request(
            self.base + path, method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": "Bearer " + self.token})
        try:
            with urllib.request.urlopen(request, timeout=10) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode(errors="replace")

    def wait_pump(self, channel, dispenser, seconds=60):
        """The pump once it is online and idle or finished."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            status, pump = self.call("GET", "/api/v1/pumps/%d/%d" % (channel, dispenser))
            if status == 200 and pump["online"] and pump["state"] in ("idle", "finished"):
                return pump
            time.sleep(0.2)
        fail("pump %d/%d did not come online" % (channel, dispenser), *self.logs)

    def sale(self, channel, dispenser, seconds=60):
        """Authorises AMOUNT on the pump and returns the transaction recorded."""
        before = {t["id"] for t in self.transactions()}
        self.wait_pump(channel, dispenser)
        status, answer = self.call("POST", "/api/v1/pumps/%d/%d/authorize" % (channel, dispenser),
                                   {"amount": AMOUNT})
        if status != 200:
            fail("authorise %d/%d: %s %s" % (channel, dispenser, status, answer), *self.logs)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            new = [t for t in self.transactions()
                   if t["id"] not in before and t["channel"] == channel
                   and t["dispenser"] == dispenser and t.get("ended_at")]
            if new:
                return new[0]
            time.sleep(0.3)
        fail("no transaction recorded on %d/%d" % (channel, dispenser), *self.logs)

    def transactions(self):
        status, answer = self.call("GET", "/api/v1/transactions")
        if status != 200:
            fail("transactions: %s %s" % (status, answer), *self.logs)
        return answer["transactions"]


def check_figures(sale, simulated=None):
    """The sale's figures agree with the preset, the price and the counters,
    and with what the simulated dispenser shows it delivered."""
    volume, amount, price = sale["volume"], sale["amount"], sale["unit_price"]
    problems = []
    if abs(amount - AMOUNT) > 0.005:
        problems.append("amount %s, preset %s" % (amount, AMOUNT))
    if price is None or abs(price - PRICE) > 0.005:
        problems.append("unit price %s, configured %s" % (price, PRICE))
    elif abs(volume * price - amount) > 0.001 * price:
        problems.append("volume %s at %s is not %s" % (volume, price, amount))
    before = {n["nozzle"]: n for n in sale["totals_before"]}
    after = {n["nozzle"]: n for n in sale["totals_after"]}
    grown = after[1]["second"] - before[1]["second"]
    if abs(grown - amount) > 0.005:
        problems.append("money total of nozzle 1 grew by %s, not %s" % (grown, amount))
    if simulated is not None and (abs(simulated[0] - volume) > 0.0005
                                  or abs(simulated[1] - amount) > 0.005):
        problems.append("the simulator delivered %s l for %s, the service recorded %s l for %s"
                        % (simulated[0], simulated[1], volume, amount))
    if problems:
        fail("sale %s: %s" % (sale["id"], "; ".join(problems)))


def main():
    work = tempfile.mkdtemp(prefix="vm30-forecourt-wine-")
    data = os.path.join(work, "data")
    os.makedirs(data)
    sim_log = os.path.join(work, "sim.log")
    console_log = os.path.join(work, "console.log")
    service_log = os.path.join(data, "vm30-forecourt.log")
    link = os.path.join(PREFIX, "dosdevices", COM.lower())
    port = free_port()
    config = os.path.join(work, "forecourt.toml")
    with open(config, "w") as f:
        f.write("""[service]
listen = "127.0.0.1"
port = %d

[polling]
interval_ms = 50

[[channel]]
number = 1
device = "%s"
config_byte = 0x49
dispensers = [1, 2]
[[channel.nozzle]]
number = 1
grade = "A-95"
prices = [%.2f, 53.10]
""" % (port, COM, PRICE))

    console_r, console_w = os.pipe()
    sim = subprocess.Popen([SIMULATOR, "--config", "73", "--time-factor", "50",
                            "--dispensers", "1-2", "--link", os.path.join(work, "line")],
                           stdin=console_r, stdout=open(sim_log, "w"), stderr=subprocess.STDOUT)
    os.close(console_r)
    sim_output = open(sim_log, encoding="utf-8", errors="replace")
    service = None
    installed = False

    def show(dispenser):
        """The simulator's own reading of the last delivery: (litres, money)."""
        sim_output.read()
        os.write(console_w, b"show %d\n" % dispenser)
        deadline = time.monotonic() + 5
        text = ""
        while time.monotonic() < deadline:
            text += sim_output.read()
            found = re.search(r"dispenser %d: .*delivery ([0-9.]+) l ([0-9.]+)" % dispenser, text)
            if found:
                return float(found.group(1)), float(found.group(2))
            time.sleep(0.1)
        fail("the simulator did not show dispenser %d" % dispenser, sim_log)

    try:
        deadline = time.monotonic() + 10
        while "serving on" not in open(sim_log).read():
            if time.monotonic() > deadline:
                fail("the simulator did not start", sim_log)
            time.sleep(0.1)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.join(work, "line"), link)

        print("== 1. as a console program on %s" % COM)
        args = ["--config", windows_path(config), "--data-dir", windows_path(data)]
        env = dict(os.environ, VM30_WINE_SHIPPED_ONLY="1")
        service = subprocess.Popen([WINE_RUN, PROGRAM, *args], stdout=subprocess.DEVNULL,
                                   stderr=open(console_log, "w"), env=env)
        api = Api(port, os.path.join(data, "forecourt.token"), [console_log, sim_log])
        api.wait_up()
        first = api.sale(1, 1)
        check_figures(first, show(1))
        print("  sale %d: %.3f l for %.2f at %.2f, as the simulator delivered it"
              % (first["id"], first["volume"], first["amount"], first["unit_price"]))
        # The metrics count the sale; a backup of the running service's
        # database holds it; a restore over it is refused while it runs.
        request = urllib.request.Request(api.base + "/metrics",
                                         headers={"Authorization": "Bearer " + api.token})
        with urllib.request.urlopen(request, timeout=10) as r:
            metrics = r.read().decode()
        sold = re.search(r'^vm30_sales_total\{[^}]*\} ([0-9.]+)$', metrics, re.M)
        if not sold or float(sold.group(1)) != 1:
            fail("/metrics does not count the sale:\n" + metrics[:2000])
        copy = os.path.join(work, "backup.db")
        backup = wine(PROGRAM, *args, "backup", windows_path(copy))
        if "1 transactions" not in backup.stdout:
            fail("backup said: " + backup.stdout + backup.stderr)
        refused = wine(PROGRAM, *args, "restore", windows_path(copy), "--force", check=False)
        if refused.returncode != 1 or "in use by a running service" not in refused.stderr:
            fail("a restore over the running service: status %d, %r"
                 % (refused.returncode, refused.stderr))
        print("  /metrics counts it, a backup holds it, a restore over it is refused")
        # Wine turns SIGINT into Ctrl+C for the Windows process it runs.
        wine_process = subprocess.run(["pgrep", "-f", "^" + re.escape(PROGRAM)],
                                      capture_output=True, text=True).stdout.split()
        if not wine_process:
            fail("no Wine process runs %s" % PROGRAM)
        os.kill(int(wine_process[0]), signal.SIGINT)
        status = service.wait(timeout=30)
        service = None
        log = open(console_log).read()
        if status != 0 or "stopping on Ctrl+C" not in log or "info stopped" not in log:
            fail("Ctrl+C: status %d" % status, console_log)
        print("  Ctrl+C: stopped cleanly")

        print("== 2. under the service manager as %s" % SERVICE)
        # A folder given with a trailing backslash must reach the service as
        # given, not escape the quote around it on its command line.
        args = ["--config", windows_path(config), "--data-dir", windows_path(data) + "\\"]
        out = wine(PROGRAM, *args, "service", "install", "--name", SERVICE).stdout
        if "installed" not in out or "service run" not in out:
            fail("service install said: " + out)
        installed = True
        again = wine(PROGRAM, *args, "service", "install", "--name", SERVICE, check=False)
        if again.returncode != 1 or "exists already" not in again.stderr \
                or again.stderr.count("\n") != 1:
            fail("a second install: status %d, %r" % (again.returncode, again.stderr))
        if "STOPPED" not in wine("sc", "query", SERVICE).stdout:
            fail("an installed service that was not started is not STOPPED")
        wine("sc", "start", SERVICE)
        api.logs = [service_log, sim_log]
        api.wait_up()
        state = wine("sc", "query", SERVICE).stdout
        if "RUNNING" not in state:
            fail("sc query after start:\n" + state, service_log)
        kept = [t for t in api.transactions() if t["id"] == first["id"]]
        if not kept or kept[0]["volume"] != first["volume"]:
            fail("the sale recorded before the restart is not served", service_log)
        second = api.sale(1, 2)
        check_figures(second, show(2))
        print("  sale %d recorded by the service; sale %d kept from before"
              % (second["id"], first["id"]))
        wine("net", "stop", SERVICE)
        state = wine("sc", "query", SERVICE).stdout
        if "STOPPED" not in state or not re.search(r"WIN32_EXIT_CODE\s*:\s*0\b", state):
            fail("sc query after stop:\n" + state, service_log)
        log = open(service_log).read()
        if "stopping on the service manager" not in log or "info stopped" not in log:
            fail("the service did not stop cleanly", service_log)
        print("  net stop: stopped cleanly, exit code 0")
        removed = wine(PROGRAM, "service", "uninstall", "--name", SERVICE)
        installed = False
        if "removed" not in removed.stdout:
            fail("service uninstall said: " + removed.stdout)
        gone = wine("sc", "query", SERVICE, check=False)
        if gone.returncode == 0 or SERVICE in gone.stdout:
            fail("the uninstalled service is still there:\n" + gone.stdout)
        run = wine(PROGRAM, "service", "run", check=False)
        if run.returncode != 1 or "not started by the service manager" not in run.stderr:
            fail("'service run' from a console: status %d, %r" % (run.returncode, run.stderr))
        print("  uninstalled; 'service run' outside the manager refused in one line")
        # Wine keeps a file's access list as its Unix mode: one others may
        # read is a token that others may read.
        token = os.path.join(data, "forecourt.token")
        os.chmod(token, 0o644)
        exposed = wine(PROGRAM, *args, check=False)
        errors = [line for line in exposed.stderr.splitlines() if " error " in line]
        if exposed.returncode != 1 or len(errors) != 1 or "can be read by others" not in errors[0]:
            fail("a token file others can read: status %d, %r"
                 % (exposed.returncode, exposed.stderr))
        os.chmod(token, 0o600)
        print("  a token file others can read is refused")

        print("== 3. the embedded forecourt on in-process simulated lines")
        embedded = os.path.join(work, "embedded")
        os.makedirs(embedded)
        embedded_log = os.path.join(work, "embedded.log")
        port = free_port()
        service = subprocess.Popen(
            [WINE_RUN, PROGRAM, "--data-dir", windows_path(embedded), "--port", str(port)],
            stdout=subprocess.DEVNULL, stderr=open(embedded_log, "w"), env=env)
        api = Api(port, os.path.join(embedded, "forecourt.token"), [embedded_log])
        api.wait_up()
        if "simulated line on \\\\.\\pipe\\" not in open(embedded_log).read():
            fail("the embedded lines are not named pipes", embedded_log)
        third = api.sale(1, 1)
        check_figures(third)
        print("  sale %d: %.3f l for %.2f on the embedded line"
              % (third["id"], third["volume"], third["amount"]))
    finally:
        if service is not None:
            for pid in subprocess.run(["pgrep", "-f", "^" + re.escape(PROGRAM)],
                                      capture_output=True, text=True).stdout.split():
                os.kill(int(pid), signal.SIGINT)
            try:
                service.wait(timeout=20)
            except subprocess.TimeoutExpired:
                service.kill()
        if installed:
            wine(PROGRAM, "service", "uninstall", "--name", SERVICE, check=False)
        os.close(console_w)
        sim.terminate()
        sim.wait()
        if os.path.lexists(link):
            os.remove(link)
        subprocess.run(["rm", "-rf", work])
    print("PASS: the Windows forecourt service delivered and recorded sales on COM35, under "
          "the service manager and on its embedded lines")


main()
