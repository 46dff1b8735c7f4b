// The host's port dispatcher as the driver sees it: the object that owns the
// serial lines (channels 1..20). The driver calls it by position in its
// operation table, so positions never move; unused positions hold reserved,
// do-nothing operations.
#pragma once

#include <cstdint>

namespace vm30 {

// Judges one received reply. Bound to a driver object; copyable, no heap.
class ReplyValidator {
public:
    using Function = bool (*)(void* object, std::uint8_t channel, const std::uint8_t* received,
                              std::uint32_t, const std::uint8_t& receivedCount, std::uint32_t);

    constexpr ReplyValidator() noexcept = default;
    constexpr ReplyValidator(Function function, void* object) noexcept
        : function_(function), object_(object) {}

    bool operator()(std::uint8_t channel, const std::uint8_t* received, std::uint32_t reserved1,
                    const std::uint8_t& receivedCount, std::uint32_t reserved2) const {
        return function_(object_, channel, received, reserved1, receivedCount, reserved2);
    }

    [[nodiscard]] constexpr explicit operator bool() const noexcept { return function_ != nullptr; }
    [[nodiscard]] constexpr void* Object() const noexcept { return object_; }

private:
    Function function_ = nullptr;
    void* object_ = nullptr;
};

// Re-applies the line settings of a channel. Bound to a driver object.
class LineSettingsHandler {
public:
    using Function = std::int32_t (*)(void* object, std::uint8_t channel);

    constexpr LineSettingsHandler() noexcept = default;
    constexpr LineSettingsHandler(Function function, void* object) noexcept
        : function_(function), object_(object) {}

    std::int32_t operator()(std::uint8_t channel) const { return function_(object_, channel); }

    [[nodiscard]] constexpr explicit operator bool() const noexcept { return function_ != nullptr; }
    [[nodiscard]] constexpr void* Object() const noexcept { return object_; }

private:
    Function function_ = nullptr;
    void* object_ = nullptr;
};

class PortDispatcher {
public:
    PortDispatcher() = default;
    PortDispatcher(const PortDispatcher&) = delete;
    PortDispatcher& operator=(const PortDispatcher&) = delete;
    PortDispatcher(PortDispatcher&&) = delete;
    PortDispatcher& operator=(PortDispatcher&&) = delete;

    // 0: sends the frame on the channel's line and writes the reply frame,
    // from its start byte and at most replyLength bytes, into reply.
    // Returns 0 on success, else a non-zero failure code; may also throw.
    virtual std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame,
                                  std::uint8_t frameLength, std::uint8_t* reply,
                                  std::uint8_t replyLength) = 0;
    // 1: after an error raised by Transfer or GetLinkState: a non-zero code.
    virtual std::int32_t GetLastFailure(std::uint8_t channel) = 0;
    // 2: the validator's verdict, once per judged reply.
    virtual void SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) = 0;
    virtual void Reserved3() {}
    // 4: 1 lets the validator judge replies and the driver decode them.
    virtual std::uint8_t GetLinkState(std::uint8_t channel) = 0;
    virtual void Reserved5() {}
    virtual void Reserved6() {}
    virtual void Reserved7() {}
    virtual void Reserved8() {}
    virtual void Reserved9() {}
    virtual void Reserved10() {}
    virtual void Reserved11() {}
    virtual void Reserved12() {}
    virtual void Reserved13() {}
    virtual void Reserved14() {}
    virtual void Reserved15() {}
    virtual void Reserved16() {}
    // 17: sets the channel's line (the driver uses mode 11 at 4800 bit/s).
    virtual std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) = 0;
    virtual void Reserved18() {}
    // 19: judges the replies on that channel with the validator.
    virtual void SetValidator(std::uint8_t channel, ReplyValidator validator) = 0;
    virtual void Reserved20() {}
    // 21: may call the handler with the channel to re-apply its line settings.
    virtual void SetSettingsHandler(std::uint8_t channel, LineSettingsHandler handler) = 0;

    virtual ~PortDispatcher() = default;
};

}  // namespace vm30
