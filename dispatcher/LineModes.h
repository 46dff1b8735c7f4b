// The line settings the dispatcher accepts in Configure: the mode table
// (mode code -> character format) and the speeds it drives. Change the line
// a mode selects here; every platform's dispatcher reads these tables.
#pragma once

#include <cstdint>

#include "dispatcher/SerialLine.h"

namespace vm30::station {

struct LineMode {
    std::int32_t code;
    CharacterFormat format;
};

// Mode 11 is the only one the driver asks for. Its replies carry their own
// checksum and nothing in the frames reserves a parity bit, so it is taken
// as 8 data bits, no parity, 1 stop bit: 10 bit times per character.
inline constexpr LineMode kLineModes[] = {
    {11, CharacterFormat{8, Parity::None, 1}},
};

inline constexpr std::int32_t kLineSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// The format of a mode code, or nullptr for a code the table does not hold.
[[nodiscard]] constexpr const CharacterFormat* FindLineMode(std::int32_t code) noexcept {
    for (const LineMode& mode : kLineModes) {
        if (mode.code == code) {
            return &mode.format;
        }
    }
    return nullptr;
}

[[nodiscard]] constexpr bool IsLineSpeed(std::int32_t speed) noexcept {
    for (const std::int32_t known : kLineSpeeds) {
        if (known == speed) {
            return true;
        }
    }
    return false;
}

}  // namespace vm30::station
