// A port dispatcher that hands every call to another one: the base of a
// dispatcher that changes or watches a few calls (the C interface's relay,
// the benchmark's meters, the conformance check's flawed dispatchers) and
// overrides only those.
#pragma once

#include <cstdint>

#include "link/PortDispatcher.h"

namespace vm30::station {

class ForwardingDispatcher : public PortDispatcher {
public:
    explicit ForwardingDispatcher(PortDispatcher& target) noexcept : target_(target) {}

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        return target_.Transfer(channel, frame, frameLength, reply, replyLength);
    }
    std::int32_t GetLastFailure(std::uint8_t channel) override {
        return target_.GetLastFailure(channel);
    }
    void SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) override {
        target_.SetReplyStatus(channel, verdict);
    }
    std::uint8_t GetLinkState(std::uint8_t channel) override {
        return target_.GetLinkState(channel);
    }
    std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) override {
        return target_.Configure(channel, mode, speed);
    }
    void SetValidator(std::uint8_t channel, ReplyValidator validator) override {
        target_.SetValidator(channel, validator);
    }
    void SetSettingsHandler(std::uint8_t channel, LineSettingsHandler handler) override {
        target_.SetSettingsHandler(channel, handler);
    }

protected:
    PortDispatcher& target_;
};

}  // namespace vm30::station
