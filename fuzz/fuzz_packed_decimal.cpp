// Packed decimal fields on arbitrary values and bytes: rounding, encoding
// and decoding never crash; a value that encodes decodes back to its
// rounded self; a value that does not fit fails and leaves the field alone.
//
// Input: a selector byte (field form and value source), then the value's
// bytes; whatever follows is decoded as reply bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/FieldEncoding.h"
#include "runtime/Exception.h"

namespace {

using vm30::Extended;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "packed decimal invariant broken: %s\n", what);
    std::abort();
}

struct FieldForm {
    int width;
    int digits;
    int trailingZeros;
};

// The three fields the commands use.
constexpr FieldForm kForms[] = {{2, 4, 0}, {3, 6, 0}, {7, 8, 6}};

// The scales the commands multiply by before encoding.
constexpr Extended kScales[] = {1.0L, 10.0L, 100.0L, 1000.0L, 10000.0L};

// The smallest value with more than `digits` decimal digits: 10^digits.
std::int64_t FirstValueWiderThan(int digits) {
    std::int64_t value = 1;
    for (int i = 0; i < digits; ++i) {
        value *= 10;
    }
    return value;
}

// Reads the value the selector asks for: a raw 80-bit pattern (including
// patterns no arithmetic produces), a raw double, or a double scaled the
// way the commands scale it.
Extended ReadValue(std::uint8_t selector, const std::uint8_t*& data, std::size_t& size) {
    switch ((selector >> 2U) & 0x03U) {
        case 0: {
            Extended value = 0;
            const std::size_t n = size < 10 ? size : 10;
            std::memcpy(&value, data, n);
            data += n;
            size -= n;
            return value;
        }
        case 1:
        case 2: {
            double value = 0;
            const std::size_t n = size < 8 ? size : 8;
            std::memcpy(&value, data, n);
            data += n;
            size -= n;
            if (((selector >> 2U) & 0x03U) == 2) {
                return kScales[(selector >> 4U) % 5U] * static_cast<Extended>(value) * 10.0L;
            }
            return static_cast<Extended>(value);
        }
        default: {
            // A whole number plus a quarter step: hits halves and the digit limits.
            std::int32_t whole = 0;
            const std::size_t n = size < 4 ? size : 4;
            std::memcpy(&whole, data, n);
            data += n;
            size -= n;
            return static_cast<Extended>(whole) +
                   0.25L * static_cast<Extended>((selector >> 4U) % 4U);
        }
    }
}

void CheckRounding(Extended value, bool& roundable, std::int64_t& rounded) {
    roundable = false;
    try {
        rounded = vm30::RoundHalfEven(value);
        roundable = true;
    } catch (const vm30::EConvertError&) {
    }
    // Below 2^63 in magnitude (NaN is not), except 2^63 - 0.5, whose even
    // neighbour is 2^63 itself.
    const bool inRange =
        std::fabs(value) < 9223372036854775808.0L && value != 9223372036854775807.5L;
    if (roundable != inRange) {
        Fail("rounding refused a value it can round, or rounded one it cannot");
    }
    if (!roundable) {
        return;
    }
    // |value| < 2^63 and rounded is within 1 of it, so the difference is exact.
    const Extended distance = std::fabs(value - static_cast<Extended>(rounded));
    if (distance > 0.5L) {
        Fail("rounded to an integer more than a half away");
    }
    if (distance == 0.5L && rounded % 2 != 0) {
        Fail("a half rounded to the odd neighbour");
    }
}

void CheckEncoding(const FieldForm& form, Extended value) {
    bool roundable = false;
    std::int64_t rounded = 0;
    CheckRounding(value, roundable, rounded);
    const bool fits = roundable && rounded >= 0 && rounded < FirstValueWiderThan(form.digits);

    // A block of exactly the field's width: a write past it is reported.
    auto* field = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(form.width)));
    std::memset(field, 0xEE, static_cast<std::size_t>(form.width));
    bool encoded = false;
    try {
        vm30::EncodePackedDecimal(value, form.width, form.digits, form.trailingZeros, field);
        encoded = true;
    } catch (const vm30::EConvertError&) {
    }
    if (encoded != fits) {
        Fail("encoding success disagrees with the field's digit range");
    }
    const int zeroBytes = form.trailingZeros / 2;
    if (encoded) {
        for (int i = 0; i < form.width; ++i) {
            if ((field[i] >> 4U) > 9 || (field[i] & 0x0FU) > 9) {
                Fail("a nibble above 9 in an encoded field");
            }
            if (i < zeroBytes && field[i] != 0) {
                Fail("trailing zero digits not zero");
            }
        }
        const double back = vm30::DecodePackedDecimal(field, zeroBytes, form.width - zeroBytes);
        if (back != static_cast<double>(rounded)) {
            Fail("decoding an encoded field does not give the rounded value back");
        }
    } else {
        for (int i = 0; i < form.width; ++i) {
            if (field[i] != 0xEE) {
                Fail("a failed encoding wrote into the field");
            }
        }
    }
    std::free(field);
}

// Decoding takes any bytes, nibbles above 9 included; compare with the
// same sum in integers (at most 7 bytes stay below 2^53, so exactly).
void CheckDecoding(const std::uint8_t* data, std::size_t size) {
    const std::size_t count = size < 7 ? size : 7;
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(count == 0 ? 1 : count));
    std::memcpy(bytes, data, count);
    for (std::size_t first = 0; first < count; ++first) {
        const std::size_t k = count - first;
        std::uint64_t expected = 0;
        for (std::size_t m = k; m-- > 0;) {
            const std::uint64_t b = bytes[first + m];
            expected = expected * 100U + 10U * (b >> 4U) + (b & 0x0FU);
        }
        const double value =
            vm30::DecodePackedDecimal(bytes, static_cast<int>(first), static_cast<int>(k));
        if (value != static_cast<double>(expected)) {
            Fail("decoding differs from the digit-pair sum");
        }
    }
    std::free(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t selector = data[0];
    ++data;
    --size;
    const Extended value = ReadValue(selector, data, size);
    CheckEncoding(kForms[(selector & 0x03U) % 3U], value);
    CheckDecoding(data, size);
    return 0;
}
