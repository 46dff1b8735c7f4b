// The table behind vm30c's opaque handles: a handle names a slot, the kind of
// object in it and the slot's generation, so that a destroyed, foreign or
// mistyped handle is refused without reading the memory it may once have named.
#pragma once

#include <cstdint>
#include <string>

#include "capi/Errors.h"

namespace vm30::capi {

enum class HandleKind : std::uint8_t { Module = 0, Dispatcher = 1, Driver = 2, SimulatorLine = 3 };

// A new handle for `object`; ArgumentError when the table is full.
std::uintptr_t AddHandle(HandleKind kind, void* object);

// The object of a live handle of this kind, else null. Lock-free and
// async-signal-safe: it reads only atomics of a table that is never freed.
void* FindHandle(HandleKind kind, std::uintptr_t handle) noexcept;

// Ends the handle: from now on FindHandle refuses it. The slot is reused
// only with another generation.
void RemoveHandle(HandleKind kind, std::uintptr_t handle) noexcept;

template <class Handle>
std::uintptr_t ValueOf(const Handle* handle) noexcept {
    return reinterpret_cast<std::uintptr_t>(handle);
}

template <class Handle>
Handle* HandleOf(std::uintptr_t value) noexcept {
    // A handle is a number that C shows as a pointer.
    return reinterpret_cast<Handle*>(value);  // NOLINT(performance-no-int-to-ptr)
}

// The object behind `handle`: ArgumentError "<what> is null" or "<what> is
// not a live handle" otherwise.
template <class Object, class Handle>
Object& Live(HandleKind kind, const Handle* handle, const char* what) {
    Require(handle, what);
    void* object = FindHandle(kind, ValueOf(handle));
    if (object == nullptr) {
        throw ArgumentError(std::string(what) + " is not a live handle");
    }
    return *static_cast<Object*>(object);
}

}  // namespace vm30::capi
