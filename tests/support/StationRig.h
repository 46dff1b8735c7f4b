// A station in one process, as an integrator assembles it: the driver module
// loaded by name, the serial dispatcher, and one simulated dispenser line on
// a pseudo-terminal per channel.
#pragma once

#include <cstdint>
#include <utility>

#include "dispatcher/SerialDispatcher.h"
#include "driver/VM30.h"
#include "simulator/Line.h"
#include "simulator/PtyServer.h"
#include "tests/support/LoadedModule.h"

namespace vm30::test {

// A line of simulated dispensers served on a pseudo-terminal.
struct SimulatedLine {
    SimulatedLine(const sim::LineConfig& config, const sim::Clock& clock,
                  sim::PtyOptions options = {})
        : line(config, clock), server(line, std::move(options)) {}

    sim::DispenserLine line;
    sim::PtyServer server;
};

// Figures as the simulator counts them, in the units the driver reports.
inline double Litres(std::uint64_t units) { return static_cast<double>(units) / 1e7; }

// The first counter as the driver reads it: the counter's eight upper digits
// (tenths of a litre), so the figure is cut, not rounded, to one decimal.
inline double FirstCounterReading(std::uint64_t volumeTotal) {
    const std::uint64_t tenths = volumeTotal / 1'000'000U;
    return static_cast<double>(tenths) / 10.0;
}

// The second counter the same way: money in 1e-5 units, one decimal shown.
inline double SecondCounterReading(std::uint64_t moneyTotal) {
    const std::uint64_t tenths = moneyTotal / 10'000U;
    return static_cast<double>(tenths) / 10.0;
}

}  // namespace vm30::test
