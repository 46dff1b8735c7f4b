// The simulator's console: one-line commands that act on the dispensers'
// own side (nozzles, service state) and on the line (faults, dropping it).
// Shared by the vm30-sim program and tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/DispenserList.h"
#include "simulator/Line.h"

namespace vm30::sim {

class PtyServer;

// Bounds of what the console takes: larger values are refused, saying so.
inline constexpr int kMaxFaultCount = 1'000'000;      // replies a fault affects
inline constexpr int kMaxNoiseBytes = 64;             // noise before a reply
inline constexpr int kMaxFaultDelayMs = 60'000;       // slow-reply, slow-bytes
inline constexpr std::size_t kMaxConsoleLine = 1024;  // characters of one command

// Cuts console input into command lines, holding at most one line's worth:
// a line longer than kMaxConsoleLine is refused as soon as it is, and the
// rest of it dropped up to its newline. Each byte is looked at once.
class ConsoleInput {
public:
    struct Line {
        std::string text;
        bool tooLong = false;  // refused: text is empty
    };

    // Bytes in; the lines they complete (and refusals), in order.
    std::vector<Line> Feed(std::string_view bytes);
    [[nodiscard]] std::size_t Pending() const noexcept { return pending_.size(); }

private:
    std::string pending_;
    bool dropping_ = false;  // inside a line already refused
};

// The answer to a line refused for its length.
std::string LineTooLong();

// Parses "1-4,7" into dispenser numbers; empty on a malformed list.
using protocol::ParseDispenserList;

// A one-line summary of a dispenser's state, delivery and flags.
std::string Describe(const DispenserView& view, const LineConfig& config);

// Runs one console command; returns the text to show (ends with a newline
// unless empty). `server` may be null when there is no pseudo-terminal.
std::string RunConsoleCommand(std::string_view line, DispenserLine& dispensers, PtyServer* server);

}  // namespace vm30::sim
