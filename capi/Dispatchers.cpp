// The dispatcher functions: the host's own table, and the kit's serial
// dispatcher with its line options.
#include <chrono>
#include <memory>
#include <string>

#include "capi/Errors.h"
#include "capi/HostDispatcher.h"
#include "capi/Objects.h"
#include "capi/vm30c.h"
#include "dispatcher/SerialDispatcher.h"

using vm30::capi::ArgumentError;
using vm30::capi::Guard;
using vm30::capi::HandleKind;
using vm30::capi::Require;

namespace {

// The text of the error in Timeout repeats this limit as a literal, so the two must be changed
// together.
constexpr std::uint32_t kLongestTimeoutMs = 60000;

// Accepts 1 to 60000 ms and throws for anything else, so a field left at 0 is an error and does
// not mean "no limit" or "default". The name goes into the message to show which option was wrong.
std::chrono::milliseconds Timeout(std::uint32_t ms, const char* name) {
    if (ms < 1 || ms > kLongestTimeoutMs) {
        throw ArgumentError(std::string(name) + " of " + std::to_string(ms) +
                            " ms is outside 1..60000");
    }
    return std::chrono::milliseconds(ms);
}

// The default is read from a fresh LineOptions, so its value is set in one place and this code
// follows it. An unknown code is refused instead of being treated as the default.
bool ReplyAddressOf(std::uint8_t choice) {
    switch (choice) {
        case VM30C_REPLY_ADDRESS_DEFAULT:
            return vm30::station::LineOptions{}.replyAddress;
        case VM30C_REPLY_ADDRESS_ON:
            return true;
        case VM30C_REPLY_ADDRESS_OFF:
            return false;
        default:
            throw ArgumentError("reply_address " + std::to_string(choice) +
                                " is none of VM30C_REPLY_ADDRESS_DEFAULT/ON/OFF (0..2)");
    }
}

// Follows the same plan as ReplyAddressOf. Each function has its own numbering, so a new echo mode
// needs a case here and a new range in the message.
vm30::station::EchoMode EchoOf(std::uint8_t choice) {
    switch (choice) {
        case VM30C_ECHO_DEFAULT:
            return vm30::station::LineOptions{}.echo;
        case VM30C_ECHO_AUTO:
            return vm30::station::EchoMode::Auto;
        case VM30C_ECHO_ON:
            return vm30::station::EchoMode::On;
        case VM30C_ECHO_OFF:
            return vm30::station::EchoMode::Off;
        default:
            throw ArgumentError("echo " + std::to_string(choice) +
                                " is none of VM30C_ECHO_DEFAULT/AUTO/ON/OFF (0..3)");
    }
}

// A handle for a new dispatcher object.
vm30c_dispatcher* Publish(std::unique_ptr<vm30::capi::Dispatcher> made) {
    auto* handle = vm30::capi::HandleOf<vm30c_dispatcher>(
        vm30::capi::AddHandle(HandleKind::Dispatcher, made.get()));
    static_cast<void>(made.release());  // the table holds it now
    return handle;
}

// The dispatcher of a live handle, or null; for the functions that must not
// raise (a signal handler may call them).
vm30::capi::Dispatcher* Find(const vm30c_dispatcher* dispatcher) noexcept {
    return static_cast<vm30::capi::Dispatcher*>(
        vm30::capi::FindHandle(HandleKind::Dispatcher, vm30::capi::ValueOf(dispatcher)));
}

// The dispatcher's line options from the host's.
vm30::station::LineOptions LineOptionsOf(const vm30c_serial_options& options) {
    // Any of the checks may throw, and this happens before the caller has built a dispatcher, so
    // there is nothing to undo.
    vm30::station::LineOptions line;
    line.responseTimeout = Timeout(options.response_timeout_ms, "response_timeout_ms");
    line.byteTimeout = Timeout(options.byte_timeout_ms, "byte_timeout_ms");
    line.writeTimeout = Timeout(options.write_timeout_ms, "write_timeout_ms");
    line.retries = options.retries;
    line.replyAddress = ReplyAddressOf(options.reply_address);
    line.echo = EchoOf(options.echo);
    return line;
}

}  // namespace

