"""The chain's real components for the fleet tests, each started by the test in
a folder of its own on free loopback ports: a mosquitto broker (password file,
ACL file, TLS with certificates made here by openssl), a PostgreSQL 15
cluster (initdb, then the server in the foreground so that it dies with the
test), the collector and forecourt services. A station can run in a network
namespace of its own (NetNamespace), cut off from the broker by nftables.

PostgreSQL refuses to run as root, so as root every server here runs as the
unprivileged system user `vm30-fleet-test`, created on first use."""

import ctypes
import errno
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

SERVICE_USER = "vm30-fleet-test"
PG_BIN = Path("/usr/lib/postgresql/15/bin")
START_TIMEOUT_S = 20


def _die_with_parent():
    """The kernel kills the child when the test dies (set after the user change,
    which would clear it)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def service_user():
    """The (uid, gid) servers run as: this process's own unless it is root."""
    if os.geteuid() != 0:
        return os.getuid(), os.getgid()
    try:
        entry = pwd.getpwnam(SERVICE_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", SERVICE_USER], check=True)
        entry = pwd.getpwnam(SERVICE_USER)
    return entry.pw_uid, entry.pw_gid


def free_port():
    """A loopback port nobody listens on, below the ephemeral range (a server
    binds it exclusively; an ephemeral one could meanwhile become some
    client's local end)."""
    low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    first = 10000
    span = max(low - first, 1000)
    seed = int.from_bytes(os.urandom(4), "little")
    for attempt in range(400):
        port = first + (seed + attempt * 7919) % span
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


def wait_port(port, process, log, timeout=START_TIMEOUT_S, netns=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[0]} exited with {process.returncode}:\n"
                               + Path(log).read_text(errors="replace")[-4000:])
        with socket.socket() if netns is None else netns.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port} after {timeout} s:\n"
                       + Path(log).read_text(errors="replace")[-4000:])


class Folder:
    """A temporary folder the service user may use (pytest's own are root's alone)."""

    def __init__(self, name):
        self.path = Path(tempfile.mkdtemp(prefix=f"vm30-{name}-"))
        uid, gid = service_user()
        os.chown(self.path, uid, gid)

    def sub(self, name):
        path = self.path / name
        path.mkdir(exist_ok=True)
        uid, gid = service_user()
        os.chown(path, uid, gid)
        return path

    def give(self, path, mode=0o600):
        uid, gid = service_user()
        os.chown(path, uid, gid)
        os.chmod(path, mode)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def spawn(args, log, as_service_user=False, env=None, netns=None):
    """Starts a server; `netns` (a NetNamespace) runs it in that network
    namespace, entered before the user change, which would forbid it."""
    kwargs = {}
    user = service_user() if as_service_user and os.geteuid() == 0 else None
    preexec = _die_with_parent
    if netns is not None:
        def preexec():
            netns.enter()
            if user is not None:
                os.setgroups([])
                os.setgid(user[1])
                os.setuid(user[0])
            _die_with_parent()
    elif user is not None:
        kwargs = {"user": user[0], "group": user[1], "extra_groups": []}
    with open(log, "ab") as out:
        return subprocess.Popen([str(a) for a in args], stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, preexec_fn=preexec, env=env, **kwargs)


def stop(process, sig=signal.SIGTERM, timeout=15):
    if process is None or process.poll() is not None:
        return
    process.send_signal(sig)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Certificates:
    """A CA and a server certificate for 127.0.0.1 and localhost, made by openssl."""

    def __init__(self, folder):
        d = folder.sub("tls")
        self.ca, self.cert, self.key = d / "ca.crt", d / "server.crt", d / "server.key"
        ca_key = d / "ca.key"
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=vm30 test CA", "-keyout", ca_key, "-out", self.ca)
        csr = d / "server.csr"
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", self.key, "-out", csr)
        ext = d / "san.ext"
        ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key,
            "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", self.cert)
        for path in (self.ca, self.cert):
            folder.give(path, 0o644)
        folder.give(self.key, 0o600)


