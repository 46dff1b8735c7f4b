// The adapter between the dispenser line and the computer: whether it
// echoes what the computer sends, and when its latency timer hands the
// bytes it received from the line over to the computer.
#pragma once

#include <chrono>

#include "protocol/SimulatedLine.h"

namespace vm30::sim {

using protocol::AdapterModel;

// When a byte that reaches the adapter at `at` gets to the computer: at the
// first tick of the latency timer at or after `at`, the ticks running from
// `epoch` (the adapter's start); at once when the timer is 0.
inline std::chrono::steady_clock::time_point HandOverTime(
    const AdapterModel& adapter, std::chrono::steady_clock::time_point epoch,
    std::chrono::steady_clock::time_point at) {
    const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(adapter.latencyTimer);
    if (period <= std::chrono::steady_clock::duration::zero() || at <= epoch) {
        return at;
    }
    const auto since = (at - epoch).count();
    const auto ticks = (since + period.count() - 1) / period.count();
    return epoch + ticks * period;
}

}  // namespace vm30::sim
