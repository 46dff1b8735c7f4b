"""The serial dispatcher's reply matching, echo handling and cancelling,
through the Python package, each against a simulated line that shows the
difference."""

from __future__ import annotations

import os
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager

import pytest
from conftest import Station

import vm30

CHANNEL = 1
DISPENSER = 3


@contextmanager
def station_with(**options: object) -> Iterator[Station]:
    """Dispensers 1..4 on channel 1 through a dispatcher with `options`."""
    with (
        vm30.Module(os.environ["VM30_MODULE"]) as module,
        vm30.SimulatorLine(dispensers=range(1, 5)) as line,
        vm30.SerialDispatcher([line.device_path], **options) as dispatcher,  # type: ignore[arg-type]
        module.create(0x49, dispatcher) as driver,
    ):
        assert driver.open_channel(CHANNEL) == 0
        yield Station(line, driver)


@pytest.mark.parametrize(
    ("reply_address", "failure"),
    [(None, vm30.Failure.FOREIGN_REPLY), (True, vm30.Failure.FOREIGN_REPLY), (False, None)],
)
def test_a_reply_from_another_address_is_refused_unless_the_check_is_off(
    reply_address: bool | None, failure: vm30.Failure | None
) -> None:
    with station_with(response_timeout_ms=200, reply_address=reply_address) as station:
        station.line.set_fault(DISPENSER, vm30.Fault.FOREIGN_ADDRESS, reply_from=4)
        if failure is None:
            station.driver.get_state_code(CHANNEL, DISPENSER)
            return
        with pytest.raises(vm30.SerialIOError) as caught:
            station.driver.get_state_code(CHANNEL, DISPENSER)
        assert caught.value.failure == failure
        assert "reply-address off" in caught.value.failure_text


# Behind an echoing adapter a mute dispenser's stop command comes back as
# what looks like its acknowledgement: only with echo handling off is it
# taken for one.
@pytest.mark.parametrize(
    ("echo", "acknowledged"),
    [(None, False), (vm30.Echo.AUTO, False), (vm30.Echo.ON, False), (vm30.Echo.OFF, True)],
)
def test_the_echo_of_a_request_is_no_reply_unless_echo_handling_is_off(
    echo: vm30.Echo | None, acknowledged: bool
) -> None:
    with station_with(response_timeout_ms=200, echo=echo) as station:
        station.line.set_adapter(echo=True)
        station.line.set_fault(DISPENSER, vm30.Fault.SILENT)
        if acknowledged:
            station.driver.stop_dispenser(CHANNEL, DISPENSER)
            return
        with pytest.raises(vm30.SerialIOError) as caught:
            station.driver.stop_dispenser(CHANNEL, DISPENSER)
        assert caught.value.failure == vm30.Failure.NO_REPLY


def test_an_echo_value_outside_the_modes_is_refused() -> None:
    with pytest.raises(ValueError):
        vm30.SerialDispatcher([], echo=7)  # type: ignore[arg-type]


def test_cancel_from_another_thread_ends_a_waiting_exchange() -> None:
    with station_with(response_timeout_ms=30000, retries=3) as station:
        dispatcher = station.driver.dispatcher
        assert isinstance(dispatcher, vm30.SerialDispatcher)
        station.line.set_fault(DISPENSER, vm30.Fault.SILENT)
        canceller = threading.Timer(0.3, dispatcher.cancel)
        canceller.start()
        start = time.monotonic()
        try:
            with pytest.raises(vm30.SerialIOError) as caught:
                station.driver.get_state_code(CHANNEL, DISPENSER)
        finally:
            canceller.join()
        # Far below one response timeout; generous for a loaded machine.
        assert time.monotonic() - start < 10
        assert caught.value.failure == vm30.Failure.CANCELLED
        assert caught.value.failure_text == "exchange cancelled"
        assert dispatcher.cancelled
        with pytest.raises(vm30.SerialIOError):
            station.driver.get_state_code(CHANNEL, 2)
        dispatcher.resume()
        assert not dispatcher.cancelled
        station.driver.get_state_code(CHANNEL, 2)
