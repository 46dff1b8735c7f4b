// The objects behind vm30c's opaque handles, and the relay through which
// every driver reaches its dispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "capi/Errors.h"
#include "capi/vm30c.h"
#include "dispatcher/ForwardingDispatcher.h"
#include "dispatcher/SerialDispatcher.h"
#include "driver/ModuleLoader.h"
#include "driver/VM30.h"

namespace vm30::capi {

// Forwards every operation to the dispatcher behind it and notes each
// failure code the driver is told of, so that a failed operation can report
// it beside the driver's message.
class PortRelay final : public station::ForwardingDispatcher {
public:
    using station::ForwardingDispatcher::ForwardingDispatcher;

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        const std::int32_t result =
            target_.Transfer(channel, frame, frameLength, reply, replyLength);
        NoteFailure(result);
        return result;
    }
    std::int32_t GetLastFailure(std::uint8_t channel) override {
        const std::int32_t result = target_.GetLastFailure(channel);
        NoteFailure(result);
        return result;
    }
};

// Objects that others refer to count their users, so that one still in use
// is not destroyed under them.
struct Shared {
    std::atomic<std::int32_t> users{0};
};

inline void RequireUnused(const Shared& object, const char* what) {
    const std::int32_t users = object.users.load();
    if (users != 0) {
        throw ArgumentError(std::string(what) + " is still used by " + std::to_string(users) +
                            " driver(s)");
    }
}

}  // namespace vm30::capi

struct vm30c_module : vm30::capi::Shared {
    explicit vm30c_module(const std::string& path) : loaded(path) {}
    vm30::DriverModule loaded;
};

struct vm30c_dispatcher : vm30::capi::Shared {
    explicit vm30c_dispatcher(std::unique_ptr<vm30::PortDispatcher> port,
                              vm30::station::SerialDispatcher* serialPort = nullptr)
        : target(std::move(port)), relay(*target), serial(serialPort) {}
    std::unique_ptr<vm30::PortDispatcher> target;
    vm30::capi::PortRelay relay;
    // The kit's serial dispatcher behind target, for cancelling; null for
    // the host's own. Known without a cast, so that a signal handler may ask.
    vm30::station::SerialDispatcher* serial;
};

struct vm30c_driver {
    std::uint64_t key = 0;  // unique for the process's lifetime: the error table's key
    vm30c_module* module = nullptr;
    vm30c_dispatcher* dispatcher = nullptr;
    vm30::TVM30* object = nullptr;
    char infoUtf8[3 * 64] = {};
};
