// The common alternative to stopping at the expected length: a serial-line
// dispatcher that takes a reply as ended when the line has been silent for
// 3.5 character times, the way Modbus RTU frames end. It exists only to be
// compared with the station's dispatcher; it does what a line dispatcher
// needs for that and no more (no retries, no trace, no statistics).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "link/PortDispatcher.h"

namespace vm30::bench {

class SilenceDispatcher final : public PortDispatcher {
public:
    static constexpr std::int32_t kNoReply = 1;
    static constexpr std::int32_t kShortReply = 2;
    static constexpr std::int32_t kLineNotOpen = 3;
    static constexpr std::int32_t kIoError = 4;
    static constexpr std::int32_t kRejected = 0x100;  // plus the verdict

    SilenceDispatcher() = default;
    SilenceDispatcher(const SilenceDispatcher&) = delete;
    SilenceDispatcher& operator=(const SilenceDispatcher&) = delete;
    SilenceDispatcher(SilenceDispatcher&&) = delete;
    SilenceDispatcher& operator=(SilenceDispatcher&&) = delete;
    ~SilenceDispatcher() override;

    // The device a channel 1..20 drives; opened by Configure.
    void SetDevice(std::uint8_t channel, std::string path);
    void SetResponseTimeout(std::chrono::milliseconds timeout) { responseTimeout_ = timeout; }
    // Bytes that were still arriving after a reply had been taken as ended:
    // found waiting at the start of the next transfer, or arriving before
    // the next reply's start byte. On a line without noise they are the
    // rest of a reply that the silence rule cut short.
    [[nodiscard]] std::uint64_t LateBytes() const noexcept;

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override;
    std::int32_t GetLastFailure(std::uint8_t channel) override;
    void SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) override;
    std::uint8_t GetLinkState(std::uint8_t channel) override;
    std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) override;
    void SetValidator(std::uint8_t channel, ReplyValidator validator) override;
    void SetSettingsHandler(std::uint8_t channel, LineSettingsHandler handler) override;

private:
    struct Line {
        std::string path;
        int fd = -1;
        std::chrono::nanoseconds silence{};  // 3.5 character times at the line's speed
        ReplyValidator validator;
        std::int32_t lastFailure = 0;
        std::uint8_t verdict = 0;
        bool verdictReported = false;
        std::uint64_t lateBytes = 0;
    };

    Line* LineOf(std::uint8_t channel) noexcept;

    std::array<Line, 20> lines_{};
    std::chrono::milliseconds responseTimeout_{500};
};

}  // namespace vm30::bench
