// Platforms without pseudo-terminals have no simulated line to serve: a
// program there works on a real port.
#include <stdexcept>

#include "protocol/SimulatedLine.h"

namespace vm30::protocol {

std::unique_ptr<SimulatedLine> StartSimulatedLine(const SimulatedLineOptions& /*options*/) {
    throw std::runtime_error(
        "cannot start a simulated line: this platform has no pseudo-terminals");
}

}  // namespace vm30::protocol
