"""The Debian packages as a station integrator gets them: built by cpack from
the build folder, checked by lintian and systemd-analyze, unpacked into a
throwaway root (dpkg -x: nothing on this machine changes), their maintainer
scripts run against stand-in commands, the development package's examples
built against that root alone, and the installed service started
from its installed files with its installed configuration, on the
simulated line that configuration names: a delivery authorised through the
API is a sale that is still there after a restart.

Run by CTest (tests/package/CMakeLists.txt), which sets VM30_BUILD_DIR,
VM30_CPACK, VM30_SOURCE_DIR, VM30_DEB_WORK, and the build's CMake, generator
and C++ compiler for the examples.
"""
import importlib.machinery
import importlib.util
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

BUILD = pathlib.Path(os.environ["VM30_BUILD_DIR"])
SOURCE = pathlib.Path(os.environ["VM30_SOURCE_DIR"])
WORK = pathlib.Path(os.environ["VM30_DEB_WORK"])
PACKAGES = ("vm30", "vm30-dev", "vm30-forecourt")
UNIT = "lib/systemd/system/vm30-forecourt.service"
CONFIG = "etc/vm30-forecourt/forecourt.toml"


def load_deb_contents():
    path = SOURCE / "scripts" / "deb-contents"
    loader = importlib.machinery.SourceFileLoader("deb_contents", str(path))
    spec = importlib.util.spec_from_loader("deb_contents", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def debs():
    """{package name: .deb path}, made by cpack from the finished build."""
    out = WORK / "packages"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    run = subprocess.run([os.environ["VM30_CPACK"], "-G", "DEB", "--config",
                          str(BUILD / "CPackConfig.cmake"), "-B", str(out)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    found = {}
    for deb in out.glob("*.deb"):
        name = subprocess.run(["dpkg-deb", "--field", str(deb), "Package"], check=True,
                              capture_output=True, text=True).stdout.strip()
        found[name] = deb
    assert sorted(found) == sorted(PACKAGES)
    return found


@pytest.fixture(scope="module")
def root(debs):
    """The three packages unpacked as dpkg would place them, beside the
    system's own units (systemd-analyze looks up the targets there)."""
    path = WORK / "root"
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    for deb in debs.values():
        subprocess.run(["dpkg-deb", "--extract", str(deb), str(path)], check=True)
    units = path / "lib/systemd/system"
    for unit in pathlib.Path("/lib/systemd/system").iterdir():
        target = units / unit.name
        if not target.exists() and not target.is_symlink():
            if unit.is_symlink():
                target.symlink_to(os.readlink(unit))
            elif unit.is_file():
                shutil.copy2(unit, target)
    return path


def explained_warnings():
    """(package, tag) of each lintian warning docs/install.md explains."""
    text = (SOURCE / "docs" / "install.md").read_text(encoding="utf-8")
    return set(re.findall(r"^\| `([a-z0-9-]+)` \| `([a-z0-9-]+)` \|", text, re.M))


def test_lintian_finds_no_error_and_only_explained_warnings(debs):
    run = subprocess.run(["lintian", "--info", *map(str, debs.values())],
                         capture_output=True, text=True)
    lines = run.stdout.splitlines()
    errors = [l for l in lines if l.startswith("E:")]
    assert not errors, run.stdout
    warnings = set()
    for line in lines:
        m = re.match(r"W: ([a-z0-9-]+)(?: \S+)?: ([a-z0-9-]+)", line)
        if m:
            warnings.add((m.group(1), m.group(2)))
    explained = explained_warnings()
    assert warnings - explained == set(), "lintian warnings docs/install.md does not explain"
    assert explained - warnings == set(), "docs/install.md explains warnings lintian no longer gives"


def test_docs_list_what_each_package_holds(debs):
    contents = load_deb_contents()
    assert contents.main(["--check", *map(str, debs.values())]) == 0


def test_configuration_is_a_conffile(debs, tmp_path):
    subprocess.run(["dpkg-deb", "--control", str(debs["vm30-forecourt"]), str(tmp_path)],
                   check=True)
    assert (tmp_path / "conffiles").read_text().split() == ["/" + CONFIG]
    listed = subprocess.run(["dpkg-deb", "--contents", str(debs["vm30-forecourt"])],
                            check=True, capture_output=True, text=True).stdout
    assert "./" + CONFIG in listed


def test_unit_verifies_and_is_hardened(root):
    # The unit's Documentation= names the packaged manual page: man looks
    # for it in the root.
    run = subprocess.run(["systemd-analyze", "verify", f"--root={root}", "/" + UNIT],
                         capture_output=True, text=True,
                         env={**os.environ, "MANPATH": str(root / "usr/share/man")})
    assert run.returncode == 0 and run.stdout + run.stderr == "", run.stdout + run.stderr
    unit = (root / UNIT).read_text()
    settings = set(re.findall(r"^(\w+=.*)$", unit, re.M))
    for wanted in ["ProtectSystem=strict", "ProtectHome=yes", "NoNewPrivileges=yes",
                   "PrivateTmp=yes", "DevicePolicy=closed", "DeviceAllow=char-ttyUSB rw",
                   "DeviceAllow=char-ttyS rw", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                   "Restart=on-failure", "StateDirectory=vm30-forecourt",
                   "User=vm30-forecourt", "SupplementaryGroups=dialout"]:
        assert wanted in settings, wanted
    exec_start = re.search(r"^ExecStart=(\S+) --config (\S+) ", unit, re.M)
    assert exec_start, unit
    # What the unit starts and reads is what the packages installed.
    assert (root / exec_start.group(1).lstrip("/")).is_file()
    assert (root / exec_start.group(2).lstrip("/")).is_file()
    security = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--root={root}",
                               "vm30-forecourt.service"], capture_output=True, text=True)
    level = re.search(r"Overall exposure level for vm30-forecourt.service: ([0-9.]+)",
                      security.stdout)
    assert level and float(level.group(1)) <= 2.5, security.stdout + security.stderr


STAND_IN = """#!/bin/sh
echo "$(basename "$0") $*" >> "{log}"
case "$(basename "$0")" in getent) exit {getent} ;; esac
exit 0
"""


def run_script(control, script, args, tmp_path, user_exists):
    """Runs a maintainer script with adduser, getent and the systemd helpers
    replaced by stand-ins that only note their calls; returns the calls."""
    bin_dir = tmp_path / f"bin-{script}-{'-'.join(args)}-{user_exists}"
    bin_dir.mkdir()
    log = bin_dir / "calls"
    log.touch()
    for name in ["adduser", "getent", "deb-systemd-helper", "deb-systemd-invoke", "systemctl",
                 "useradd", "usermod", "deluser", "rm"]:
        stand_in = bin_dir / name
        stand_in.write_text(STAND_IN.format(log=log, getent=0 if user_exists else 2))
        stand_in.chmod(0o755)
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": str(tmp_path)}
    run = subprocess.run(["/bin/sh", str(control / script), *args], env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, f"{script} {args}: {run.stdout}{run.stderr}"
    return log.read_text().splitlines()


def test_maintainer_scripts_make_the_user_and_keep_the_sales(debs, tmp_path):
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "--control", str(debs["vm30-forecourt"]), str(control)],
                   check=True)
    for script in ["postinst", "prerm", "postrm"]:
        assert subprocess.run(["/bin/sh", "-n", str(control / script)]).returncode == 0
    first = run_script(control, "postinst", ["configure"], tmp_path, user_exists=False)
    made = [c for c in first if c.startswith("adduser") and "--system" in c]
    assert len(made) == 1 and made[0].endswith(" vm30-forecourt"), first
    assert "--home /var/lib/vm30-forecourt" in made[0], made
    assert "adduser --quiet vm30-forecourt dialout" in first, first
    # An upgrade finds the user there and leaves it as it is.
    again = run_script(control, "postinst", ["configure", "2.0.0"], tmp_path, user_exists=True)
    assert not [c for c in again if "--system" in c], again
    assert "adduser --quiet vm30-forecourt dialout" in again, again
    # Removal and purge: no user or data removed (the sales stay).
    for script, args in [("prerm", ["remove"]), ("postrm", ["remove"]), ("postrm", ["purge"]),
                         ("prerm", ["upgrade", "2.0.0"]), ("postrm", ["upgrade", "2.0.0"])]:
        calls = run_script(control, script, args, tmp_path, user_exists=True)
        assert not [c for c in calls if c.split()[0] in ("deluser", "rm", "usermod")], calls


