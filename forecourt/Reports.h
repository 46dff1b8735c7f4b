// What the forecourt reports besides its pumps: each line's statistics and
// what an emergency stop came to.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vm30::forecourt {

struct EmergencyResult {
    std::vector<std::pair<int, int>> stopped;  // channel, dispenser
    struct Failed {
        int channel;
        int dispenser;
        std::string message;
    };
    std::vector<Failed> failed;
};

// What a grade's price change came to on each pump of the grade.
struct GradePriceResult {
    std::vector<std::pair<int, int>> applied;  // channel, dispenser: in force now
    std::vector<std::pair<int, int>> pending;  // busy: sent once idle again
    std::vector<EmergencyResult::Failed> failed;
};

struct ChannelStats {
    int channel = 0;
    std::string device;
    std::uint64_t polls = 0;
    std::uint64_t exchanges = 0;
    std::uint64_t accepted = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t shortReplies = 0;
    std::uint64_t rejected = 0;
    std::uint64_t ioErrors = 0;
    std::uint64_t retries = 0;
    std::uint64_t noiseBytes = 0;
    std::uint64_t reopens = 0;
    double roundTripMeanMs = 0.0;
    double roundTripMaxMs = 0.0;
};

}  // namespace vm30::forecourt
