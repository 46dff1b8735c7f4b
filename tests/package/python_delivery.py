"""A delivery through the pip-installed package, with no VM30C_LIBRARY: the
library must be the one of the prefix the package was installed from."""

import sys
import time
from pathlib import Path

import vm30
from vm30 import _native

prefix, module_path = Path(sys.argv[1]).resolve(), sys.argv[2]
library = Path(_native.lib._name).resolve()
assert library.is_relative_to(prefix), f"loaded {library}, not the library of {prefix}"
assert Path(vm30.__file__).resolve().is_relative_to(Path(sys.prefix).resolve()), vm30.__file__

with (
    vm30.Module(module_path) as module,
    vm30.SimulatorLine(dispensers=[1], time_factor=60) as line,
    vm30.SerialDispatcher([line.device_path], response_timeout_ms=200) as dispatcher,
    module.create(0x49, dispatcher) as driver,
):
    assert driver.open_channel(1) == 0
    driver.set_price(1, 1, 1, 0, 12.5)
    driver.preset_amount(1, 1, 25.0)
    assert driver.start_dispenser(1, 1) == 0
    deadline = time.monotonic() + 10
    while driver.get_state(1, 1).pump_state != 5:
        assert time.monotonic() < deadline, "the delivery did not finish"
        time.sleep(0.02)
    volume, money = driver.read_delivery(1, 1)
    assert (volume, money) == (2.0, 25.0), (volume, money)
print(f"delivered {volume} l for {money} through {library}")
