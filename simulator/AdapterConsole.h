// The console's `adapter` command: the converter between the line and the
// computer (echo, latency timer), as vm30-sim's --echo and --latency-timer
// set it at the start.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vm30::sim {

class PtyServer;

// `adapter` shows the adapter; `adapter echo on|off` and
// `adapter latency-timer MS` change it. `words` are the command's words,
// "adapter" first. `server` may be null when there is no pseudo-terminal.
std::string AdapterCommand(std::span<const std::string_view> words, PtyServer* server);

// One line: "adapter: echo on|off, latency timer N ms".
std::string DescribeAdapter(const PtyServer& server);

}  // namespace vm30::sim