extern "C" {

vm30c_status VM30C_CALL vm30c_host_dispatcher(const vm30c_dispatcher_ops* ops,
                                              vm30c_dispatcher** dispatcher) {
    return Guard(0, [&] {
        Require(ops, "ops");
        Require(dispatcher, "dispatcher");
        *dispatcher = Publish(std::make_unique<vm30::capi::Dispatcher>(
            std::make_unique<vm30::capi::HostDispatcher>(*ops)));
    });
}

vm30c_status VM30C_CALL vm30c_dispatcher_raise(int32_t failure, const char* message) {
    return Guard(0, [&] {
        // A false result means there was no dispatcher operation under way to take the failure,
        // and the host is told so by an argument error.
        if (!vm30::capi::RaiseFromHost(failure, message)) {
            throw ArgumentError("vm30c_dispatcher_raise called outside a dispatcher operation");
        }
    });
}

vm30c_status VM30C_CALL vm30c_serial_default_options(vm30c_serial_options* options) {
    return Guard(0, [&] {
        Require(options, "options");
        const vm30::station::LineOptions defaults;
        *options = vm30c_serial_options{};
        // The timeouts and retries are written as real numbers, but the two choices below as their
        // DEFAULT codes, which are resolved only when a dispatcher is created.
        options->response_timeout_ms = static_cast<std::uint32_t>(defaults.responseTimeout.count());
        options->byte_timeout_ms = static_cast<std::uint32_t>(defaults.byteTimeout.count());
        options->write_timeout_ms = static_cast<std::uint32_t>(defaults.writeTimeout.count());
        options->retries = defaults.retries;
        options->reply_address = VM30C_REPLY_ADDRESS_DEFAULT;
        options->echo = VM30C_ECHO_DEFAULT;
    });
}

vm30c_status VM30C_CALL vm30c_serial_dispatcher(const char* const* device_paths, uint32_t count,
                                                const vm30c_serial_options* options,
                                                vm30c_dispatcher** dispatcher) {
    return Guard(0, [&] {
        Require(dispatcher, "dispatcher");
        if (count > vm30::station::kLastChannel) {
            throw ArgumentError("count of " + std::to_string(count) +
                                " device paths is above 20 channels");
        }
        if (count > 0) {
            Require(static_cast<const void*>(device_paths), "device_paths");
        }
        vm30c_serial_options chosen{};
        vm30c_serial_default_options(&chosen);
        if (options != nullptr) {
            chosen = *options;
        }
        auto serial = std::make_unique<vm30::station::SerialDispatcher>(LineOptionsOf(chosen));
        for (std::uint32_t i = 0; i < count; ++i) {
            if (device_paths[i] != nullptr && device_paths[i][0] != '\0') {
                serial->AssignLine(static_cast<std::uint8_t>(i + 1), device_paths[i]);
            }
        }
        auto* const port = serial.get();
        *dispatcher = Publish(std::make_unique<vm30::capi::Dispatcher>(std::move(serial), port));
    });
}

// No Guard here: these may run in a signal handler, where neither an
// exception nor the thread's error record may be touched.
vm30c_status VM30C_CALL vm30c_dispatcher_cancel(vm30c_dispatcher* dispatcher) {
    auto* const found = Find(dispatcher);
    if (found == nullptr || found->serial == nullptr) {
        return VM30C_E_ARGUMENT;
    }
    found->serial->Cancel();
    return VM30C_OK;
}

vm30c_status VM30C_CALL vm30c_dispatcher_resume(vm30c_dispatcher* dispatcher) {
    auto* const found = Find(dispatcher);
    if (found == nullptr || found->serial == nullptr) {
        return VM30C_E_ARGUMENT;
    }
    found->serial->Resume();
    return VM30C_OK;
}

vm30c_status VM30C_CALL vm30c_dispatcher_is_cancelled(const vm30c_dispatcher* dispatcher,
                                                      uint8_t* cancelled) {
    const auto* const found = Find(dispatcher);
    if (found == nullptr || found->serial == nullptr || cancelled == nullptr) {
        return VM30C_E_ARGUMENT;
    }
    *cancelled = found->serial->IsCancelled() ? 1 : 0;
    return VM30C_OK;
}

vm30c_status VM30C_CALL vm30c_destroy_dispatcher(vm30c_dispatcher* dispatcher) {
    return Guard(0, [&] {
        auto& made = vm30::capi::LiveDispatcher(dispatcher);
        vm30::capi::RequireUnused(made, "the dispatcher");
        vm30::capi::RemoveHandle(HandleKind::Dispatcher, vm30::capi::ValueOf(dispatcher));
        delete &made;
    });
}

}  // extern "C"
