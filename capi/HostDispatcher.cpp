// The PortDispatcher over a host's table of C functions.
#include "capi/HostDispatcher.h"

#include <exception>
#include <string>

#include "capi/Errors.h"
#include "capi/Utf8Text.h"

namespace vm30::capi {

namespace {

// What the host's operations running on this thread have raised.
struct HostCalls {
    int depth = 0;  // host operations in progress (callbacks nest them)
    bool raised = false;
    std::int32_t failure = 0;
    char message[3 * VM30C_MESSAGE_SIZE] = {};  // UTF-8, as vm30c_error keeps it
    std::exception_ptr pending;                 // raised inside a callback the host called
};

HostCalls& Calls() noexcept {
    thread_local HostCalls calls;
    return calls;
}

// Calls one of the host's operations, then raises what it asked to raise,
// or what a callback it called raised.
template <class Call>
auto CallHost(Call&& call) {
    HostCalls& calls = Calls();
    // A count, not a flag: an operation nested through a callback takes it from 1 to 2 and back to
    // 1, so the outer one still accepts a raise.
    ++calls.depth;
    const auto result = call();
    --calls.depth;
    if (calls.raised) {
        // The host's own raise wins over one kept from a callback; neither
        // may be left for a later call.
        calls.raised = false;
        calls.pending = nullptr;
        throw HostError(calls.failure, calls.message);
    }
    if (calls.pending) {
        std::exception_ptr pending = calls.pending;
        // Cleared before the throw, as nothing after it runs; a leftover would be raised by the
        // thread's next operation.
        calls.pending = nullptr;
        std::rethrow_exception(pending);
    }
    return result;
}

// Runs a driver callback for the host's code: an error it raises is kept
// for the host operation in progress and reported to the host as `failed`.
template <class Result, class Callback>
Result Shielded(Result failed, Callback&& callback) noexcept {
    try {
        return callback();
    } catch (...) {
        // With no operation in progress there is no CallHost to raise the error, so the host
        // learns of it only through `failed`. A second error in one operation replaces the first.
        if (Calls().depth > 0) {
            Calls().pending = std::current_exception();
        }
        return failed;
    }
}

std::int32_t VM30C_CALL Judge(void* object, std::uint8_t channel, const std::uint8_t* received,
                              std::uint8_t receivedCount) {
    return Shielded(std::int32_t{0}, [&] {
        // `object` is the address of the channel's slot, so a validator replaced later is the one
        // found here.
        const auto& validator = *static_cast<const ReplyValidator*>(object);
        if (!validator || received == nullptr) {
            return std::int32_t{0};
        }
        return std::int32_t{validator(channel, received, 0, receivedCount, 0) ? 1 : 0};
    });
}

// -1 stands for both a missing handler and one that raised; only the latter can leave an error for
// CallHost.
std::int32_t VM30C_CALL Apply(void* object, std::uint8_t channel) {
    return Shielded(std::int32_t{-1}, [&] {
        const auto& handler = *static_cast<const LineSettingsHandler*>(object);
        return handler ? handler(channel) : std::int32_t{-1};
    });
}

}  // namespace

bool RaiseFromHost(std::int32_t failure, const char* message) noexcept {
    HostCalls& calls = Calls();
    if (calls.depth == 0) {
        return false;
    }
    calls.raised = true;
    calls.failure = failure;
    const char* text =
        message != nullptr && message[0] != '\0' ? message : "the host's dispatcher failed";
    CopyUtf8(text, calls.message, sizeof calls.message);
    return true;
}

HostDispatcher::HostDispatcher(const vm30c_dispatcher_ops& ops) : ops_(ops) {
    const struct {
        bool set;
        const char* name;
    } operations[] = {
        {ops.transfer != nullptr, "transfer"},
        {ops.get_last_failure != nullptr, "get_last_failure"},
        {ops.set_reply_status != nullptr, "set_reply_status"},
        {ops.get_link_state != nullptr, "get_link_state"},
        {ops.configure != nullptr, "configure"},
        {ops.set_validator != nullptr, "set_validator"},
        {ops.set_settings_handler != nullptr, "set_settings_handler"},
    };
    // The first missing one in table order is named: with transfer and configure both null, the
    // message names transfer.
    for (const auto& operation : operations) {
        if (!operation.set) {
            throw ArgumentError(std::string("the dispatcher operation ") + operation.name +
                                " is null");
        }
    }
}

std::int32_t HostDispatcher::Transfer(std::uint8_t channel, const std::uint8_t* frame,
                                      std::uint8_t frameLength, std::uint8_t* reply,
                                      std::uint8_t replyLength) {
    return CallHost(
        [&] { return ops_.transfer(ops_.user, channel, frame, frameLength, reply, replyLength); });
}

std::int32_t HostDispatcher::GetLastFailure(std::uint8_t channel) {
    return CallHost([&] { return ops_.get_last_failure(ops_.user, channel); });
}

void HostDispatcher::SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) {
    // CallHost stores the call's result, which cannot be void, so a dummy 0 is returned.
    CallHost([&] {
        ops_.set_reply_status(ops_.user, channel, verdict);
        return 0;
    });
}

std::uint8_t HostDispatcher::GetLinkState(std::uint8_t channel) {
    return CallHost([&] { return ops_.get_link_state(ops_.user, channel); });
}

std::int32_t HostDispatcher::Configure(std::uint8_t channel, std::int32_t mode,
                                       std::int32_t speed) {
    return CallHost([&] { return ops_.configure(ops_.user, channel, mode, speed); });
}

void HostDispatcher::SetValidator(std::uint8_t channel, ReplyValidator validator) {
    // Stored first, since the host may call it as soon as set_validator runs. The 256 slots cover
    // every channel value, and the address handed out is valid only while this object lives.
    validators_[channel] = validator;
    CallHost([&] {
        ops_.set_validator(ops_.user, channel, vm30c_validator{&Judge, &validators_[channel]});
        return 0;
    });
}

void HostDispatcher::SetSettingsHandler(std::uint8_t channel, LineSettingsHandler handler) {
    // As with validators, a second call for the same channel overwrites the slot that the earlier
    // C callback points to.
    handlers_[channel] = handler;
    CallHost([&] {
        ops_.set_settings_handler(ops_.user, channel,
                                  vm30c_settings_handler{&Apply, &handlers_[channel]});
        return 0;
    });
}

}  // namespace vm30::capi
