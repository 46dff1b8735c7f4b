// A status byte in words: its pump state with both codes, then its flags.
#include "protocol/PumpStates.h"

#include <cstdio>

namespace vm30::protocol {

namespace {

std::string Hex2(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// Bit 7 has no meaning of its own but is passed through, so it is shown.
std::string FlagsText(std::uint8_t status) {
    std::string flags;
    for (const auto& flag : kStatusFlags) {
        if ((status & flag.bit) != 0) {
            flags += (flags.empty() ? "" : ", ") + std::string(flag.name);
        }
    }
    if ((status & 0x80U) != 0) {
        flags += (flags.empty() ? "" : ", ") + std::string("bit 7");
    }
    // Empty without flags, so the caller can append the result unconditionally.
    return flags.empty() ? "" : "; flags: " + flags;
}

}  // namespace

std::string StatusText(std::uint8_t status, StatusSide side) {
    std::string text;
    // A wire byte is looked up by its wire code and shown with the host status derived from it;
    // otherwise the byte is looked up as a host code.
    if (side == StatusSide::Wire) {
        const auto& state = FromWireCode(status);
        text = "status " + Hex2(status) + " on the wire: " + std::string(state.name) +
               " (wire code " + std::to_string(state.wireCode) + "; the driver reports " +
               Hex2(HostStatusOf(status)) + ", pump state " + std::to_string(state.hostCode) + ")";
    } else {
        const auto& state = FromHostCode(status);
        text = std::string(state.name) + " (pump state " + std::to_string(state.hostCode) + ": " +
               std::string(state.description) + "), status byte " + Hex2(status);
    }
    // Flags come from the byte as given, on the wire side too, not from the HostStatusOf result.
    return text + FlagsText(status);
}

}  // namespace vm30::protocol
