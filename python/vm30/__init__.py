"""The VM30 fuel-dispenser driver module for Python hosts, over vm30c."""

from .errors import (
    AbstractError,
    ArgumentError,
    ConvertError,
    Failure,
    HostError,
    InternalError,
    SerialIOError,
    Vm30Error,
)
from .station import (
    Dispatcher,
    DispenserState,
    Driver,
    Echo,
    Fault,
    Module,
    SerialDispatcher,
    SimulatedDispenser,
    SimulatorLine,
)

__all__ = [
    "AbstractError",
    "ArgumentError",
    "ConvertError",
    "Dispatcher",
    "DispenserState",
    "Driver",
    "Echo",
    "Failure",
    "Fault",
    "HostError",
    "InternalError",
    "Module",
    "SerialDispatcher",
    "SerialIOError",
    "SimulatedDispenser",
    "SimulatorLine",
    "Vm30Error",
]
