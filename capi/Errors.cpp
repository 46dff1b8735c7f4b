// The guard that turns every error into a status code, and the last error per thread.
#include "capi/Errors.h"

#include <algorithm>
#include <array>
#include <new>
#include <string_view>

#include "capi/Utf8Text.h"
#include "capi/Win1251Text.h"
#include "runtime/Exception.h"

namespace vm30::capi {

namespace {

// The errors of this thread: one slot for calls without a driver (key 0),
// the others for the most recently failing drivers.
constexpr std::size_t kSlots = 17;

struct Slot {
    std::uint64_t key = 0;
    std::uint64_t used = 0;  // when last written, for replacing the oldest
    vm30c_error error{};
};

struct ThreadErrors {
    std::array<Slot, kSlots> slots{};
    std::uint64_t clock = 0;
    std::int32_t failure = 0;
};

ThreadErrors& Errors() noexcept {
    thread_local ThreadErrors errors;
    return errors;
}

// Keys other than 0 share 16 slots. If keys 1 to 16 fail in turn and key 1 then fails again, its
// stamp is 17 and key 2's is the lowest; an error for key 17 now replaces key 2's, which from then
// on reads as no error.
Slot& SlotFor(std::uint64_t key) noexcept {
    auto& slots = Errors().slots;
    if (key == 0) {
        return slots[0];
    }
    Slot* oldest = &slots[1];
    for (std::size_t i = 1; i < kSlots; ++i) {
        if (slots[i].key == key) {
            return slots[i];
        }
        if (slots[i].used < oldest->used) {
            oldest = &slots[i];
        }
    }
    *oldest = Slot{};
    oldest->key = key;
    return *oldest;
}

void Store(std::uint64_t key, vm30c_status status, std::int32_t failure, std::string_view cp1251,
           std::string_view utf8) noexcept {
    Slot& slot = SlotFor(key);
    slot.used = ++Errors().clock;
    slot.error.status = status;
    slot.error.failure = failure;
    if (!utf8.empty()) {
        // Repaired and cut between characters; the Windows-1251 copy is
        // made from what was kept.
        const std::size_t n =
            CopyUtf8(utf8, slot.error.message_utf8, sizeof slot.error.message_utf8);
        Utf8ToWin1251({slot.error.message_utf8, n}, slot.error.message_cp1251,
                      sizeof slot.error.message_cp1251);
        return;
    }
    // Windows-1251 has a character for every byte: a cut anywhere is sound.
    const std::size_t n = std::min(cp1251.size(), sizeof slot.error.message_cp1251 - 1);
    std::copy_n(cp1251.begin(), n, slot.error.message_cp1251);
    slot.error.message_cp1251[n] = '\0';
    Win1251ToUtf8({slot.error.message_cp1251, n}, slot.error.message_utf8,
                  sizeof slot.error.message_utf8);
}

}  // namespace

void NoteFailure(std::int32_t failure) noexcept { Errors().failure = failure; }

vm30c_status RecordCurrentError(std::uint64_t key) noexcept {
    const std::int32_t failure = Errors().failure;
    try {
        // Rethrows the current exception to sort it by type, so this must run inside a catch
        // block. Derived types stand before their bases, or the base handler would take them.
        throw;
    } catch (const EConvertError& e) {
        Store(key, VM30C_E_CONVERT, 0, e.Message(), {});
        return VM30C_E_CONVERT;
    } catch (const EAbstractError& e) {
        Store(key, VM30C_E_ABSTRACT, 0, e.Message(), {});
        return VM30C_E_ABSTRACT;
    } catch (const ESerialIO& e) {
        // Only this status reports the noted code; for the others it could be left from an earlier
        // exchange in the same call.
        Store(key, VM30C_E_SERIAL_IO, failure, e.Message(), {});
        return VM30C_E_SERIAL_IO;
    } catch (const Exception& e) {
        // The driver's base class: it rejects arguments with it.
        Store(key, VM30C_E_ARGUMENT, 0, e.Message(), {});
        return VM30C_E_ARGUMENT;
    } catch (const ArgumentError& e) {
        Store(key, VM30C_E_ARGUMENT, 0, {}, e.what());
        return VM30C_E_ARGUMENT;
    } catch (const HostError& e) {
        Store(key, VM30C_E_HOST, e.Failure(), {}, e.what());
        return VM30C_E_HOST;
    } catch (const std::bad_alloc&) {
        Store(key, VM30C_E_INTERNAL, 0, {}, "out of memory");
    } catch (const std::exception& e) {
        Store(key, VM30C_E_INTERNAL, 0, {}, e.what());
    } catch (...) {
        Store(key, VM30C_E_INTERNAL, 0, {}, "an error of an unknown kind");
    }
    return VM30C_E_INTERNAL;
}

void LastError(std::uint64_t key, vm30c_error& out) noexcept {
    for (const Slot& slot : Errors().slots) {
        // Unused slots also have key 0, so that key is answered by the first slot alone.
        if (slot.key == key && (key != 0 || &slot == Errors().slots.data())) {
            out = slot.error;
            return;
        }
    }
    out = vm30c_error{};
}

}  // namespace vm30::capi
