"""The vm30c library and its C declarations, for ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path

c_status = ctypes.c_int32
MESSAGE_SIZE = 256


class Error(ctypes.Structure):
    _fields_ = [
        ("status", ctypes.c_int32),
        ("failure", ctypes.c_int32),
        ("message_cp1251", ctypes.c_char * MESSAGE_SIZE),
        ("message_utf8", ctypes.c_char * (3 * MESSAGE_SIZE)),
    ]


class SerialOptions(ctypes.Structure):
    _fields_ = [
        ("response_timeout_ms", ctypes.c_uint32),
        ("byte_timeout_ms", ctypes.c_uint32),
        ("write_timeout_ms", ctypes.c_uint32),
        ("retries", ctypes.c_uint8),
        ("reply_address", ctypes.c_uint8),
        ("echo", ctypes.c_uint8),
    ]


class SimulatorOptions(ctypes.Structure):
    _fields_ = [
        ("config", ctypes.c_uint8),
        ("dispensers", ctypes.c_uint32),
        ("time_factor", ctypes.c_double),
        ("flow_litres_per_minute", ctypes.c_double),
        ("auto_lift_nozzle", ctypes.c_int32),
        ("pace", ctypes.c_uint8),
    ]


class SimulatedDispenser(ctypes.Structure):
    _fields_ = [
        ("pump_state", ctypes.c_uint8),
        ("host_status", ctypes.c_uint8),
        ("nozzle_out", ctypes.c_int32),
        ("volume", ctypes.c_uint64),
        ("money", ctypes.c_uint64),
    ]


class DispenserState(ctypes.Structure):
    _fields_ = [
        ("status_byte", ctypes.c_uint8),
        ("reserved1", ctypes.c_uint8),
        ("unused", ctypes.c_uint8 * 12),
        ("pump_state", ctypes.c_uint8),
        ("reserved15", ctypes.c_uint8),
    ]


P = ctypes.POINTER
vp = ctypes.c_void_p
i32 = ctypes.c_int32
u8 = ctypes.c_uint8
dbl = ctypes.c_double

# name: argument types; every function returns a status code.
_SIGNATURES: dict[str, list[object]] = {
    "vm30c_last_error": [vp, P(Error)],
    "vm30c_open_module": [ctypes.c_char_p, P(vp)],
    "vm30c_close_module": [vp],
    "vm30c_serial_default_options": [P(SerialOptions)],
    "vm30c_serial_dispatcher": [P(ctypes.c_char_p), ctypes.c_uint32, P(SerialOptions), P(vp)],
    "vm30c_destroy_dispatcher": [vp],
    "vm30c_dispatcher_cancel": [vp],
    "vm30c_dispatcher_resume": [vp],
    "vm30c_dispatcher_is_cancelled": [vp, P(u8)],
    "vm30c_simulator_default_options": [P(SimulatorOptions)],
    "vm30c_simulator_line": [P(SimulatorOptions), P(vp)],
    "vm30c_simulator_device_path": [vp, P(ctypes.c_char_p)],
    "vm30c_simulator_lift_nozzle": [vp, i32, i32],
    "vm30c_simulator_hang_up": [vp, i32],
    "vm30c_simulator_set_fault": [vp, i32, i32, i32, i32, ctypes.c_uint32],
    "vm30c_simulator_clear_faults": [vp],
    "vm30c_simulator_set_adapter": [vp, u8, ctypes.c_uint32],
    "vm30c_simulator_read": [vp, i32, P(SimulatedDispenser)],
    "vm30c_simulator_close": [vp],
    "vm30c_create": [vp, u8, ctypes.c_uint32, vp, P(vp)],
    "vm30c_destroy": [vp],
    "vm30c_abstract_entry": [vp],
    "vm30c_get_driver_info": [vp, P(ctypes.c_char_p), P(ctypes.c_char_p)],
    "vm30c_set_link_state_of": [vp, u8, u8],
    "vm30c_get_link_state_of": [vp, u8, P(u8)],
    "vm30c_stop_dispenser": [vp, i32, i32],
    "vm30c_idle_call": [vp],
    "vm30c_read_delivery_pair": [vp, i32, i32, P(dbl), P(dbl)],
    "vm30c_read_totals": [vp, i32, i32, i32, P(dbl), P(dbl)],
    "vm30c_set_total": [vp, i32, i32, i32, dbl],
    "vm30c_read_delivery": [vp, i32, i32, P(dbl), P(dbl)],
    "vm30c_get_state_code": [vp, u8, u8, P(u8)],
    "vm30c_set_price": [vp, i32, i32, i32, i32, dbl],
    "vm30c_select_price_level": [vp, i32, i32, i32, P(i32)],
    "vm30c_preset_volume": [vp, i32, i32, dbl],
    "vm30c_preset_amount": [vp, i32, i32, dbl],
    "vm30c_start_dispenser": [vp, i32, i32, P(i32)],
    "vm30c_open_channel": [vp, i32, P(i32)],
    "vm30c_zero_result_call": [vp, P(i32)],
    "vm30c_ignored_call": [vp],
    "vm30c_start_dispenser_ex": [vp, i32, i32, P(i32)],
    "vm30c_get_option": [vp, i32, P(i32), P(u8)],
    "vm30c_get_state": [vp, u8, u8, P(DispenserState)],
    "vm30c_stop_dispenser_ex": [vp, i32, i32, u8],
}


_NAMES = ("libvm30c.so", "vm30c.dll")


def _installed() -> list[Path]:
    """Where `cmake --install` put the library of this package's prefix: the
    path it wrote into _location.py, and the same place relative to this
    file while the package is used from <prefix>/share/vm30/python."""
    try:
        from . import _location  # written by cmake --install
    except ImportError:
        return []
    found = [Path(_location.LIBRARY)]
    parents = Path(__file__).resolve().parents
    if len(parents) > 4:  # <prefix>/share/vm30/python/vm30/
        found.append(parents[4] / _location.RELATIVE)
    return found


def _library_path() -> str:
    explicit = os.environ.get("VM30C_LIBRARY")
    if explicit:
        return explicit
    tried = [Path(__file__).with_name(name) for name in _NAMES] + _installed()
    for candidate in tried:
        if candidate.exists():
            return str(candidate)
    found = ctypes.util.find_library("vm30c")
    if found is None:
        raise OSError(
            "vm30c not found (looked at "
            + ", ".join(str(p) for p in tried)
            + " and the system's library path): set VM30C_LIBRARY to the path of "
            "libvm30c.so or vm30c.dll"
        )
    return found


# The integer types of the C declarations and the values they hold: ctypes
# would wrap 256 to 0 in a uint8_t without a word.
_RANGES: dict[object, tuple[int, int]] = {
    ctypes.c_uint8: (0, 0xFF),
    ctypes.c_int32: (-(2**31), 2**31 - 1),
    ctypes.c_uint32: (0, 2**32 - 1),
}


def _argument_error(message: str) -> Exception:
    from .errors import ArgumentError  # errors imports this module

    return ArgumentError(message)


def check_integer(name: str, value: object, kind: object) -> None:
    """Raises the package's ArgumentError unless `value` is an integer that
    `kind` (a ctypes integer type) holds."""
    low, high = _RANGES[kind]
    if isinstance(value, bool) or not isinstance(value, int):
        raise _argument_error(f"{name} must be an integer, not {type(value).__name__}")
    if not low <= value <= high:
        raise _argument_error(f"{name} of {value} is outside {low}..{high}")


class _Checked:
    """A C function whose integer arguments are checked against their C
    types first, and whose other wrong arguments raise the package's
    ArgumentError rather than ctypes' own."""

    def __init__(self, name: str, function: ctypes._CFuncPtr) -> None:
        self._name = name
        self._function = function

    def __call__(self, *arguments: object) -> object:
        for position, (kind, value) in enumerate(zip(self._function.argtypes, arguments), 1):
            if kind in _RANGES:
                check_integer(f"{self._name}: argument {position}", value, kind)
        try:
            return self._function(*arguments)
        except ctypes.ArgumentError as error:
            raise _argument_error(f"{self._name}: {error}") from None


def load() -> ctypes.CDLL:
    library = ctypes.CDLL(_library_path())
    for name, arguments in _SIGNATURES.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = c_status
        setattr(library, name, _Checked(name, function))
    library.vm30c_failure_text.argtypes = [ctypes.c_int32]
    library.vm30c_failure_text.restype = ctypes.c_char_p
    return library


lib = load()
