// Packed decimal fields as a dispenser reads and writes them: least
// significant digit pair in byte 0, two digits a byte, high digit in the
// high nibble. The station's own reading, kept apart from the driver's
// encoders so that the simulator can catch their faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vm30::protocol {

// Values wrap at the field's width, as a dispenser's counters do.
constexpr void EncodeBcd(std::uint64_t value, std::span<std::uint8_t> out) noexcept {
    for (auto& byte : out) {
        const auto pair = static_cast<unsigned>(value % 100U);
        value /= 100U;
        byte = static_cast<std::uint8_t>(((pair / 10U) << 4U) | (pair % 10U));
    }
}

// Strict decoding: a nibble above 9 is no digit, and a dispenser refuses it.
constexpr std::optional<std::uint64_t> DecodeBcd(std::span<const std::uint8_t> in) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = in.size(); i-- > 0;) {
        const std::uint64_t high = in[i] >> 4U;
        const std::uint64_t low = in[i] & 0x0FU;
        if (high > 9 || low > 9) {
            return std::nullopt;
        }
        value = value * 100U + high * 10U + low;
    }
    return value;
}

// Lenient decoding as the driver reads replies: nibbles 0xA..0xF count as 10..15.
constexpr std::uint64_t DecodeBcdLenient(std::span<const std::uint8_t> in) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = in.size(); i-- > 0;) {
        const std::uint64_t high = in[i] >> 4U;
        value = value * 100U + high * 10U + (in[i] & 0x0FU);
    }
    return value;
}

}  // namespace vm30::protocol