class Broker:
    """mosquitto with a password per station and for the head office, and ACLs
    that keep each station under its own prefix. Listens plain and with TLS;
    persistence on, so a restart keeps the queued messages of persistent
    sessions as a production broker does."""

    HEAD_OFFICE = "headoffice"

    def __init__(self, folder, stations, password="secret", swarm=False, also_on=None):
        """also_on: a further address of this machine the plain listener
        binds, besides 127.0.0.1 (a station in a network namespace of its
        own reaches the broker there)."""
        self.folder = folder
        self.also_on = also_on
        self.dir = folder.sub("mosquitto")
        self.port, self.tls_port = free_port(), free_port()
        self.password = password
        self.certs = Certificates(folder)
        self.passwords = self.dir / "passwd"
        self.users = [self.HEAD_OFFICE] + list(stations) + (["swarm"] if swarm else [])
        for i, user in enumerate(self.users):
            args = ["mosquitto_passwd", "-b"] + ([] if i else ["-c"])
            subprocess.run(args + [self.passwords, user, self.password_of(user)], check=True,
                           capture_output=True)
        folder.give(self.passwords)
        self.acl = self.dir / "acl"
        self.acl.write_text(
            f"user {self.HEAD_OFFICE}\n"
            "topic read vm30/v1/#\n"
            "topic write vm30/v1/+/commands/#\n"
            "\n"
            + ("user swarm\ntopic write vm30/v1/#\ntopic read vm30/v1/+/commands/#\n\n"
               if swarm else "") +
            "pattern write vm30/v1/%u/sales\n"
            "pattern write vm30/v1/%u/results\n"
            "pattern write vm30/v1/%u/shifts\n"
            "pattern write vm30/v1/%u/price-changes\n"
            "pattern readwrite vm30/v1/%u/status\n"
            "pattern write vm30/v1/%u/pumps/#\n"
            "pattern read vm30/v1/%u/commands/#\n")
        folder.give(self.acl)
        self.config = self.dir / "mosquitto.conf"
        self.config.write_text(
            "per_listener_settings false\n"
            "allow_anonymous false\n"
            f"password_file {self.passwords}\n"
            f"acl_file {self.acl}\n"
            "persistence true\n"
            f"persistence_location {self.dir}/\n"
            "autosave_interval 1\n"
            "max_queued_messages 0\n"
            "log_dest stderr\n"
            "log_type error\nlog_type warning\nlog_type notice\n"
            f"listener {self.port} 127.0.0.1\n"
            f"listener {self.tls_port} 127.0.0.1\n"
            f"cafile {self.certs.ca}\ncertfile {self.certs.cert}\nkeyfile {self.certs.key}\n"
            + (f"listener {self.port} {also_on}\n" if also_on else ""))
        folder.give(self.config, 0o644)
        self.log = self.dir / "mosquitto.log"
        self.process = None
        self.start()

    def password_of(self, user):
        return f"{self.password}-{user}"

    def credentials_file(self, user, folder):
        """A 0600 file the station reads its user name and password from."""
        path = folder / f"{user}.credentials"
        path.write_text(f"{user}\n{self.password_of(user)}\n")
        os.chmod(path, 0o600)
        return path

    def url(self, tls=False, address="127.0.0.1"):
        return f"mqtts://{address}:{self.tls_port}" if tls else f"mqtt://{address}:{self.port}"

    def start(self):
        self.process = spawn(["/usr/sbin/mosquitto", "-c", self.config], self.log,
                             as_service_user=True)
        wait_port(self.port, self.process, self.log)
        wait_port(self.tls_port, self.process, self.log)

    def stop(self, sig=signal.SIGTERM):
        stop(self.process, sig)

    def restart(self):
        self.stop()
        self.start()


