// The console's `adapter` command: the line adapter's echo and latency timer.
#include "simulator/AdapterConsole.h"

#include <charconv>

#include "simulator/PtyServer.h"

namespace vm30::sim {

namespace {

// The longest latency timer a USB adapter can be set to.
constexpr int kMaxLatencyMs = 255;

std::string Usage() { return "adapter needs 'echo on|off' or 'latency-timer MS' (0..255)\n"; }

}  // namespace

std::string DescribeAdapter(const PtyServer& server) {
    const AdapterModel adapter = server.Adapter();
    return "adapter: echo " + std::string(adapter.echo ? "on" : "off") + ", latency timer " +
           std::to_string(adapter.latencyTimer.count()) + " ms\n";
}

std::string AdapterCommand(std::span<const std::string_view> words, PtyServer* server) {
    if (server == nullptr) {
        return "no pseudo-terminal, so no adapter\n";
    }
    if (words.size() == 1) {
        return DescribeAdapter(*server);
    }
    if (words.size() != 3) {
        return Usage();
    }
    // Starting from the current model keeps the setting not named: 'echo on' leaves a 16 ms timer
    // at 16 ms.
    AdapterModel adapter = server->Adapter();
    if (words[1] == "echo" && (words[2] == "on" || words[2] == "off")) {
        adapter.echo = words[2] == "on";
    } else if (words[1] == "latency-timer") {
        int ms = -1;
        const auto* end = words[2].data() + words[2].size();
        const auto result = std::from_chars(words[2].data(), end, ms);
        // The end check refuses '16ms', of which from_chars parses only the 16.
        if (result.ec != std::errc() || result.ptr != end || ms < 0 || ms > kMaxLatencyMs) {
            return Usage();
        }
        adapter.latencyTimer = std::chrono::milliseconds(ms);
    } else {
        return Usage();
    }
    server->SetAdapter(adapter);
    return DescribeAdapter(*server);
}

}  // namespace vm30::sim
