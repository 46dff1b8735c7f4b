// The simulator's console: one-line commands that act on the dispensers'
// own side (nozzles, service state) and on the line (faults, dropping it).
// Shared by the vm30-sim program and tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "simulator/Line.h"

namespace vm30::sim {

class PtyServer;

// Parses "1-4,7" into dispenser numbers; empty on a malformed list.
std::vector<int> ParseDispenserList(std::string_view text);

// A one-line summary of a dispenser's state, delivery and flags.
std::string Describe(const DispenserView& view, const LineConfig& config);

// Runs one console command; returns the text to show (ends with a newline
// unless empty). `server` may be null when there is no pseudo-terminal.
std::string RunConsoleCommand(std::string_view line, DispenserLine& dispensers, PtyServer* server);

}  // namespace vm30::sim