class Postgres:
    """A PostgreSQL 15 cluster of the test's own: trust on loopback only."""

    def __init__(self, folder):
        self.dir = folder.sub("pg")
        self.data = self.dir / "data"
        self.sockets = folder.sub("pg-sockets")
        self.port = free_port()
        self.log = self.dir / "postgres.log"
        init = spawn([PG_BIN / "initdb", "-D", self.data, "-U", "postgres", "-A", "trust",
                      "--no-sync", "-E", "UTF8", "--locale=C"], self.log, as_service_user=True)
        if init.wait(timeout=120) != 0:
            raise RuntimeError("initdb failed:\n" + self.log.read_text(errors="replace"))
        self.process = None
        self.start()
        self.psql("CREATE DATABASE fleet", database="postgres")

    @property
    def conninfo(self):
        return f"host=127.0.0.1 port={self.port} user=postgres dbname=fleet connect_timeout=5"

    def start(self):
        self.process = spawn([PG_BIN / "postgres", "-D", self.data, "-p", str(self.port),
                              "-k", self.sockets, "-c", "listen_addresses=127.0.0.1",
                              "-c", "fsync=off", "-c", "max_connections=200"],
                             self.log, as_service_user=True)
        wait_port(self.port, self.process, self.log)
        deadline = time.monotonic() + START_TIMEOUT_S
        while self._ready() is False:
            if time.monotonic() > deadline:
                raise RuntimeError("PostgreSQL accepts no connection:\n"
                                   + self.log.read_text(errors="replace")[-4000:])
            time.sleep(0.05)

    def _ready(self):
        return subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(self.port), "-U",
                               "postgres", "-d", "postgres", "-Atc", "SELECT 1"],
                              capture_output=True).returncode == 0

    def stop(self, sig=signal.SIGINT):  # SIGINT: fast shutdown
        stop(self.process, sig, timeout=30)

    def restart(self):
        self.stop()
        self.start()

    def psql(self, sql, database="fleet"):
        done = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres",
                               "-d", database, "-v", "ON_ERROR_STOP=1", "-AtF", "\t", "-c", sql],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"psql: {done.stderr.strip()}")
        return [line.split("\t") for line in done.stdout.splitlines() if line]


def wait_for(what, check, timeout=20.0, every=0.05):
    """Polls `check` until it returns something true; fails naming `what`."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = check()
        if last:
            return last
        time.sleep(every)
    raise AssertionError(f"{what}: not within {timeout} s (last: {last!r})")


SOURCE = Path(os.environ.get("VM30_SOURCE", Path(__file__).resolve().parents[2]))
SCHEMA_DIR = SOURCE / "fleet" / "schema"


def schema_for(topic):
    """The schema file a message on this topic must match, by the topic's leaf."""
    parts = topic.split("/")
    if len(parts) < 4 or parts[:2] != ["vm30", "v1"]:
        return None
    leaf = "/".join(parts[3:])
    if leaf.startswith("pumps/"):
        return "pump"
    return {"sales": "sale", "status": "status", "results": "price-result",
            "shifts": "shift", "price-changes": "price-change",
            "commands/price": "price-command", "commands/resend": "resend-command"}.get(leaf)


_schemas = {}


def validate(topic, payload):
    """Checks one message against its schema; returns the decoded message."""
    import jsonschema
    name = schema_for(topic)
    if name is None:
        raise AssertionError(f"a message on {topic}, which no schema describes")
    if name not in _schemas:
        _schemas[name] = json.loads((SCHEMA_DIR / f"{name}.json").read_text())
    message = json.loads(payload)
    jsonschema.validate(message, _schemas[name])
    return message


class Watcher:
    """The head office's eye on every topic: each message is checked against
    its schema as it arrives; `problems` lists those that failed."""

    def __init__(self, broker, pattern="vm30/v1/#"):
        import paho.mqtt.client as mqtt
        self.messages = []
        self.problems = []
        self._lock = __import__("threading").Lock()
        self.client = mqtt.Client(client_id="", clean_session=True)
        self.client.username_pw_set(broker.HEAD_OFFICE, broker.password_of(broker.HEAD_OFFICE))
        ready = __import__("threading").Event()
        self.client.on_subscribe = lambda *a: ready.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(pattern, qos=1)
        self.client.on_message = self._take
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()
        if not ready.wait(10):
            raise RuntimeError("the watcher could not subscribe")

    def _take(self, client, userdata, message):
        try:
            decoded = validate(message.topic, message.payload)
        except Exception as error:  # noqa: BLE001 - every failure is a finding
            decoded = None
            with self._lock:
                self.problems.append(f"{message.topic}: {error}: {message.payload[:300]!r}")
        with self._lock:
            self.messages.append((message.topic, decoded, message.retain))

    def on(self, suffix):
        with self._lock:
            return [m for t, m, _ in self.messages if t.endswith(suffix) and m is not None]

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def program(name):
    path = os.environ.get(name)
    if not path:
        raise RuntimeError(f"{name} is not set: run the fleet tests through CTest")
    return path


