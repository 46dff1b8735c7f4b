// The signals that end a run, cancelling the exchange in progress.
#include "tool/Interrupts.h"

#include <signal.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "dispatcher/SerialDispatcher.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace vm30::tool {

namespace {

std::atomic<int> gSignal{0};
std::atomic<bool> gStopping{false};
std::atomic<bool> gWindowChanged{false};
std::atomic<station::SerialDispatcher*> gDispatcher{nullptr};

#if !defined(_WIN32)
// Written by the handler, read by waits: a wait ends the moment a signal
// arrives. Both ends non-blocking; the handler never blocks.
int gWake[2] = {-1, -1};
#endif

extern "C" void OnInterrupt(int signal) {
    int none = 0;
    // Succeeds only while no signal is recorded: SIGINT followed by SIGTERM leaves SIGINT.
    gSignal.compare_exchange_strong(none, signal);
    if (!gStopping.load()) {
        if (auto* dispatcher = gDispatcher.load()) {
            dispatcher->Cancel();
        }
    }
#if !defined(_WIN32)
    const char byte = 1;
    // The byte is never read back, so the pipe stays readable and a full pipe loses nothing.
    [[maybe_unused]] const auto written = ::write(gWake[1], &byte, 1);
#endif
}

#if !defined(_WIN32)
extern "C" void OnWindowChange(int /*signal*/) { gWindowChanged.store(true); }
#endif

}  // namespace

void InstallSignalHandlers() {
#if defined(_WIN32)
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
#else
    // Created before the handlers are installed, so that the first signal already finds the pipe.
    if (::pipe(gWake) == 0) {
        for (const int fd : gWake) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    struct sigaction resize {};
    resize.sa_handler = OnWindowChange;
    // Lets interrupted system calls resume after a resize where the system supports it; the
    // interrupt action above leaves this out.
    resize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &resize, nullptr);
    // A closed pipe or terminal must not kill the tool before it has
    // stopped a dispenser: writes fail instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

void CancelOnSignal(station::SerialDispatcher* dispatcher) {
    // Stored before the check below: a signal in between finds the pointer itself, and an earlier
    // one is caught by the check.
    gDispatcher.store(dispatcher);
    if (dispatcher != nullptr && Interrupted() && !gStopping.load()) {
        dispatcher->Cancel();  // the signal came before the line was there
    }
}

int InterruptSignal() { return gSignal.load(); }

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
#if !defined(_WIN32)
        case SIGHUP:
            return "SIGHUP";
#endif
        default:
            return "a signal";
    }
}

void AllowStops() {
    // Set before Resume, or a signal between the two would cancel the exchanges again.
    gStopping.store(true);
    if (auto* dispatcher = gDispatcher.load()) {
        dispatcher->Resume();
    }
}

bool WaitUnlessInterrupted(std::chrono::milliseconds duration) {
#if defined(_WIN32)
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!Interrupted() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#else
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!Interrupted()) {
        // Recomputed each round because a resize also ends poll early. The cast drops fractions,
        // so 0.8 ms left counts as done.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd wake{gWake[0], POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(left.count()));
    }
#endif
    return !Interrupted();
}

// Reads and clears in one step, so a change arriving meanwhile is not lost; several changes before
// a call count as one.
bool TakeWindowChange() { return gWindowChanged.exchange(false); }

}  // namespace vm30::tool
