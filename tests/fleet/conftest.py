"""Fixtures of the fleet tests: a broker and a PostgreSQL cluster per test,
and a watcher that checks every message on the broker against its schema."""

import os

import pytest

from fleet_rig import Broker, Folder, Postgres, Watcher

STATIONS = ("s1", "s2", "s3")


@pytest.fixture()
def folder():
    f = Folder("fleet")
    yield f
    if os.environ.get("VM30_FLEET_KEEP"):  # for a look at the logs after a failure
        print(f"kept {f.path}")
    else:
        f.remove()


@pytest.fixture()
def broker(folder):
    b = Broker(folder, STATIONS)
    yield b
    b.stop()


@pytest.fixture()
def postgres(folder):
    p = Postgres(folder)
    yield p
    p.stop()


@pytest.fixture()
def watcher(broker):
    """Every message seen on the test's broker (a test module's own broker
    fixture where it has one) must match its JSON Schema."""
    w = Watcher(broker)
    yield w
    w.close()
    assert not w.problems, "messages that break their schema:\n" + "\n".join(w.problems)
