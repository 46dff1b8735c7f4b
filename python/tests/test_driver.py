"""The Python package against the simulator: a whole delivery, every
operation, every error class."""

from __future__ import annotations

import math
import os
import time

import pytest
from conftest import CHANNEL, Station

import vm30


def wait_finished(station: Station, dispenser: int) -> None:
    deadline = time.monotonic() + 10
    while station.driver.get_state(CHANNEL, dispenser).pump_state != 5:
        assert time.monotonic() < deadline, "the delivery did not finish"
        time.sleep(0.02)


def test_a_whole_delivery_by_money_reads_as_the_preset(station: Station) -> None:
    driver = station.driver
    driver.set_price(CHANNEL, 3, 1, 0, 12.35)
    driver.preset_amount(CHANNEL, 3, 50.0)
    assert driver.start_dispenser(CHANNEL, 3) == 0
    wait_finished(station, 3)
    volume, money = driver.read_delivery(CHANNEL, 3)
    assert money == 50.0
    assert volume == pytest.approx(station.line.read(3).volume, abs=1e-9)
    assert driver.read_delivery_pair(CHANNEL, 3) == (volume, money)
    volume_total, money_total = driver.read_totals(CHANNEL, 3, 1)
    assert volume_total == pytest.approx(volume, abs=0.1)
    assert money_total == pytest.approx(50.0, abs=0.1)


def test_a_delivery_by_volume_and_the_other_operations(station: Station) -> None:
    driver = station.driver
    driver.set_price(CHANNEL, 1, 1, 0, 10.0)
    driver.preset_volume(CHANNEL, 1, 10)
    assert driver.start_dispenser_ex(CHANNEL, 1) == 0
    wait_finished(station, 1)
    assert driver.read_delivery(CHANNEL, 1) == (10.0, 100.0)
    driver.set_total(CHANNEL, 4, 2, 1234.5)
    assert driver.read_totals(CHANNEL, 4, 2)[0] == 1234.5
    assert driver.select_price_level(CHANNEL, 4, 1) == 0
    station.line.lift_nozzle(2, 1)
    driver.start_dispenser(CHANNEL, 2)
    driver.stop_dispenser_ex(CHANNEL, 2)
    assert driver.get_state_code(CHANNEL, 2) & 7 == 4  # suspended
    driver.stop_dispenser(CHANNEL, 2)
    station.line.hang_up(2)


def test_the_operations_without_a_dispenser(station: Station) -> None:
    driver = station.driver
    assert driver.driver_info() == "v2.0#Протокол колонки LORK"
    assert driver.get_option(7) == 200
    assert driver.get_option(11) is None
    driver.set_link_state_of(5, 7)
    assert driver.get_link_state_of(5) == 7
    assert driver.zero_result_call() == 0
    driver.idle_call()
    driver.ignored_call()


@pytest.mark.parametrize(
    ("kind", "failure"),
    [(vm30.Fault.SILENT, 1), (vm30.Fault.SHORT_REPLY, 2), (vm30.Fault.BAD_CHECKSUM, 0x1DE)],
)
def test_a_line_fault_is_a_serial_io_error_with_the_code(
    station: Station, kind: int, failure: int
) -> None:
    station.line.set_fault(3, kind, count=1)
    with pytest.raises(vm30.SerialIOError) as caught:
        station.driver.get_state_code(CHANNEL, 3)
    assert caught.value.message == "Can't GetSost"
    assert caught.value.failure == failure
    station.driver.get_state_code(CHANNEL, 3)


def test_a_dispenser_not_on_the_line_does_not_answer(station: Station) -> None:
    with pytest.raises(vm30.SerialIOError) as caught:
        station.driver.stop_dispenser(CHANNEL, 9)
    assert caught.value.failure_text == "no reply within the response timeout"


def test_a_rejected_argument_carries_both_encodings(station: Station) -> None:
    with pytest.raises(vm30.ArgumentError) as caught:
        station.driver.preset_volume(CHANNEL, 33, 10)
    assert caught.value.message == "Номер колонки выходит за допустимый диапозон"
    assert caught.value.raw == caught.value.message.encode("cp1251")
    assert caught.value.failure == 0


def test_a_value_that_fits_no_field_is_a_convert_error(station: Station) -> None:
    with pytest.raises(vm30.ConvertError, match="округлено"):
        station.driver.set_total(CHANNEL, 1, 1, math.nan)


def test_the_position_without_implementation_is_an_abstract_error(station: Station) -> None:
    with pytest.raises(vm30.AbstractError):
        station.driver.abstract_entry()


def test_every_error_is_a_vm30_error(station: Station) -> None:
    with pytest.raises(vm30.Vm30Error):
        station.driver.stop_dispenser(21, 1)


def test_a_module_that_does_not_load_is_an_argument_error() -> None:
    with pytest.raises(vm30.ArgumentError, match="cannot load the module"):
        vm30.Module("/nonexistent/libVM30.so")


def test_a_dispatcher_in_use_is_not_destroyed() -> None:
    with vm30.Module(os.environ["VM30_MODULE"]) as module, vm30.SerialDispatcher([]) as line:
        driver = module.create(0x49, line)
        with pytest.raises(vm30.ArgumentError, match="still used by 1 driver"):
            line.close()
        driver.close()
        driver.close()  # a second close does nothing


def test_a_closed_driver_is_refused_in_python() -> None:
    with vm30.Module(os.environ["VM30_MODULE"]) as module, vm30.SerialDispatcher([]) as line:
        with module.create(0x49, line) as driver:
            pass
        with pytest.raises(ValueError, match="Driver is closed"):
            driver.idle_call()