class Collector:
    """vm30-fleet run, as a process the test can kill."""

    def __init__(self, folder, broker, postgres, name="c1", tls=False, wait=True):
        self.folder, self.name = folder, name
        self.log = folder.path / f"collector-{name}.log"
        creds = folder.sub("credentials")
        self.args = [program("VM30_FLEET"), "run", "--broker", broker.url(tls),
                     "--credentials", broker.credentials_file(broker.HEAD_OFFICE, creds),
                     "--client-id", f"collector-{name}", "--pg", postgres.conninfo]
        if tls:
            self.args += ["--ca-file", broker.certs.ca]
        self.process = None
        self.start(wait)

    def start(self, wait=True):
        before = self.text().count("subscribed to the stations' topics")
        self.process = spawn(self.args, self.log)
        if wait:
            wait_for(f"collector {self.name} subscribed", lambda: self.process.poll() is not None
                     or self.text().count("subscribed to the stations' topics") > before)
            if self.process.poll() is not None:
                raise RuntimeError(f"collector {self.name} exited:\n{self.text()}")

    def kill(self, sig=signal.SIGKILL):
        stop(self.process, sig)

    def text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""


def fleet(*args, timeout=60):
    """vm30-fleet with these arguments: (exit status, standard output, standard error)."""
    done = subprocess.run([program("VM30_FLEET")] + [str(a) for a in args], capture_output=True,
                          text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


STATION_CHANNELS = """
[[channel]]
number = 1
device = "simulated"
dispensers = [1, 2]
[[channel.nozzle]]
number = 1
grade = "A-95"
prices = [52.30, 53.10]
[[channel.nozzle]]
number = 2
grade = "A-92"
prices = [48.90, 49.50]

[[channel]]
number = 2
device = "simulated"
dispensers = [1]
[[channel.nozzle]]
number = 1
grade = "DT"
prices = [61.00]
"""


# The same pumps with [[grade]] tables for; DT stays a name
# of its nozzle's own.
GRADED_CHANNELS = """
[[grade]]
id = 1
name = "A-95"
prices = [52.30, 53.10]
[[grade]]
id = 2
name = "A-92"
prices = [48.90, 49.50]

[[channel]]
number = 1
device = "simulated"
dispensers = [1, 2]
[[channel.nozzle]]
number = 1
grade = 1
[[channel.nozzle]]
number = 2
grade = 2

[[channel]]
number = 2
device = "simulated"
dispensers = [1]
[[channel.nozzle]]
number = 1
grade = "DT"
prices = [61.00]
"""


class Station:
    """vm30-forecourt on simulated dispensers with its [fleet] table pointing
    at the test's broker; its data folder (and so its store) survives a
    kill and a restart."""

    def __init__(self, folder, broker, name, tls=False, fleet_extra="", password=None,
                 url=None, fleet=True, channels=STATION_CHANNELS,
                 netns=None, keepalive_s=5):
        """netns: a NetNamespace the service runs in; the test then reaches
        its HTTP API on that namespace's loopback."""
        import urllib.request  # noqa: F401 - used by call()
        self.name = name
        self.netns = netns
        self.data = folder.sub(f"station-{name}")
        self.port = free_port()
        creds = broker.credentials_file(name, self.data)
        if password is not None:
            creds.write_text(f"{name}\n{password}\n")
        self.log = folder.path / f"station-{name}.log"
        self.config = self.data / "forecourt.toml"
        ca = f'ca_file = "{broker.certs.ca}"\n' if tls else ""
        self.config.write_text(
            f'[service]\nport = {self.port}\nlog_level = "info"\n'
            "[polling]\ninterval_ms = 20\n"
            "[simulation]\ntime_factor = 20\npace = false\n"
            + channels
            + (f'\n[fleet]\nbroker = "{url or broker.url(tls)}"\nstation = "{name}"\n'
               f'credentials_file = "{creds}"\nheartbeat_s = 2\nkeepalive_s = {keepalive_s}\n' + ca
               + fleet_extra if fleet else ""))
        self.process = None
        self.start()

    def start(self, wait=True):
        self.process = spawn([program("VM30_FORECOURT"), "--config", self.config, "--data-dir",
                              self.data, "--module", program("VM30_MODULE")], self.log,
                             netns=self.netns)
        if wait:
            wait_port(self.port, self.process, self.log, netns=self.netns)
            self.token = (self.data / "forecourt.token").read_text().strip()

    def kill(self, sig=signal.SIGKILL):
        stop(self.process, sig)

    def text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def call(self, method, path, body=None):
        import urllib.error
        import urllib.request
        data = None if body is None else json.dumps(body).encode()
        if self.netns is not None:
            return self._call_in_netns(method, path, data)
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method)
        request.add_header("Authorization", f"Bearer {self.token}")
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return response.status, json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def _call_in_netns(self, method, path, data):
        import http.client
        netns = self.netns

        class Connection(http.client.HTTPConnection):
            def connect(self):
                self.sock = netns.socket()
                self.sock.settimeout(self.timeout)
                self.sock.connect((self.host, self.port))

        connection = Connection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request(method, path, body=data,
                               headers={"Authorization": f"Bearer {self.token}"})
            response = connection.getresponse()
            return response.status, json.loads(response.read() or b"null")
        finally:
            connection.close()

    def transactions(self):
        status, body = self.call("GET", "/api/v1/transactions?limit=1000")
        assert status == 200, body
        return {t["id"]: t for t in body["transactions"]}

    def undelivered(self):
        """The sales that ended with nothing delivered (cancelled, stopped)."""
        status, body = self.call("GET", "/api/v1/sales?state=cancelled,stopped&limit=1000")
        assert status == 200, body
        return {s["id"]: s for s in body["sales"]}

    def pump(self, channel, dispenser):
        return self.call("GET", f"/api/v1/pumps/{channel}/{dispenser}")[1]

    def sell_round(self, volume=1):
        """One delivery on each of the three pumps at once; returns their ids."""
        before = set(self.transactions())
        pumps = ((1, 1), (1, 2), (2, 1))
        for pump in pumps:
            wait_for(f"pump {pump} ready", lambda: self.pump(*pump).get("state")
                     in ("idle", "finished", "calling"))
        for pump in pumps:
            status, body = self.call("POST", f"/api/v1/pumps/{pump[0]}/{pump[1]}/authorize",
                                     {"volume": volume})
            assert status == 200, body
        new = wait_for("three sales", lambda: len(set(self.transactions()) - before) == 3
                       and set(self.transactions()) - before)
        return sorted(new)

    def sell(self, channel, dispenser, volume=1):
        """One whole delivery; returns its transaction id."""
        before = set(self.transactions())
        wait_for(f"pump {channel}/{dispenser} ready", lambda: self.pump(channel, dispenser)
                 .get("state") in ("idle", "finished", "calling"))
        status, body = self.call("POST", f"/api/v1/pumps/{channel}/{dispenser}/authorize",
                                 {"volume": volume})
        assert status == 200, body
        new = wait_for(f"the sale on {channel}/{dispenser}",
                       lambda: set(self.transactions()) - before)
        return max(new)

    def outbox(self):
        """The outbox's rows, read from the store file."""
        import sqlite3
        db = sqlite3.connect(f"file:{self.data / 'forecourt.db'}?mode=ro", uri=True, timeout=10)
        try:
            return db.execute("SELECT seq, topic, sale_id FROM fleet_outbox").fetchall()
        finally:
            db.close()

    def close_shift(self):
        """Closes the open shift; returns its report."""
        status, report = self.call("POST", "/api/v1/shifts/close")
        assert status == 200, report
        return report


