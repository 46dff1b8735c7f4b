// docs/dispatcher.md: an interrupt ends the exchange that waits, and the
// dispatcher is taken back into use, e.g. to send a stop command.
#include <vm30/dispatcher/SerialDispatcher.h>

#include <csignal>
#include <cstdio>

namespace {

vm30::station::SerialDispatcher* lines = nullptr;
void OnInterrupt(int) { lines->Cancel(); }  // installed with sigaction

}  // namespace

int main() {
    vm30::station::SerialDispatcher dispatcher;
    lines = &dispatcher;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    std::raise(SIGINT);
    const bool cancelled = lines->IsCancelled();
    // ... after the interrupted exchange returned Cancelled:
    lines->Resume();  // e.g. to send a stop command
    std::printf("cancelled %d, resumed %d\n", cancelled ? 1 : 0, lines->IsCancelled() ? 0 : 1);
    return cancelled && !lines->IsCancelled() ? 0 : 1;
}
