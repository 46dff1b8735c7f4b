// How vm30c turns every error into a status code: the guard around each
// C function, the error types of vm30c itself, and the per-thread record of
// the last error behind vm30c_last_error.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "capi/vm30c.h"

namespace vm30::capi {

// A null pointer, an object still in use, a value out of range: one line
// in UTF-8.
class ArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The host's dispatcher raised an error (vm30c_dispatcher_raise). Not of the
// driver's Exception family, so the driver lets it pass to the guard.
class HostError : public std::runtime_error {
public:
    HostError(std::int32_t failure, const std::string& message)
        : std::runtime_error(message), failure_(failure) {}
    [[nodiscard]] std::int32_t Failure() const noexcept { return failure_; }

private:
    std::int32_t failure_;
};

// Throws ArgumentError("<what> is null") for a null pointer.
inline void Require(const void* pointer, const char* what) {
    if (pointer == nullptr) {
        throw ArgumentError(std::string(what) + " is null");
    }
}

// The failure code of the last failed exchange of this thread's current
// call; the dispatcher relay records it, the guard reads it.
void NoteFailure(std::int32_t failure) noexcept;

// The status for the error in flight, recorded for the thread under `key`
// (a driver's serial number, 0 for calls without a driver).
vm30c_status RecordCurrentError(std::uint64_t key) noexcept;

// Runs `body`; OK, or the status of whatever it raised, recorded.
template <class Body>
vm30c_status Guard(std::uint64_t key, Body&& body) noexcept {
    NoteFailure(0);
    try {
        body();
        return VM30C_OK;
    } catch (...) {
        return RecordCurrentError(key);
    }
}

// The thread's last error under `key`, status OK when there is none.
void LastError(std::uint64_t key, vm30c_error& out) noexcept;

}  // namespace vm30::capi