def sales_in_postgres(postgres, station):
    rows = postgres.psql(
        "SELECT sale_id, channel, dispenser, nozzle, grade, volume, amount, unit_price, "
        f"metered_amount, count(*) OVER (PARTITION BY sale_id), state FROM sales WHERE station = "
        f"'{station}' ORDER BY sale_id")
    return {int(r[0]): r for r in rows}


GRADES = {(1, 1): "A-95", (1, 2): "A-92", (2, 1): "DT"}


def assert_same_sales(station, postgres):
    """Every sale of the station is in PostgreSQL once, with the station's own
    figures: the delivered ones as recorded, and those that ended with
    nothing delivered with their state and pump."""
    ours = station.transactions()
    undelivered = station.undelivered()
    rows = sales_in_postgres(postgres, station.name)
    theirs = {i: r for i, r in rows.items() if r[10] in ("payable", "paid")}
    assert sorted(theirs) == sorted(ours), (sorted(ours), sorted(theirs))
    ended = {i: r for i, r in rows.items() if i not in theirs}
    assert sorted(ended) == sorted(undelivered), (sorted(undelivered), sorted(ended))
    for sale_id, s in undelivered.items():
        row = ended[sale_id]
        assert int(row[9]) == 1
        assert row[10] == s["state"] and (int(row[1]), int(row[2])) == (
            s["channel"], s["dispenser"]), (sale_id, row, s)
        assert float(row[5]) == 0 and float(row[6]) == 0, (sale_id, row)
    for sale_id, t in ours.items():
        row = theirs[sale_id]
        assert int(row[9]) == 1
        assert (int(row[1]), int(row[2]), int(row[3])) == (t["channel"], t["dispenser"],
                                                           t["nozzle"])
        assert row[4] == GRADES[(t["channel"], t["nozzle"])]
        for column, key in ((5, "volume"), (6, "amount"), (7, "unit_price"),
                            (8, "metered_amount")):
            assert float(row[column]) == t[key], (sale_id, key, row, t)


