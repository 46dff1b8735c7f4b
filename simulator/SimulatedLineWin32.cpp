// The simulated line behind protocol/SimulatedLine.h on Windows: a
// dispenser line served on a named pipe of this process (no
// pseudo-terminals there), opened by its path like a COM port.
#include <stdexcept>
#include <string>

#include "protocol/SimulatedLine.h"
#include "simulator/PipeServer.h"
#include "simulator/ServedLine.h"

namespace vm30::protocol {

// The pipe's name is stable across a drop and a restore, so a link path
// has nothing to add here and is not used.
std::unique_ptr<SimulatedLine> StartSimulatedLine(const SimulatedLineOptions& options) {
    sim::PipeOptions pipe;
    pipe.pace = options.pace;
    pipe.adapter = options.adapter;
    try {
        return std::make_unique<sim::ServedLine<sim::PipeServer>>(
            options, pipe, "simulated line: the pipe could not be created again");
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string("cannot start a simulated line: ") + error.what());
    } catch (const std::invalid_argument& error) {
        throw std::runtime_error(std::string("cannot start a simulated line: ") + error.what());
    }
}

}  // namespace vm30::protocol
