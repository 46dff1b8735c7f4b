// The pump-state model of the status byte: one table shared by the
// simulator, the command-line tool and the documentation (docs/pump-states.md
// is kept in step with it), and the one text that explains a status byte.
//
// The low three bits of the status byte carry the fuelling-point state. The
// dispenser sends "fuelling" and "suspended" in each other's place, and the
// driver swaps them back, so every state has two codes: the one on the wire
// and the one a host reads from the driver (DispenserState::PumpState and
// the low bits of StatusByte). The host code is the one to program against.
//
// The upper five bits are flags; the driver passes them through unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../link/FrameLayout.h"  // relative, as installed

namespace vm30::protocol {

enum class PumpState : std::uint8_t {
    Idle = 0,        // nozzle on its hook, nothing authorised
    Calling = 1,     // nozzle lifted, waiting for the host to authorise
    Authorised = 2,  // start received, waiting for the nozzle or the flow
    Fuelling = 3,    // product flowing
    Suspended = 4,   // stopped by the host during a delivery; start resumes
    Finished = 5,    // delivery ended (preset reached, or closed); figures readable
    Closed = 6,      // taken out of service at the dispenser
    Error = 7,       // fault at the dispenser; needs attention there
};

struct PumpStateInfo {
    PumpState state;
    std::uint8_t hostCode;  // as the driver reports it
    std::uint8_t wireCode;  // as the dispenser sends it
    std::string_view name;
    std::string_view description;
};

inline constexpr std::array<PumpStateInfo, 8> kPumpStates{{
    {PumpState::Idle, 0, 0, "idle", "nozzle on its hook, nothing authorised"},
    {PumpState::Calling, 1, 1, "calling", "nozzle lifted, waiting for authorisation"},
    {PumpState::Authorised, 2, 2, "authorised", "start received, waiting for nozzle or flow"},
    {PumpState::Fuelling, 3, 4, "fuelling", "product flowing, figures growing"},
    {PumpState::Suspended, 4, 3, "suspended", "stopped by the host mid-delivery; start resumes"},
    {PumpState::Finished, 5, 5, "finished", "delivery ended; figures stay readable"},
    {PumpState::Closed, 6, 6, "closed", "out of service at the dispenser"},
    {PumpState::Error, 7, 7, "error", "fault at the dispenser"},
}};

// Flags in the upper five bits of the status byte (same on wire and host).
inline constexpr std::uint8_t kStateMask = 0x07;
inline constexpr std::uint8_t kFlagNozzleOut = 0x08;      // a nozzle is off its hook
inline constexpr std::uint8_t kFlagPreset = 0x10;         // a preset is in force
inline constexpr std::uint8_t kFlagPriceLevel1 = 0x20;    // price level 1 (the second) selected
inline constexpr std::uint8_t kFlagHostPriceMode = 0x40;  // prices set by the host

struct StatusFlagInfo {
    std::uint8_t bit;
    std::string_view name;
    std::string_view description;
};

inline constexpr std::array<StatusFlagInfo, 4> kStatusFlags{{
    {kFlagNozzleOut, "nozzle-out", "a nozzle is off its hook"},
    {kFlagPreset, "preset", "a volume or money preset is in force"},
    {kFlagPriceLevel1, "price-level-1", "price level 1 (of 0 and 1) is selected"},
    {kFlagHostPriceMode, "host-price-mode", "the host's price-mode command was received"},
}};

constexpr const PumpStateInfo& InfoOf(PumpState state) noexcept {
    return kPumpStates[static_cast<std::size_t>(state)];
}

// The state a host reads from the low bits of StatusByte or PumpState.
constexpr const PumpStateInfo& FromHostCode(std::uint8_t code) noexcept {
    return kPumpStates[code & kStateMask];
}

// A status byte as the driver reports it, from the byte a dispenser sends:
// the state codes swapped, the flags passed through.
constexpr std::uint8_t HostStatusOf(std::uint8_t wire) noexcept {
    return static_cast<std::uint8_t>(
        (wire & ~kStateMask) |
        frame::SwapPumpStates3And4(static_cast<std::uint8_t>(wire & kStateMask)));
}

// The state a dispenser sends in the low bits of its status byte.
constexpr const PumpStateInfo& FromWireCode(std::uint8_t code) noexcept {
    return kPumpStates[frame::SwapPumpStates3And4(static_cast<std::uint8_t>(code & kStateMask))];
}

constexpr std::optional<PumpState> StateByName(std::string_view name) noexcept {
    for (const auto& info : kPumpStates) {
        if (info.name == name) {
            return info.state;
        }
    }
    return std::nullopt;
}

// Which side a status byte comes from.
enum class StatusSide : std::uint8_t {
    Wire,  // as a dispenser sends it
    Host,  // as the driver reports it (StatusByte)
};

// A status byte in words: the pump state with its codes, then the flags set.
std::string StatusText(std::uint8_t status, StatusSide side);

// The table is indexed by host code; each wire code is the swapped host code.
static_assert([] {
    for (std::size_t i = 0; i < kPumpStates.size(); ++i) {
        const auto& info = kPumpStates[i];
        if (info.hostCode != i || static_cast<std::size_t>(info.state) != i ||
            info.wireCode != frame::SwapPumpStates3And4(info.hostCode)) {
            return false;
        }
    }
    return true;
}());

}  // namespace vm30::protocol
