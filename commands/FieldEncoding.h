// The protocol's field encodings: the address byte that names a dispenser and
// the packed decimal fields that carry every quantity (least significant
// digit pair first, two digits per byte, high digit in the high nibble).
#pragma once

#include <cstdint>

#include "../runtime/ExtendedPrecision.h"  // relative, as installed

namespace vm30 {

// Two decimal digits of the dispenser number, tens in the high nibble,
// computed from the full signed number (division truncating toward zero).
// The state request passes only the low eight bits of its number.
[[nodiscard]] std::uint8_t EncodeAddressByte(std::int32_t dispenser) noexcept;

// Rounds to the nearest integer, halves to the even neighbour. Raises
// EConvertError for NaN, infinity, magnitudes of 2^63 and above, and
// 2^63 - 0.5, whose even neighbour is 2^63.
[[nodiscard]] std::int64_t RoundHalfEven(Extended value);

// Writes `width` bytes: the rounded value as `digits` significant digits
// followed by `trailingZeros` zero digits (2 * width == digits +
// trailingZeros). Raises EConvertError, leaving `out` untouched, when the
// rounded value is negative or has more than `digits` digits.
void EncodePackedDecimal(Extended value, int width, int digits, int trailingZeros,
                         std::uint8_t* out);

// Reads `count` bytes from data[first] on, data[first] least significant.
// Nibbles are not validated: 0xA..0xF count as 10..15.
[[nodiscard]] double DecodePackedDecimal(const std::uint8_t* data, int first, int count) noexcept;

}  // namespace vm30
