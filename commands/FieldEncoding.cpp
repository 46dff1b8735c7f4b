// The address byte, half-even rounding and the packed decimal fields.
#include "commands/FieldEncoding.h"

#include <cmath>
#include <limits>
#include <string>

#include "driver/Messages.h"
#include "runtime/Exception.h"

namespace vm30 {

std::uint8_t EncodeAddressByte(std::int32_t dispenser) noexcept {
    const std::int32_t tens = dispenser / 10;
    const std::int32_t units = dispenser % 10;
    // Unsigned arithmetic: the low eight bits are all that is kept.
    return static_cast<std::uint8_t>(16U * static_cast<std::uint32_t>(tens) +
                                     static_cast<std::uint32_t>(units));
}

std::int64_t RoundHalfEven(Extended value) {
    constexpr Extended kLimit = 9223372036854775808.0L;  // 2^63
    if (!(std::fabs(value) < kLimit)) {                  // NaN fails too
        throw EConvertError(text::kNotRoundable);
    }
    const Extended floor = std::floor(value);
    const Extended fraction = value - floor;  // exact for |value| < 2^63
    auto result = static_cast<std::int64_t>(floor);
    if (fraction > 0.5L || (fraction == 0.5L && (result % 2 != 0))) {
        // 2^63 - 0.5 lies below the limit but rounds to 2^63 itself.
        if (result == std::numeric_limits<std::int64_t>::max()) {
            throw EConvertError(text::kNotRoundable);
        }
        ++result;
    }
    return result;
}

void EncodePackedDecimal(Extended value, int width, int digits, int trailingZeros,
                         std::uint8_t* out) {
    const std::int64_t rounded = RoundHalfEven(value);
    std::int64_t limit = 1;
    for (int i = 0; i < digits; ++i) {
        limit *= 10;
    }
    if (rounded < 0 || rounded >= limit) {
        throw EConvertError(std::string(text::kFieldOverflowPrefix) + std::to_string(rounded) +
                            " (" + std::to_string(digits) + ")");
    }
    // Trailing zero digits come in pairs in every field in use; an odd count
    // would shift the digits by a nibble.
    std::uint64_t remaining = static_cast<std::uint64_t>(rounded);
    int byte = 0;
    for (; byte < trailingZeros / 2; ++byte) {
        out[byte] = 0;
    }
    for (; byte < width; ++byte) {
        const auto pair = static_cast<unsigned>(remaining % 100U);
        remaining /= 100U;
        out[byte] = static_cast<std::uint8_t>(((pair / 10U) << 4U) | (pair % 10U));
    }
}

double DecodePackedDecimal(const std::uint8_t* data, int first, int count) noexcept {
    double value = 0.0;
    for (int m = count - 1; m >= 0; --m) {
        const unsigned b = data[first + m];
        value =
            100.0 * value + 10.0 * static_cast<double>(b >> 4U) + static_cast<double>(b & 0x0FU);
    }
    return value;
}

}  // namespace vm30
