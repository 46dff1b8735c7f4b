// A port dispatcher of a host's own, written from docs/host-guide.md: POSIX
// serial lines (termios), one thread, no retries. It keeps every rule the
// driver relies on; examples/cpp/check_dispatcher.cpp proves it with the
// conformance check.
#pragma once

#include <vm30/link/PortDispatcher.h>

#include <array>
#include <cstdint>
#include <string>

class MinimalDispatcher final : public vm30::PortDispatcher {
public:
    // The host's own failure codes: any non-zero values will do.
    enum : std::int32_t {
        kNoReply = 1,
        kShortReply = 2,
        kNotOpen = 3,
        kRejected = 4,
        kIoError = 5
    };

    MinimalDispatcher() = default;
    ~MinimalDispatcher() override;
    MinimalDispatcher(const MinimalDispatcher&) = delete;
    MinimalDispatcher& operator=(const MinimalDispatcher&) = delete;
    MinimalDispatcher(MinimalDispatcher&&) = delete;
    MinimalDispatcher& operator=(MinimalDispatcher&&) = delete;

    void AssignLine(std::uint8_t channel, std::string path);

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override;
    std::int32_t GetLastFailure(std::uint8_t channel) override;
    void SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) override;
    std::uint8_t GetLinkState(std::uint8_t channel) override;
    std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) override;
    void SetValidator(std::uint8_t channel, vm30::ReplyValidator validator) override;
    void SetSettingsHandler(std::uint8_t channel, vm30::LineSettingsHandler handler) override;

private:
    struct Line {
        std::string path;
        int fd = -1;
        std::int32_t lastFailure = 0;
        vm30::ReplyValidator validator;
        vm30::LineSettingsHandler settings;
    };
    Line* Find(std::uint8_t channel);
    std::int32_t Collect(Line& line, std::uint8_t channel, std::uint8_t* reply,
                         std::uint8_t replyLength);

    std::array<Line, 21> lines_{};  // channels 1..20
};
