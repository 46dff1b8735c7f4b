// Sits between the driver and a line dispatcher and counts, per channel, the
// exchanges and the bytes they put on the wire (request frame plus the reply
// length asked for), so that a run's wire time follows from what was really
// sent. Each channel's counters are touched only by the thread polling it.
#pragma once

#include <array>
#include <cstdint>

#include "dispatcher/ForwardingDispatcher.h"

namespace vm30::bench {

// Failure codes as both line dispatchers of the benchmark report them.
inline constexpr std::int32_t kNoReplyCode = 1;
inline constexpr std::int32_t kShortReplyCode = 2;
inline constexpr std::int32_t kRejectedBaseCode = 0x100;

struct WireCount {
    std::uint64_t exchanges = 0;
    std::uint64_t bytes = 0;
    std::uint64_t failures = 0;  // every failed exchange, of any kind
    std::uint64_t noReplies = 0;
    std::uint64_t shortReplies = 0;
    std::uint64_t rejected = 0;
};

class WireMeter final : public station::ForwardingDispatcher {
public:
    using station::ForwardingDispatcher::ForwardingDispatcher;

    [[nodiscard]] WireCount Count(std::uint8_t channel) const {
        const Slot& slot = slots_[channel % slots_.size()];
        return slot.count;
    }

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        WireCount& count = slots_[channel % slots_.size()].count;
        ++count.exchanges;
        count.bytes += static_cast<std::uint64_t>(frameLength) + replyLength;
        const std::int32_t result =
            target_.Transfer(channel, frame, frameLength, reply, replyLength);
        if (result != 0) {
            ++count.failures;
            count.noReplies += result == kNoReplyCode ? 1U : 0U;
            count.shortReplies += result == kShortReplyCode ? 1U : 0U;
            count.rejected += result >= kRejectedBaseCode ? 1U : 0U;
        }
        return result;
    }
    std::int32_t GetLastFailure(std::uint8_t channel) override {
        // Asked only after the line dispatcher raised: a failed exchange.
        ++slots_[channel % slots_.size()].count.failures;
        return target_.GetLastFailure(channel);
    }

private:
    // One cache line per channel: parallel pollers never share one.
    struct alignas(64) Slot {
        WireCount count;
    };

    std::array<Slot, 21> slots_{};
};

}  // namespace vm30::bench
