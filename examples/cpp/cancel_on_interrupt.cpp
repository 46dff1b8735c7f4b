// Ctrl-C ends a waiting exchange at once: the SIGINT handler cancels the
// dispatcher, the exchange returns Cancelled, and Resume lets the host send
// what it must (a stop command) before it exits. Runs unattended: it raises
// SIGINT itself. Exit status 0 when the exchange was cancelled and the line
// works again after Resume.
#include <vm30/dispatcher/FailureCodes.h>
#include <vm30/dispatcher/SerialDispatcher.h>
#include <vm30/protocol/SimulatedLine.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

namespace {

vm30::station::SerialDispatcher* lines = nullptr;
void OnInterrupt(int) { lines->Cancel(); }  // installed with sigaction

}  // namespace

int main() {
    vm30::protocol::SimulatedLineOptions options;
    options.dispensers = {7};
    const auto line = vm30::protocol::StartSimulatedLine(options);
    vm30::station::SerialDispatcher dispatcher;
    lines = &dispatcher;
    // Mode 11 (8 data bits, no parity, 1 stop bit) at 4800 bit/s, as the
    // driver's OpenChannel sets it.
    if (dispatcher.AssignLine(1, line->DevicePath()) != 0 ||
        dispatcher.Configure(1, 11, 4800) != 0) {
        std::puts("cannot open the simulated line");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    std::raise(SIGINT);

    // State request to dispenser 7: AA 07 0F 00 EA.
    const std::uint8_t request[] = {0xAA, 0x07, 0x0F, 0x00, 0xEA};
    std::uint8_t reply[8] = {};
    const auto cancelled = dispatcher.Transfer(1, request, 5, reply, 8);
    lines->Resume();  // e.g. to send a stop command
    const auto answered = dispatcher.Transfer(1, request, 5, reply, 8);
    std::printf("interrupted exchange: %d, after Resume: %d\n", cancelled, answered);
    return cancelled == static_cast<std::int32_t>(vm30::station::Failure::Cancelled) &&
                   answered == 0
               ? 0
               : 1;
}