def assert_same_shift(station, postgres, report):
    """The closed shift is in PostgreSQL once, with the station's report and
    its figures."""
    rows = postgres.psql(
        "SELECT count(*) OVER (), sales, volume, amount, report, opened_at = "
        f"'{report['opened_at']}'::timestamptz, closed_at = '{report['closed_at']}'::timestamptz "
        f"FROM shifts WHERE station = '{station.name}' AND shift_id = {report['id']}")
    assert len(rows) == 1, rows
    count, sales, volume, amount, stored, opened, closed = rows[0]
    assert (int(count), int(sales), float(volume), float(amount)) == (
        1, report["sales"], report["volume"], report["amount"]), rows
    assert json.loads(stored) == report
    assert (opened, closed) == ("t", "t")
    assert station.call("GET", f"/api/v1/shifts/{report['id']}")[1] == report


def settled(station, postgres, timeout=40):
    """Waits for the head office to hold every sale, then checks them all."""
    expected = len(station.transactions()) + len(station.undelivered())
    wait_for(f"{station.name}'s {expected} sales at rest", lambda: int(postgres.psql(
        f"SELECT count(*) FROM sales WHERE station = '{station.name}'")[0][0]) >= expected,
        timeout=timeout)
    wait_for(f"{station.name}'s outbox empty", lambda: station.outbox() == [], timeout=timeout)
    assert_same_sales(station, postgres)


class Seller:
    """Sells rounds on a station from a thread until stopped."""

    def __init__(self, station):
        self.station, self.rounds, self.errors = station, 0, []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.station.sell_round()
                self.rounds += 1
            except Exception as error:  # noqa: BLE001 - reported by stop()
                self.errors.append(repr(error))
                return

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=60)
        assert not self.errors, self.errors
        return self.rounds


