// The tool's embedded default: a simulated dispenser line on a
// pseudo-terminal in this process, for use without a serial port. POSIX
// only; a platform without pseudo-terminals leaves it out and asks for a port.
#pragma once

#include <memory>
#include <string>

#include "simulator/Line.h"

namespace vm30::tool {

class EmbeddedLine {
public:
    virtual ~EmbeddedLine() = default;
    EmbeddedLine() = default;
    EmbeddedLine(const EmbeddedLine&) = delete;
    EmbeddedLine& operator=(const EmbeddedLine&) = delete;
    EmbeddedLine(EmbeddedLine&&) = delete;
    EmbeddedLine& operator=(EmbeddedLine&&) = delete;

    [[nodiscard]] virtual std::string DevicePath() const = 0;
    [[nodiscard]] virtual sim::DispenserLine& Dispensers() = 0;
};

// Throws std::runtime_error (one line) when no line can be served here.
std::unique_ptr<EmbeddedLine> StartEmbeddedLine(const sim::LineConfig& config, bool pace);

}  // namespace vm30::tool
