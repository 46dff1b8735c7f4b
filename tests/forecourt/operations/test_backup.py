"""vm30-forecourt backup and restore: a backup taken while deliveries run is
restored into a new data folder, whose service then serves every sale
recorded before the backup began, with the same figures; a restore onto a
running service's database, or of a file that is no sound database, is
refused with one line."""
import os
import stat
import threading
import time

import pytest

from service import Service, run

FIGURES = ("channel", "dispenser", "started_at", "ended_at", "volume", "amount", "unit_price",
           "nozzle", "totals_before", "totals_after", "state")


class Deliveries:
    """Keeps every idle pump of the service delivering until stopped."""

    def __init__(self, service):
        self.service = service
        self.stopping = threading.Event()
        self.errors = []
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        try:
            while not self.stopping.is_set():
                for pump in self.service.json("GET", "/api/v1/pumps")[1]["pumps"]:
                    if pump["state"] in ("idle", "finished") and pump["online"]:
                        path = f"/api/v1/pumps/{pump['channel']}/{pump['dispenser']}/authorize"
                        status, body = self.service.json("POST", path, {"volume": 2})
                        # 409: the pump moved on since it was read.
                        assert status in (200, 409), body
                time.sleep(0.01)
        except Exception as error:  # shown by stop()
            self.errors.append(error)

    def stop(self):
        self.stopping.set()
        self.thread.join(30)
        assert not self.errors, self.errors


def one_line(text):
    lines = text.strip().splitlines()
    assert len(lines) == 1, text
    return lines[0]


@pytest.fixture()
def running(tmp_path):
    service = Service(tmp_path / "station", devices=("simulated", "simulated"))
    yield service
    service.stop()


def test_a_backup_during_deliveries_restores_every_sale_recorded_before_it(running, tmp_path):
    deliveries = Deliveries(running)
    try:
        deadline = time.monotonic() + 30
        while len(running.transactions()) < 6:
            assert time.monotonic() < deadline, "the deliveries recorded too few sales"
            time.sleep(0.05)
        # Right when a delivery is under way.
        running.wait_pumps(lambda pumps: any(p["state"] == "fuelling" for p in pumps))
        before = running.transactions()
        backup = tmp_path / "backup.db"
        status, out, err = run("--config", running.config, "--data-dir", running.folder,
                               "backup", str(backup))
        after = running.transactions()
        assert status == 0, err
        assert "integrity checked" in one_line(out)
        # The service went on recording sales through and after the backup.
        while len(running.transactions()) <= len(after):
            assert time.monotonic() < deadline + 30, "no sale was recorded after the backup"
            time.sleep(0.05)
    finally:
        deliveries.stop()
    assert stat.S_IMODE(backup.stat().st_mode) == 0o600
    assert not os.path.exists(f"{backup}-wal"), "the backup is one file"

    new = tmp_path / "new-station"
    status, out, err = run("--config", running.config, "--data-dir", str(new), "restore",
                           str(backup))
    assert status == 0, err
    copied = int(one_line(out).split("(")[1].split()[0])
    assert len(before) <= copied <= len(after), out

    restored_service = Service(new, devices=("simulated", "simulated"))
    try:
        restored = restored_service.transactions()
    finally:
        restored_service.stop()
    for id_, sale in before.items():
        assert id_ in restored, f"sale {id_} recorded before the backup is missing"
        assert {k: restored[id_][k] for k in FIGURES} == {k: after[id_][k] for k in FIGURES}
    # Nothing the service did not record by the time the backup ended.
    assert set(restored) <= set(after)


def test_restore_is_refused_onto_a_running_service_and_for_unsound_files(running, tmp_path):
    backup = tmp_path / "backup.db"
    status, _, err = run("--config", running.config, "--data-dir", running.folder, "backup",
                         str(backup))
    assert status == 0, err
    sound = backup.read_bytes()
    text = tmp_path / "notes.txt"
    text.write_text("not a database at all\n" * 200)
    truncated = tmp_path / "truncated.db"
    truncated.write_bytes(sound[: len(sound) // 2])
    damaged = tmp_path / "damaged.db"
    damaged.write_bytes(sound[:4096] + bytes(len(sound) - 4096))
    empty = tmp_path / "empty.db"
    empty.write_bytes(b"")

    cases = [
        ("onto the running service's database", backup, running.folder, True,
         "in use by a running service"),
        ("a text file", text, str(tmp_path / "a"), False, "not a forecourt database"),
        ("half a database", truncated, str(tmp_path / "b"), False, "damaged"),
        ("a database with its pages zeroed", damaged, str(tmp_path / "c"), False, "damaged"),
        ("an empty file", empty, str(tmp_path / "d"), False, "not a forecourt database"),
    ]
    for name, file, folder, force, reason in cases:
        args = ["--config", running.config, "--data-dir", folder, "restore", str(file)]
        status, out, err = run(*args, *(["--force"] if force else []))
        assert status == 1, name
        line = one_line(err)
        assert line.startswith("vm30-forecourt: restore: ") and reason in line, (name, line)
        assert not os.path.exists(os.path.join(folder, "forecourt.db")) or folder == running.folder
    # The running service kept its database and goes on serving it.
    assert running.json("GET", "/api/v1/transactions")[0] == 200
    # A second service on that database stops at once, naming the first.
    status, _, err = run("--config", running.config, "--data-dir", running.folder)
    assert status == 1
    assert f"in use by a running service (pid {running.process.pid})" in one_line(err)

    # A database already there is replaced only when asked to.
    folder = str(tmp_path / "e")
    assert run("--config", running.config, "--data-dir", folder, "restore", str(backup))[0] == 0
    status, _, err = run("--config", running.config, "--data-dir", folder, "restore", str(backup))
    assert status == 1 and "already exists" in one_line(err)
    assert run("--config", running.config, "--data-dir", folder, "restore", str(backup),
               "--force")[0] == 0
