"""The module, the lines and the driver, each a context manager."""

from __future__ import annotations

import ctypes
import enum
from collections.abc import Sequence
from dataclasses import dataclass
from types import TracebackType
from typing import Self

from . import _native
from .errors import ArgumentError, check

_lib = _native.lib

_REPLY_ADDRESS_ON = 1
_REPLY_ADDRESS_OFF = 2


class _Closing:
    """Closes on leaving a `with` block; close() may be called once more."""

    _handle: ctypes.c_void_p | None = None

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    @property
    def handle(self) -> ctypes.c_void_p:
        if self._handle is None:
            raise ValueError(f"{type(self).__name__} is closed")
        return self._handle


class Module(_Closing):
    """The driver module, loaded from its file."""

    def __init__(self, path: str) -> None:
        handle = ctypes.c_void_p()
        check(_lib.vm30c_open_module(path.encode(), ctypes.byref(handle)))
        self._handle = handle

    def create(self, config: int, dispatcher: "Dispatcher", app_handle: int = 0) -> "Driver":
        return Driver(self, config, dispatcher, app_handle)

    def close(self) -> None:
        if self._handle is not None:
            check(_lib.vm30c_close_module(self._handle))
            self._handle = None


class Dispatcher(_Closing):
    def close(self) -> None:
        if self._handle is not None:
            check(_lib.vm30c_destroy_dispatcher(self._handle))
            self._handle = None


class Echo(enum.IntEnum):
    """How the serial dispatcher treats a copy of the request that comes back
    ahead of the reply (an adapter that hears itself)."""

    AUTO = 1  # learned from what comes back
    ON = 2  # the adapter echoes every request: always skip the copy
    OFF = 3  # nothing is taken for an echo


class SerialDispatcher(Dispatcher):
    """The kit's serial dispatcher: paths[i] is the line of channel i + 1
    (None: no line). Options left at None keep the dispatcher's defaults.
    reply_address False is for a line whose dispensers do not repeat their
    address in a reply."""

    def __init__(
        self,
        paths: Sequence[str | None],
        *,
        response_timeout_ms: int | None = None,
        byte_timeout_ms: int | None = None,
        write_timeout_ms: int | None = None,
        retries: int | None = None,
        reply_address: bool | None = None,
        echo: Echo | None = None,
    ) -> None:
        options = _native.SerialOptions()
        check(_lib.vm30c_serial_default_options(ctypes.byref(options)))
        for name, value, kind in (
            ("response_timeout_ms", response_timeout_ms, ctypes.c_uint32),
            ("byte_timeout_ms", byte_timeout_ms, ctypes.c_uint32),
            ("write_timeout_ms", write_timeout_ms, ctypes.c_uint32),
            ("retries", retries, ctypes.c_uint8),
            ("echo", None if echo is None else Echo(echo), ctypes.c_uint8),
        ):
            if value is not None:
                _native.check_integer(name, value, kind)
                setattr(options, name, value)
        if reply_address is not None:
            options.reply_address = _REPLY_ADDRESS_ON if reply_address else _REPLY_ADDRESS_OFF
        encoded = (ctypes.c_char_p * max(len(paths), 1))(
            *[p.encode() if p else None for p in paths]
        )
        handle = ctypes.c_void_p()
        check(
            _lib.vm30c_serial_dispatcher(
                encoded, len(paths), ctypes.byref(options), ctypes.byref(handle)
            )
        )
        self._handle = handle

    def cancel(self) -> None:
        """Ends every exchange that is waiting now, on every channel, and
        refuses every later one with SerialIOError (failure
        Failure.CANCELLED) until resume(). Safe from any thread while another
        is in a driver operation."""
        self._signal_safe(_lib.vm30c_dispatcher_cancel(self.handle))

    def resume(self) -> None:
        self._signal_safe(_lib.vm30c_dispatcher_resume(self.handle))

    @property
    def cancelled(self) -> bool:
        flag = ctypes.c_uint8()
        self._signal_safe(_lib.vm30c_dispatcher_is_cancelled(self.handle, ctypes.byref(flag)))
        return flag.value != 0

    @staticmethod
    def _signal_safe(status: int) -> None:
        # These C functions record no last error (a signal handler may call
        # them): only a handle that is no serial dispatcher fails them.
        if status != 0:
            raise ArgumentError("not a serial dispatcher of vm30c")


