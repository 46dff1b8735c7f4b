// The tool's subcommands, registered by group. Each group adds its
// subcommands to the parser; the one the command line names leaves its body
// in `chosen`, which main runs once the whole line is parsed.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

#include "tool/Session.h"

namespace vm30::tool {

// Returns the exit status; throws UsageError or OperationError.
using CommandBody = std::function<int()>;

// info, open, state, start, stop, preset-volume, preset-amount, read,
// totals, set-total, price, price-level: one driver operation each.
void AddDriverCommands(CLI::App& app, Session& session, CommandBody& chosen);
// watch: polls dispensers and shows the line's statistics, live.
void AddWatchCommand(CLI::App& app, Session& session, CommandBody& chosen);
// decode, ports: no driver, no line.
void AddOfflineCommands(CLI::App& app, const Session& session, CommandBody& chosen);
// demo: one whole delivery.
void AddDemoCommand(CLI::App& app, Session& session, CommandBody& chosen);

}  // namespace vm30::tool