class Proxy:
    """A TCP relay between a station and the broker that the test can break:
    "open" forwards both ways; "blackhole" keeps the connections and drops
    every byte (a partition: neither end hears of it until its keepalive
    runs out); "oneway" forwards the station's bytes only (the broker gets a
    sale, its acknowledgement never comes back); "down" closes everything
    and refuses new connections."""

    def __init__(self, target_port):
        import select
        import threading
        self._select = select
        self.target = target_port
        self.port = free_port()
        self.mode = "open"
        self._pairs = []
        self._lock = threading.Lock()
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", self.port))
        self._listener.listen(16)
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"

    def set(self, mode):
        with self._lock:
            self.mode = mode
            if mode == "down":
                for a, b in self._pairs:
                    a.close()
                    b.close()
                self._pairs = []

    def _run(self):
        while not self._stop:
            with self._lock:
                sockets = [self._listener] + [s for pair in self._pairs for s in pair]
            try:
                readable, _, _ = self._select.select(sockets, [], [], 0.05)
            except (OSError, ValueError):
                continue
            for s in readable:
                if s is self._listener:
                    client, _ = self._listener.accept()
                    if self.mode == "down":
                        client.close()
                        continue
                    upstream = socket.create_connection(("127.0.0.1", self.target))
                    with self._lock:
                        self._pairs.append((client, upstream))
                    continue
                with self._lock:
                    pair = next((p for p in self._pairs if s in p), None)
                    mode = self.mode
                if pair is None:
                    continue
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    with self._lock:
                        if pair in self._pairs:
                            self._pairs.remove(pair)
                    pair[0].close()
                    pair[1].close()
                    continue
                from_station = s is pair[0]
                if mode == "open" or (mode == "oneway" and from_station):
                    try:
                        (pair[1] if from_station else pair[0]).sendall(data)
                    except OSError:
                        pass

    def close(self):
        self._stop = True
        self.set("down")
        self._thread.join(timeout=5)
        self._listener.close()


NETNS_PREFIX = "vm30-fleet-"
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _ip(*args, check=True):
    done = subprocess.run(["ip"] + [str(a) for a in args], capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"ip {' '.join(map(str, args))}: {done.stderr.strip()}")
    return done


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


