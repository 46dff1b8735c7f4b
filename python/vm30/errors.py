"""The errors of the driver and of vm30c, one class per status code."""

from __future__ import annotations

import ctypes
import enum

from . import _native


class Failure(enum.IntEnum):
    """The failure codes of the kit's serial dispatcher (Vm30Error.failure
    behind a SerialIOError). A reply the driver's validator rejected is
    REJECTED_BASE plus its verdict."""

    NONE = 0
    NO_REPLY = 1
    SHORT_REPLY = 2
    LINE_NOT_OPEN = 3
    IO_ERROR = 4
    UNKNOWN_MODE = 5
    UNKNOWN_SPEED = 6
    BAD_CHANNEL = 7
    BAD_REQUEST = 8
    CALLBACK_RAISED = 9
    WRONG_LENGTH = 10
    FOREIGN_REPLY = 11
    LINE_IN_USE = 12
    CANCELLED = 13
    REJECTED_BASE = 0x100
    REJECTED_WITHOUT_VERDICT = 0x200


class Vm30Error(Exception):
    """A failed call: the status code, the message in UTF-8, the module's
    own Windows-1251 bytes, and the dispatcher's failure code (0: none)."""

    status = -1

    def __init__(self, message: str, raw: bytes = b"", failure: int = 0) -> None:
        super().__init__(message)
        self.message = message
        self.raw = raw
        self.failure = failure


class ArgumentError(Vm30Error):
    status = 1


class SerialIOError(Vm30Error):
    status = 2

    @property
    def failure_text(self) -> str:
        """The serial dispatcher's phrase for the failure code."""
        return (_native.lib.vm30c_failure_text(self.failure) or b"").decode()


class ConvertError(Vm30Error):
    status = 3


class AbstractError(Vm30Error):
    status = 4


class HostError(Vm30Error):
    status = 5


class InternalError(Vm30Error):
    status = 6


_BY_STATUS: dict[int, type[Vm30Error]] = {
    cls.status: cls
    for cls in (ArgumentError, SerialIOError, ConvertError, AbstractError, HostError, InternalError)
}


def check(status: int, driver: ctypes.c_void_p | None = None) -> None:
    """Raises the error of a status other than OK, with the thread's last
    error of `driver`."""
    if status == 0:
        return
    error = _native.Error()
    _native.lib.vm30c_last_error(driver, ctypes.byref(error))
    cls = _BY_STATUS.get(status, Vm30Error)
    raise cls(error.message_utf8.decode("utf-8", "replace"), error.message_cp1251, error.failure)
