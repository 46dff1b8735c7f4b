// A line dispatcher that hands every call to another one: the base of the
// benchmark's meters, which override only the calls they measure.
#pragma once

#include <cstdint>

#include "link/PortDispatcher.h"

namespace vm30::bench {

// Keeps only a reference to the wrapped dispatcher, which must outlive this object. Arguments and
// results pass through unchanged, so a meter that overrides one call leaves the others as they
// were.
class ForwardingDispatcher : public PortDispatcher {
public:
    explicit ForwardingDispatcher(PortDispatcher& line) : line_(line) {}

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        return line_.Transfer(channel, frame, frameLength, reply, replyLength);
    }
    std::int32_t GetLastFailure(std::uint8_t channel) override {
        return line_.GetLastFailure(channel);
    }
    void SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) override {
        line_.SetReplyStatus(channel, verdict);
    }
    std::uint8_t GetLinkState(std::uint8_t channel) override { return line_.GetLinkState(channel); }
    std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) override {
        return line_.Configure(channel, mode, speed);
    }
    // The validator is installed in the wrapped dispatcher and not kept here, so it is never
    // called from this layer.
    void SetValidator(std::uint8_t channel, ReplyValidator validator) override {
        line_.SetValidator(channel, validator);
    }
    void SetSettingsHandler(std::uint8_t channel, LineSettingsHandler handler) override {
        line_.SetSettingsHandler(channel, handler);
    }

protected:
    // Protected so that an override can take its measurement and then make the real call itself.
    PortDispatcher& line_;
};

}  // namespace vm30::bench
