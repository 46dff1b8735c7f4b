"""A station against the embedded simulator: the module (VM30_MODULE), a
simulated line of dispensers 1..4 on channel 2, and a driver on it."""

from __future__ import annotations

import os
from collections.abc import Iterator
from dataclasses import dataclass

import pytest

import vm30

CHANNEL = 2


@dataclass
class Station:
    line: vm30.SimulatorLine
    driver: vm30.Driver


@pytest.fixture
def station() -> Iterator[Station]:
    with (
        vm30.Module(os.environ["VM30_MODULE"]) as module,
        vm30.SimulatorLine(dispensers=range(1, 5), time_factor=60) as line,
        vm30.SerialDispatcher(
            [None, line.device_path], response_timeout_ms=80, byte_timeout_ms=30
        ) as dispatcher,
        module.create(0x49, dispatcher) as driver,
    ):
        assert driver.open_channel(CHANNEL) == 0
        yield Station(line, driver)
