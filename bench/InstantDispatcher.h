// A port dispatcher that answers every transfer at once, in memory, with a
// valid reply frame of the asked length: the station side costs next to
// nothing, so what a benchmark measures is the driver. It runs the driver's
// validator on every reply, as a real dispatcher does, and allocates nothing.
#pragma once

#include <array>
#include <cstdint>

#include "link/FrameLayout.h"
#include "link/PortDispatcher.h"

namespace vm30::bench {

class InstantDispatcher final : public PortDispatcher {
public:
    static constexpr std::uint8_t kRejected = 7;

    InstantDispatcher() {
        // Data bytes are valid packed decimal digits, so decoding does the
        // work it does on a real reply.
        for (std::size_t length = frame::kReplyOverhead; length < replies_.size(); ++length) {
            auto& reply = replies_[length];
            const std::size_t dataLength = length - frame::kReplyOverhead;
            reply[frame::kReplyStart] = frame::kStartByte;
            reply[frame::kReplyAddress] = 0x01;
            reply[frame::kReplyCommand] = 0x00;
            reply[frame::kReplyDataLength] = static_cast<std::uint8_t>(dataLength);
            for (std::size_t k = 0; k < dataLength; ++k) {
                const auto digits = static_cast<unsigned>((k * 37U + 12U) % 100U);
                reply[frame::kReplyData + k] =
                    static_cast<std::uint8_t>(((digits / 10U) << 4U) | (digits % 10U));
            }
            const std::size_t checksumAt = frame::kReplyData + dataLength;
            reply[checksumAt] =
                frame::Checksum(&reply[frame::kReplyAddress], checksumAt - frame::kReplyAddress);
        }
    }

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* /*frame*/,
                          std::uint8_t /*frameLength*/, std::uint8_t* reply,
                          std::uint8_t replyLength) override {
        ++transfers;
        const std::uint8_t count = replyLength < replies_.size() ? replyLength : 0;
        const auto& source = replies_[count];
        for (unsigned i = 0; i < count; ++i) {
            reply[i] = source[i];
        }
        if (validator && validator(channel, reply, 0, count, 0)) {
            return 0;
        }
        ++rejected;
        return kRejected;
    }

    std::int32_t GetLastFailure(std::uint8_t /*channel*/) override { return kRejected; }
    void SetReplyStatus(std::uint8_t /*channel*/, std::uint8_t verdict) override {
        lastVerdict = verdict;
    }
    std::uint8_t GetLinkState(std::uint8_t /*channel*/) override { return 1; }
    std::int32_t Configure(std::uint8_t /*channel*/, std::int32_t /*mode*/,
                           std::int32_t /*speed*/) override {
        ++configures;
        return 0;
    }
    void SetValidator(std::uint8_t /*channel*/, ReplyValidator newValidator) override {
        validator = newValidator;
    }
    void SetSettingsHandler(std::uint8_t /*channel*/, LineSettingsHandler handler) override {
        settingsHandler = handler;
    }

    ReplyValidator validator;
    LineSettingsHandler settingsHandler;
    std::uint64_t transfers = 0;
    std::uint64_t rejected = 0;
    std::uint64_t configures = 0;
    std::uint8_t lastVerdict = 0;

private:
    // Reply frames by length; lengths below 5 carry no frame and are judged
    // by the validator as too short.
    std::array<std::array<std::uint8_t, 32>, 32> replies_{};
};

}  // namespace vm30::bench