@dataclass(frozen=True)
class SimulatedDispenser:
    pump_state: int
    host_status: int
    nozzle_out: int
    volume: float  # litres
    money_units: int  # in 1/AmountScale


class Fault:
    NONE = 0
    SILENT = 1
    BAD_CHECKSUM = 2
    SHORT_REPLY = 3
    NOISE = 4
    SLOW_REPLY = 5
    SLOW_BYTES = 6
    NOISE_WITH_START_BYTES = 7  # `size` bytes of AA 00 ... before the reply
    FOREIGN_ADDRESS = 8  # the reply claims to come from dispenser `reply_from`


class SimulatorLine(_Closing):
    """The embedded simulator: dispensers on a pseudo-terminal in this
    process (POSIX only), for hosts' tests."""

    def __init__(
        self,
        config: int = 0x49,
        dispensers: Sequence[int] = (),
        time_factor: float = 1.0,
        auto_lift_nozzle: int = 1,
    ) -> None:
        options = _native.SimulatorOptions()
        check(_lib.vm30c_simulator_default_options(ctypes.byref(options)))
        _native.check_integer("config", config, ctypes.c_uint8)
        _native.check_integer("auto_lift_nozzle", auto_lift_nozzle, ctypes.c_int32)
        for n in dispensers:
            _native.check_integer("dispenser", n, ctypes.c_int32)
            if not 1 <= n <= 32:
                raise ArgumentError(f"dispenser {n} is outside 1..32")
        if not isinstance(time_factor, (int, float)) or isinstance(time_factor, bool):
            raise ArgumentError(f"time_factor must be a number, not {type(time_factor).__name__}")
        options.config = config
        options.dispensers = sum(1 << (n - 1) for n in dispensers)
        options.time_factor = time_factor
        options.auto_lift_nozzle = auto_lift_nozzle
        handle = ctypes.c_void_p()
        check(_lib.vm30c_simulator_line(ctypes.byref(options), ctypes.byref(handle)))
        self._handle = handle
        path = ctypes.c_char_p()
        check(_lib.vm30c_simulator_device_path(handle, ctypes.byref(path)))
        self.device_path: str = (path.value or b"").decode()

    def lift_nozzle(self, dispenser: int, nozzle: int) -> None:
        check(_lib.vm30c_simulator_lift_nozzle(self.handle, dispenser, nozzle))

    def hang_up(self, dispenser: int) -> None:
        check(_lib.vm30c_simulator_hang_up(self.handle, dispenser))

    def set_fault(
        self,
        dispenser: int,
        kind: int,
        count: int = -1,
        size: int = 0,
        delay_ms: int = 0,
        reply_from: int = 0,
    ) -> None:
        """dispenser 0: the whole line. reply_from: for FOREIGN_ADDRESS, the
        dispenser the replies claim (0: the address byte 00)."""
        if kind == Fault.FOREIGN_ADDRESS:
            size = reply_from
        check(_lib.vm30c_simulator_set_fault(self.handle, dispenser, kind, count, size, delay_ms))

    def set_adapter(self, echo: bool, latency_ms: int = 0) -> None:
        """The adapter from the next byte on: echo sends every request back
        before any reply; latency_ms hands bytes over at ticks this far
        apart, as a USB adapter's latency timer does."""
        check(_lib.vm30c_simulator_set_adapter(self.handle, 1 if echo else 0, latency_ms))

    def clear_faults(self) -> None:
        check(_lib.vm30c_simulator_clear_faults(self.handle))

    def read(self, dispenser: int) -> SimulatedDispenser:
        seen = _native.SimulatedDispenser()
        check(_lib.vm30c_simulator_read(self.handle, dispenser, ctypes.byref(seen)))
        return SimulatedDispenser(
            seen.pump_state, seen.host_status, seen.nozzle_out, seen.volume / 1e7, seen.money
        )

    def close(self) -> None:
        if self._handle is not None:
            check(_lib.vm30c_simulator_close(self._handle))
            self._handle = None


@dataclass(frozen=True)
class DispenserState:
    status_byte: int
    pump_state: int


