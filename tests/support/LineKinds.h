// The kinds of line the tests of commands without reply data run on: both
// ways a dispenser acknowledges (the reply flag set, or the request sent
// back), answered at once or at line speed, behind an adapter that echoes
// every request and one that does not.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "protocol/SimulatedLine.h"

namespace vm30::test {

struct LineKind {
    protocol::AckStyle ack = protocol::AckStyle::Flagged;
    bool pace = false;
    bool echo = false;

    [[nodiscard]] std::string Name() const {
        return std::string(protocol::NameOf(ack)) + (pace ? "_paced" : "_unpaced") +
               (echo ? "_echoing" : "_not_echoing");
    }
    // vm30-sim's options for it.
    [[nodiscard]] std::vector<std::string> SimulatorArguments() const {
        std::vector<std::string> args = {"--ack", std::string(protocol::NameOf(ack))};
        if (pace) {
            args.emplace_back("--pace");
        }
        if (echo) {
            args.emplace_back("--echo");
        }
        return args;
    }
    void ApplyTo(protocol::SimulatedLineOptions& options) const {
        options.ack = ack;
        options.pace = pace;
        options.adapter.echo = echo;
    }
};

inline void PrintTo(const LineKind& kind, std::ostream* os) { *os << kind.Name(); }

inline std::vector<LineKind> AllLineKinds() {
    std::vector<LineKind> kinds;
    for (const auto ack : {protocol::AckStyle::Flagged, protocol::AckStyle::Copy}) {
        for (const bool pace : {false, true}) {
            for (const bool echo : {false, true}) {
                kinds.push_back({ack, pace, echo});
            }
        }
    }
    return kinds;
}

}  // namespace vm30::test
