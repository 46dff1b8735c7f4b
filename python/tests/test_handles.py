"""Handles that are not live, passed to vm30c straight through ctypes (the
classes themselves refuse a closed object before that), and arguments the
C types cannot hold."""

from __future__ import annotations

import ctypes
import os
from collections.abc import Callable

import pytest
from conftest import CHANNEL, Station

import vm30
from vm30 import _native
from vm30.errors import check

lib = _native.lib


def _dispatcher() -> vm30.SerialDispatcher:
    return vm30.SerialDispatcher([])


def _module() -> vm30.Module:
    return vm30.Module(os.environ["VM30_MODULE"])


def _line() -> vm30.SimulatorLine:
    return vm30.SimulatorLine(dispensers=[1])


# kind: (make, destroy, use, message)
KINDS: dict[str, tuple[Callable[..., object], str, Callable[[object], int], str]] = {
    "dispatcher": (
        _dispatcher,
        "vm30c_destroy_dispatcher",
        lambda h: lib.vm30c_destroy_dispatcher(h),
        "dispatcher is not a live handle",
    ),
    "module": (
        _module,
        "vm30c_close_module",
        lambda h: lib.vm30c_close_module(h),
        "module is not a live handle",
    ),
    "line": (
        _line,
        "vm30c_simulator_close",
        lambda h: lib.vm30c_simulator_read(h, 1, ctypes.byref(_native.SimulatedDispenser())),
        "line is not a live handle",
    ),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_handle_destroyed_twice_or_used_after_is_refused(kind: str) -> None:
    make, destroy, use, message = KINDS[kind]
    made = make()
    handle = ctypes.c_void_p(made.handle.value)
    made.close()
    for status in (getattr(lib, destroy)(handle), use(handle)):
        with pytest.raises(vm30.ArgumentError, match=f"^{message}$"):
            check(status)


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_foreign_value_is_refused(kind: str) -> None:
    _, destroy, use, message = KINDS[kind]
    scratch = ctypes.create_string_buffer(64)
    for value in (ctypes.addressof(scratch), 1, 2**64 - 1):
        for status in (getattr(lib, destroy)(ctypes.c_void_p(value)), use(ctypes.c_void_p(value))):
            with pytest.raises(vm30.ArgumentError, match=f"^{message}$"):
                check(status)


def test_a_destroyed_driver_is_refused_and_keeps_its_error() -> None:
    with _module() as module, _dispatcher() as dispatcher:
        driver = module.create(0x49, dispatcher)
        handle = ctypes.c_void_p(driver.handle.value)
        driver.close()
        for status in (lib.vm30c_destroy(handle), lib.vm30c_idle_call(handle)):
            with pytest.raises(vm30.ArgumentError, match="^driver is not a live handle$"):
                check(status, handle)
        # A dispatcher handle given as a driver is no driver.
        with pytest.raises(vm30.ArgumentError, match="^driver is not a live handle$"):
            check(lib.vm30c_idle_call(dispatcher.handle), dispatcher.handle)


def test_a_cancel_of_a_dead_dispatcher_is_refused() -> None:
    dispatcher = _dispatcher()
    handle = ctypes.c_void_p(dispatcher.handle.value)
    dispatcher.close()
    assert lib.vm30c_dispatcher_cancel(handle) == 1
    assert lib.vm30c_dispatcher_cancel(ctypes.c_void_p(1)) == 1


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda d: d.set_link_state_of(256, 1), "argument 2 of 256 is outside 0..255"),
        (lambda d: d.set_link_state_of(CHANNEL, -1), "argument 3 of -1 is outside 0..255"),
        (lambda d: d.get_state_code(CHANNEL, 300), "argument 3 of 300 is outside 0..255"),
        (lambda d: d.stop_dispenser(2**31, 1), "outside -2147483648..2147483647"),
        (lambda d: d.stop_dispenser("2", 1), "must be an integer, not str"),
        (lambda d: d.get_state(2.0, 1), "must be an integer, not float"),
        (lambda d: d.preset_volume(CHANNEL, 1, "ten"), "vm30c_preset_volume: argument 4"),
        (lambda d: d.set_price(CHANNEL, 1, 1, 0, None), "vm30c_set_price: argument 6"),
    ],
)
def test_a_value_the_c_type_cannot_hold_is_the_packages_argument_error(
    station: Station, call: Callable[[vm30.Driver], object], match: str
) -> None:
    with pytest.raises(vm30.ArgumentError, match=match):
        call(station.driver)
    assert station.driver.get_link_state_of(CHANNEL) == 1  # nothing was stored


@pytest.mark.parametrize(
    "options",
    [{"retries": 256}, {"response_timeout_ms": -1}, {"byte_timeout_ms": "30"}],
)
def test_line_options_the_c_type_cannot_hold_are_argument_errors(options: dict) -> None:
    with pytest.raises(vm30.ArgumentError):
        vm30.SerialDispatcher([], **options)


def test_simulator_options_the_c_type_cannot_hold_are_argument_errors() -> None:
    for options in ({"config": 256}, {"dispensers": [33]}, {"dispensers": [0]}):
        with pytest.raises(vm30.ArgumentError):
            vm30.SimulatorLine(**options)
