// The signals that end a run: SIGINT (Ctrl-C), SIGTERM and SIGHUP (the
// terminal went away) are handled alike. The handler notes the signal,
// cancels the exchange in progress through the dispatcher and wakes any
// wait, so that a command reacts at once and can still stop what it
// started. SIGWINCH only notes that the terminal's size changed.
#pragma once

#include <chrono>

namespace vm30::station {
class SerialDispatcher;
}

namespace vm30::tool {

// Installs the handlers; call once, first thing.
void InstallSignalHandlers();

// The dispatcher whose exchanges a signal cancels (null: none).
void CancelOnSignal(station::SerialDispatcher* dispatcher);

// The signal that arrived first, 0 if none yet.
int InterruptSignal();
inline bool Interrupted() { return InterruptSignal() != 0; }
// "SIGINT", "SIGTERM", "SIGHUP".
const char* SignalName(int signal);

// From here on a signal is only noted: the stops a command sends after an
// interrupt must not be cancelled in turn. Lets the dispatcher exchange
// again; call before each stop.
void AllowStops();

// Waits `duration`; returns false at once when a signal ends the run.
bool WaitUnlessInterrupted(std::chrono::milliseconds duration);

// True once after each change of the terminal's size.
bool TakeWindowChange();

}  // namespace vm30::tool