class Driver(_Closing):
    """One driver object: every operation of the driver's table."""

    def __init__(
        self, module: Module, config: int, dispatcher: Dispatcher, app_handle: int = 0
    ) -> None:
        handle = ctypes.c_void_p()
        check(
            _lib.vm30c_create(
                module.handle, config, app_handle, dispatcher.handle, ctypes.byref(handle)
            )
        )
        self._handle = handle
        self.dispatcher = dispatcher

    def close(self) -> None:
        if self._handle is not None:
            check(_lib.vm30c_destroy(self._handle))
            self._handle = None

    def _call(self, name: str, *arguments: object) -> None:
        check(getattr(_lib, name)(self.handle, *arguments), self.handle)

    def abstract_entry(self) -> None:
        self._call("vm30c_abstract_entry")

    def driver_info(self) -> str:
        text = ctypes.c_char_p()
        self._call("vm30c_get_driver_info", None, ctypes.byref(text))
        return (text.value or b"").decode()

    def set_link_state_of(self, channel: int, state: int) -> None:
        self._call("vm30c_set_link_state_of", channel, state)

    def get_link_state_of(self, channel: int) -> int:
        state = ctypes.c_uint8()
        self._call("vm30c_get_link_state_of", channel, ctypes.byref(state))
        return state.value

    def stop_dispenser(self, channel: int, dispenser: int) -> None:
        self._call("vm30c_stop_dispenser", channel, dispenser)

    def idle_call(self) -> None:
        self._call("vm30c_idle_call")

    def _two_doubles(self, name: str, *arguments: object) -> tuple[float, float]:
        first, second = ctypes.c_double(), ctypes.c_double()
        self._call(name, *arguments, ctypes.byref(first), ctypes.byref(second))
        return first.value, second.value

    def read_delivery_pair(self, channel: int, dispenser: int) -> tuple[float, float]:
        """(volume, money)."""
        return self._two_doubles("vm30c_read_delivery_pair", channel, dispenser)

    def read_totals(self, channel: int, dispenser: int, nozzle: int) -> tuple[float, float]:
        """(volume total, money total)."""
        return self._two_doubles("vm30c_read_totals", channel, dispenser, nozzle)

    def set_total(self, channel: int, dispenser: int, nozzle: int, value: float) -> None:
        self._call("vm30c_set_total", channel, dispenser, nozzle, value)

    def read_delivery(self, channel: int, dispenser: int) -> tuple[float, float]:
        """(volume, money)."""
        return self._two_doubles("vm30c_read_delivery", channel, dispenser)

    def get_state_code(self, channel: int, dispenser: int) -> int:
        code = ctypes.c_uint8()
        self._call("vm30c_get_state_code", channel, dispenser, ctypes.byref(code))
        return code.value

    def set_price(self, channel: int, dispenser: int, nozzle: int, level: int, price: float) -> None:
        self._call("vm30c_set_price", channel, dispenser, nozzle, level, price)

    def _int_result(self, name: str, *arguments: object) -> int:
        result = ctypes.c_int32()
        self._call(name, *arguments, ctypes.byref(result))
        return result.value

    def select_price_level(self, channel: int, dispenser: int, level: int) -> int:
        return self._int_result("vm30c_select_price_level", channel, dispenser, level)

    def preset_volume(self, channel: int, dispenser: int, volume: float) -> None:
        self._call("vm30c_preset_volume", channel, dispenser, volume)

    def preset_amount(self, channel: int, dispenser: int, amount: float) -> None:
        self._call("vm30c_preset_amount", channel, dispenser, amount)

    def start_dispenser(self, channel: int, dispenser: int) -> int:
        return self._int_result("vm30c_start_dispenser", channel, dispenser)

    def open_channel(self, channel: int) -> int:
        return self._int_result("vm30c_open_channel", channel)

    def zero_result_call(self) -> int:
        return self._int_result("vm30c_zero_result_call")

    def ignored_call(self) -> None:
        self._call("vm30c_ignored_call")

    def start_dispenser_ex(self, channel: int, dispenser: int) -> int:
        return self._int_result("vm30c_start_dispenser_ex", channel, dispenser)

    def get_option(self, option: int) -> int | None:
        """The option's value, None for an option the driver does not know."""
        value, known = ctypes.c_int32(), ctypes.c_uint8()
        self._call("vm30c_get_option", option, ctypes.byref(value), ctypes.byref(known))
        return value.value if known.value else None

    def get_state(self, channel: int, dispenser: int) -> DispenserState:
        state = _native.DispenserState()
        self._call("vm30c_get_state", channel, dispenser, ctypes.byref(state))
        return DispenserState(state.status_byte, state.pump_state)

    def stop_dispenser_ex(self, channel: int, dispenser: int, extra: int = 0) -> None:
        self._call("vm30c_stop_dispenser_ex", channel, dispenser, extra)