def free_port():
    """A loopback port nobody listens on, below the kernel's range for
    outgoing connections (the service takes its port exclusively)."""
    low = int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    for port in range(10000 + os.getpid() % 7000, low):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below the ephemeral range")


class Service:
    """The installed vm30-forecourt, started as its unit starts it, with
    the data folder and the port given on the command line."""

    def __init__(self, root, data, port, log):
        self.port = port
        self.log = log
        with open(log, "ab") as err:
            self.process = subprocess.Popen(
                [str(root / "usr/bin/vm30-forecourt"), "--config", str(root / CONFIG),
                 "--data-dir", str(data), "--port", str(port)],
                stdout=subprocess.DEVNULL, stderr=err, env={"PATH": "/usr/bin:/bin"})
        self.token = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            assert self.process.poll() is None, self.log_text()
            try:
                if self.request("GET", "/healthz")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        else:
            pytest.fail("the installed service did not answer: " + self.log_text())
        self.token = (data / "forecourt.token").read_text().strip()

    def log_text(self):
        return pathlib.Path(self.log).read_text(errors="replace")

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method)
        if self.token:
            request.add_header("Authorization", f"Bearer {self.token}")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=30)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def test_installed_service_records_a_sale_that_survives_a_restart(root, tmp_path):
    data = tmp_path / "data"
    log = tmp_path / "service.log"
    service = Service(root, data, free_port(), log)
    try:
        # The installed program loads the installed module, not the build's.
        assert f"module {root}/usr/lib/libVM30.so" in service.log_text()
        deadline = time.monotonic() + 20
        while service.request("GET", "/api/v1/pumps/1/1")[1].get("online") is not True:
            assert time.monotonic() < deadline, service.log_text()
            time.sleep(0.1)
        status, pump = service.request("POST", "/api/v1/pumps/1/1/authorize", {"volume": 1})
        assert status == 200, pump
        deadline = time.monotonic() + 30
        while True:
            sales = service.request("GET", "/api/v1/transactions")[1]["transactions"]
            if sales:
                break
            assert time.monotonic() < deadline, service.log_text()
            time.sleep(0.2)
        assert len(sales) == 1
        sale = sales[0]
        assert (sale["channel"], sale["dispenser"]) == (1, 1)
        assert sale["volume"] == pytest.approx(1.0, abs=0.01)
        assert service.stop() == 0, service.log_text()

        service = Service(root, data, free_port(), log)
        status, after = service.request("GET", "/api/v1/transactions")
        assert status == 200
        assert [t["id"] for t in after["transactions"]] == [sale["id"]]
        assert after["transactions"][0]["volume"] == sale["volume"]
        assert after["transactions"][0]["amount"] == sale["amount"]
        assert service.stop() == 0, service.log_text()
    finally:
        service.kill()


def test_examples_build_against_the_unpacked_dev_package(root, tmp_path):
    """vm30-dev's examples, configured against the unpacked root alone,
    build and run on the module vm30 installed."""
    source = root / "usr/share/doc/vm30-dev/examples/cpp"
    build = tmp_path / "examples"
    configure = subprocess.run(
        [os.environ["VM30_CMAKE"], "-S", str(source), "-B", str(build), "-G",
         os.environ["VM30_GENERATOR"], f"-DCMAKE_CXX_COMPILER={os.environ['VM30_CXX']}",
         f"-DCMAKE_PREFIX_PATH={root}/usr", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
         "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF"], capture_output=True, text=True)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    cache = (build / "CMakeCache.txt").read_text()
    assert f"VM30_DIR:PATH={root}/usr/lib/cmake/VM30" in cache
    made = subprocess.run([os.environ["VM30_CMAKE"], "--build", str(build), "--target",
                           "simulated_delivery"], capture_output=True, text=True)
    assert made.returncode == 0, made.stdout + made.stderr
    delivery = subprocess.run([str(build / "simulated_delivery")], capture_output=True,
                              text=True, timeout=120)
    assert delivery.returncode == 0, delivery.stdout + delivery.stderr
