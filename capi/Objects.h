// The objects behind vm30c's opaque handles, and the relay through which
// every driver reaches its dispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "capi/Errors.h"
#include "capi/Handles.h"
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

// The objects behind the handles (capi/Handles.h).
struct Module : Shared {
    explicit Module(const std::string& path) : loaded(path) {}
    DriverModule loaded;
};

struct Dispatcher : Shared {
    explicit Dispatcher(std::unique_ptr<PortDispatcher> port,
                        station::SerialDispatcher* serialPort = nullptr)
        : target(std::move(port)), relay(*target), serial(serialPort) {}
    std::unique_ptr<PortDispatcher> target;
    PortRelay relay;
    // The kit's serial dispatcher behind target, for cancelling; null for
    // the host's own. Known without a cast, so that a signal handler may ask.
    station::SerialDispatcher* serial;
};

struct Driver {
    Module* module = nullptr;
    Dispatcher* dispatcher = nullptr;
    TVM30* object = nullptr;
    char infoUtf8[3 * 64] = {};
};

inline Module& LiveModule(const vm30c_module* handle) {
    return Live<Module>(HandleKind::Module, handle, "module");
}
inline Dispatcher& LiveDispatcher(const vm30c_dispatcher* handle) {
    return Live<Dispatcher>(HandleKind::Dispatcher, handle, "dispatcher");
}
inline Driver& LiveDriver(const vm30c_driver* handle) {
    return Live<Driver>(HandleKind::Driver, handle, "driver");
}

// The key of a driver's errors: its handle's value, which no other driver
// of the process has had; 0 for a null driver. Read without looking the
// handle up, so that the errors of a dead handle are found as well.
inline std::uint64_t KeyOf(const vm30c_driver* handle) noexcept { return ValueOf(handle); }

}  // namespace vm30::capi
