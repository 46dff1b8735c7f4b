// A PortDispatcher over the host's table of C functions. The host's
// functions cannot raise C++ errors; vm30c_dispatcher_raise lets them say
// that they failed as a raising dispatcher would, and the error is raised
// here once the host's function has returned. The driver's callbacks are
// handed to the host as C functions that never let an error out into the
// host's code: one raised inside them is kept and raised again when the
// host's operation that called them returns.
#pragma once

#include <array>
#include <cstdint>

#include "capi/vm30c.h"
#include "link/PortDispatcher.h"

namespace vm30::capi {

class HostDispatcher final : public PortDispatcher {
public:
    // Throws ArgumentError when an operation is missing.
    explicit HostDispatcher(const vm30c_dispatcher_ops& ops);

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override;
    std::int32_t GetLastFailure(std::uint8_t channel) override;
    void SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) override;
    std::uint8_t GetLinkState(std::uint8_t channel) override;
    std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) override;
    void SetValidator(std::uint8_t channel, ReplyValidator validator) override;
    void SetSettingsHandler(std::uint8_t channel, LineSettingsHandler handler) override;

private:
    vm30c_dispatcher_ops ops_;
    // The driver's callbacks, one per channel byte, where the C functions
    // handed to the host find them.
    std::array<ReplyValidator, 256> validators_{};
    std::array<LineSettingsHandler, 256> handlers_{};
};

// vm30c_dispatcher_raise: false outside a host's dispatcher operation.
bool RaiseFromHost(std::int32_t failure, const char* message) noexcept;

}  // namespace vm30::capi