class NetNamespace:
    """A network namespace of a test's own for one station, linked to this
    machine by a veth pair whose ends carry a link-local /30 used nowhere
    else: the broker listens on the outer end, the station reaches it from
    the inner one. `partition()` adds an nftables table in the station's
    namespace that drops every packet to and from the broker's address,
    silently (no reset, no ICMP): each end learns of it from its keepalive
    alone, as across a cut cable. `remove()` leaves nothing behind; stale
    namespaces and veths of runs that died are removed on the next start."""

    TABLE = "vm30_partition"
    _count = 0

    @staticmethod
    def missing():
        """Why this machine cannot make one, in one line; None when it can."""
        if os.geteuid() != 0:
            return "not root (making them needs CAP_NET_ADMIN and CAP_SYS_ADMIN)"
        for tool, package in (("ip", "iproute2"), ("nft", "nftables")):
            if shutil.which(tool) is None:
                return f"no {tool} command: Debian's {package} is not installed (scripts/install-deps)"
        return None

    def __init__(self):
        NetNamespace._count += 1
        tag = f"{os.getpid()}x{NetNamespace._count}"
        self.name = f"{NETNS_PREFIX}{tag}"
        self.outer, self.inner = f"vmf{tag}o", f"vmf{tag}i"
        self._remove_stale()
        self.broker_address, self.station_address = self._free_subnet()
        try:
            _ip("netns", "add", self.name)
            _ip("link", "add", self.outer, "type", "veth", "peer", "name", self.inner,
                "netns", self.name)
            _ip("addr", "add", f"{self.broker_address}/30", "dev", self.outer)
            _ip("link", "set", self.outer, "up")
            _ip("-n", self.name, "addr", "add", f"{self.station_address}/30", "dev", self.inner)
            _ip("-n", self.name, "link", "set", self.inner, "up")
            _ip("-n", self.name, "link", "set", "lo", "up")
        except Exception:
            self.remove()
            raise

    def _remove_stale(self):
        """Namespaces and veths of this kind whose run is gone (and any of
        this one's names, left by an earlier process with the same pid)."""
        names = _ip("netns", "list", check=False).stdout.split()
        for ns in (n for n in names if n.startswith(NETNS_PREFIX)):
            found = re.fullmatch(re.escape(NETNS_PREFIX) + r"(\d+)x\d+", ns)
            if found and (not _alive(int(found[1])) or ns == self.name):
                _ip("netns", "del", ns, check=False)
        for line in _ip("-o", "link", "show", check=False).stdout.splitlines():
            found = re.search(r"^\d+: (vmf(\d+)x\d+o)[@:]", line)
            if found and (not _alive(int(found[2])) or found[1] == self.outer):
                _ip("link", "del", found[1], check=False)

    @staticmethod
    def _free_subnet():
        """A /30 in 169.254.0.0/16 (link-local: never routed off its link)
        that no address of this machine is in, chosen at random so that
        parallel runs do not meet."""
        taken = set()
        for line in _ip("-4", "-o", "addr", "show", check=False).stdout.splitlines():
            found = re.search(r"inet (169\.254\.\d+\.\d+)", line)
            if found:
                a, b = map(int, found[1].split(".")[2:])
                taken.add((a, b // 4))
        for _ in range(1000):
            a, quad = random.randint(1, 254), random.randint(0, 63)
            if a != 169 and (a, quad) not in taken:
                return f"169.254.{a}.{quad * 4 + 1}", f"169.254.{a}.{quad * 4 + 2}"
        raise RuntimeError("no free link-local /30 for the station's namespace")

    def enter(self):
        """Moves the calling thread into the namespace (a child before exec,
        or a thread of the test's own)."""
        fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            if _libc.setns(fd, _CLONE_NEWNET) != 0:
                error = ctypes.get_errno()
                raise OSError(error, f"setns {self.name}: {os.strerror(error)}")
        finally:
            os.close(fd)

    def socket(self):
        """A TCP socket in the namespace (a socket stays in the namespace it
        was made in): made by a short-lived thread, so that the test's own
        threads stay where they are."""
        made = {}

        def make():
            try:
                self.enter()
                made["socket"] = socket.socket()
            except OSError as error:
                made["error"] = error

        thread = threading.Thread(target=make)
        thread.start()
        thread.join()
        if "error" in made:
            raise made["error"]
        return made["socket"]

    def _nft(self, script):
        done = subprocess.run(["ip", "netns", "exec", self.name, "nft", "-f", "-"], input=script,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"nft in {self.name}: {done.stderr.strip()}")

    def partition(self):
        self._nft(f"""table inet {self.TABLE} {{
    chain input {{ type filter hook input priority filter; policy accept;
                  ip saddr {self.broker_address} counter drop; }}
    chain output {{ type filter hook output priority filter; policy accept;
                   ip daddr {self.broker_address} counter drop; }}
}}
""")

    def heal(self):
        self._nft(f"delete table inet {self.TABLE}\n")

    def dropped_out(self):
        """How many of the station's packets to the broker the partition has
        dropped so far."""
        done = subprocess.run(["ip", "netns", "exec", self.name, "nft", "list", "chain", "inet",
                               self.TABLE, "output"], capture_output=True, text=True, check=True)
        return sum(int(n) for n in re.findall(r"counter packets (\d+)", done.stdout))

    def dropped(self):
        """Whether the partition's table is in place."""
        done = subprocess.run(["ip", "netns", "exec", self.name, "nft", "list", "table", "inet",
                               self.TABLE], capture_output=True, text=True)
        return done.returncode == 0

    def remove(self):
        # The table and the veth's inner end go with the namespace, the
        # outer end with its peer; each is removed by name all the same, in
        # case the namespace is already gone.
        if self.dropped():
            self.heal()
        _ip("netns", "del", self.name, check=False)
        _ip("link", "del", self.outer, check=False)
