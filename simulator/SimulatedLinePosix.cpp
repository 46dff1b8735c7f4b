// The simulated line behind protocol/SimulatedLine.h on POSIX: a dispenser
// line served by a pseudo-terminal server.
#include <stdexcept>
#include <string>

#include "protocol/SimulatedLine.h"
#include "simulator/PtyServer.h"
#include "simulator/ServedLine.h"

namespace vm30::sim {

namespace {

PtyOptions PtyOptionsOf(const protocol::SimulatedLineOptions& options) {
    PtyOptions pty;
    pty.pace = options.pace;
    pty.linkPath = options.linkPath;
    pty.adapter = options.adapter;
    return pty;
}

}  // namespace

}  // namespace vm30::sim

namespace vm30::protocol {

std::unique_ptr<SimulatedLine> StartSimulatedLine(const SimulatedLineOptions& options) {
    try {
        return std::make_unique<sim::ServedLine<sim::PtyServer>>(
            options, sim::PtyOptionsOf(options),
            "simulated line: no pseudo-terminal to restore the line on");
    } catch (const std::runtime_error& error) {  // no pseudo-terminal, or the link path taken
        throw std::runtime_error(std::string("cannot start a simulated line: ") + error.what());
    } catch (const std::invalid_argument& error) {
        throw std::runtime_error(std::string("cannot start a simulated line: ") + error.what());
    }
}

}  // namespace vm30::protocol
