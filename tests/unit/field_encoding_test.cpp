// The protocol's field encodings: the address byte (of a dispenser number and
// of the state request's low byte), rounding to an integer (halves to even, in
// extended precision), the packed decimal fields of 2, 3 and 7 bytes with
// their failures, and decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "commands/FieldEncoding.h"
#include "runtime/Exception.h"

namespace vm30 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The first value above the signed 64-bit range. As a power of two it is held exactly, and
// extended precision still resolves steps of 0.5 just below it.
constexpr Extended kTwo63 = 9223372036854775808.0L;  // 2^63
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

TEST(AddressByte, FullNumberForm) {
    struct Case {
        std::int32_t dispenser;
        std::uint8_t byte;
    };
    const Case cases[] = {{0, 0x00},  {1, 0x01},  {9, 0x09},  {10, 0x10}, {11, 0x11}, {19, 0x19},
                          {20, 0x20}, {25, 0x25}, {29, 0x29}, {30, 0x30}, {32, 0x32}};
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeAddressByte(c.dispenser), c.byte) << c.dispenser;
    }
}

// The state request encodes the low eight bits of its number: 0..255,
// beyond the two digits a dispenser number has.
TEST(AddressByte, LowEightBitsOfTheStateRequest) {
    struct Case {
        unsigned dispenser;  // passed as its low eight bits
        std::uint8_t byte;
    };
    // The tens go into the high nibble with no limit at 9, and what exceeds a byte is cut off: 100
    // gives 10 * 16 + 0 = 0xA0, and 255 gives 25 * 16 + 5 = 0x195, kept as 0x95. The cast below
    // reduces 256 to 0 and 296 to 40.
    const Case cases[] = {{0, 0x00},   {7, 0x07},   {40, 0x40},  {99, 0x99},
                          {100, 0xA0}, {255, 0x95}, {256, 0x00}, {256 + 40, 0x40}};
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeAddressByte(static_cast<std::uint8_t>(c.dispenser)), c.byte) << c.dispenser;
    }
}

TEST(AddressByte, TwoDecimalDigitsFrom0To32) {
    for (std::int32_t n = 0; n <= 32; ++n) {
        const auto expected = static_cast<std::uint8_t>(16 * (n / 10) + n % 10);
        EXPECT_EQ(EncodeAddressByte(n), expected) << n;
    }
}

struct RoundCase {
    Extended value;
    std::int64_t rounded;
};

TEST(RoundHalfEven, NearestIntegerHalvesToEven) {
    // A tie goes to the even neighbour: 12.5 to 12, 13.5 to 14. 0.5 + 2^-60 lies just above a tie
    // and must give 1; as a double it would become 0.5 and give 0. Near the upper end, 2^63 - 1.5
    // lies between 2^63 - 2 and 2^63 - 1 and takes the even 2^63 - 2.
    const RoundCase cases[] = {
        {0.0L, 0},
        {0.4L, 0},
        {0.5L, 0},
        {0.6L, 1},
        {1.5L, 2},
        {2.5L, 2},
        {12.5L, 12},
        {13.5L, 14},
        {-0.4L, 0},
        {-0.5L, 0},
        {-0.6L, -1},
        {-1.5L, -2},
        {-2.5L, -2},
        {-13.5L, -14},
        {999999.5L, 1000000},
        // Extended precision: neither of these survives a trip through double.
        {0.5L + 0x1p-60L, 1},
        {4503599627370497.5L, 4503599627370498},  // 2^52 + 1.5
        // The ends of the 64-bit range.
        {kTwo63 - 1.0L, kInt64Max},
        {kTwo63 - 1.5L, kInt64Max - 1},
        {-(kTwo63 - 1.0L), kInt64Min + 1},
        {-(kTwo63 - 0.5L), kInt64Min},  // the even neighbour fits
    };
    for (const auto& c : cases) {
        // The double serves the failure text alone; near 2^63 it is rounded, so the text can show
        // a neighbouring value.
        EXPECT_EQ(RoundHalfEven(c.value), c.rounded) << static_cast<double>(c.value);
    }
}

TEST(RoundHalfEven, ValuesWithoutA64BitIntegerRaiseTheConversionError) {
    // Rounding decides at the upper end: 2^63 - 0.5 goes to 2^63, which no signed 64-bit integer
    // holds. At the lower end an input of exactly -2^63 is expected to raise, while -(2^63 - 0.5)
    // in the test above rounds to that integer.
    const Extended cases[] = {
        std::numeric_limits<Extended>::quiet_NaN(),
        std::numeric_limits<Extended>::infinity(),
        -std::numeric_limits<Extended>::infinity(),
        kTwo63,
        -kTwo63,
        kTwo63 * 2,
        1e30L,
        -1e30L,
        std::numeric_limits<Extended>::max(),
        // Halfway below 2^63: the even neighbour is 2^63 itself.
        kTwo63 - 0.5L,
    };
    for (const Extended value : cases) {
        EXPECT_THROW(static_cast<void>(RoundHalfEven(value)), EConvertError)
            << static_cast<double>(value);
    }
}

struct EncodeCase {
    Extended value;
    int width;
    Bytes field;  // empty: the conversion fails

    // Shows the bytes in stored order, least significant first, unlike the test name, which
    // reverses them.
    friend void PrintTo(const EncodeCase& c, std::ostream* os) {
        constexpr const char* kHex = "0123456789ABCDEF";
        *os << static_cast<double>(c.value) << " in " << c.width << " bytes:";
        if (c.field.empty()) {
            *os << " fails";
        }
        for (const std::uint8_t byte : c.field) {
            *os << ' ' << kHex[byte >> 4U] << kHex[byte & 0x0FU];
        }
    }
};

// The case's position and what it encodes to, most significant byte first
// as a number reads ("0950" for 950), or "fails".
std::string EncodeCaseName(const ::testing::TestParamInfo<EncodeCase>& info) {
    constexpr const char* kHex = "0123456789ABCDEF";
    // The index keeps the names unique, as googletest demands; the failing cases would otherwise
    // share one name.
    std::string name = std::to_string(info.index) + "_";
    if (info.param.field.empty()) {
        return name + "fails";
    }
    // The field is stored least significant byte first, so walking it backwards gives the digits
    // in reading order: 50 09 becomes 0950.
    for (auto byte = info.param.field.rbegin(); byte != info.param.field.rend(); ++byte) {
        name += kHex[*byte >> 4U];
        name += kHex[*byte & 0x0FU];
    }
    return name;
}

// Significant and trailing zero digits of each field width in use.
int DigitsOf(int width) { return width == 7 ? 8 : 2 * width; }
// Seven bytes hold 14 digits: 8 significant ones and, in the three bytes stored first, 6 zeros.
// The other widths use every digit, 4 in two bytes and 6 in three.
int ZerosOf(int width) { return width == 7 ? 6 : 0; }

class PackedDecimal : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PackedDecimal, EncodesOrFailsLeavingTheFieldAlone) {
    const EncodeCase& c = GetParam();
    const auto width = static_cast<std::size_t>(c.width);
    // Exactly the field's bytes, so a sanitizer catches a write beyond them.
    const auto out = std::make_unique<std::uint8_t[]>(width);
    // 0xEE is not a pair of decimal digits, so a byte left unwritten cannot pass for an encoded
    // one.
    std::fill(out.get(), out.get() + width, 0xEE);
    const auto run = [&] {
        EncodePackedDecimal(c.value, c.width, DigitsOf(c.width), ZerosOf(c.width), out.get());
    };
    if (c.field.empty()) {
        try {
            run();
            ADD_FAILURE() << "no conversion error";
        } catch (const Exception& e) {
            // The catch also takes descendants; typeid on the reference yields the dynamic type
            // and so demands exactly EConvertError.
            EXPECT_EQ(typeid(e), typeid(EConvertError));
            EXPECT_FALSE(e.Message().empty());
        }
        // The value has to be judged in full before the first byte is stored; a field written
        // halfway would differ here.
        EXPECT_EQ(Bytes(out.get(), out.get() + width), Bytes(width, 0xEE));
    } else {
        run();
        EXPECT_EQ(Bytes(out.get(), out.get() + width), c.field);
    }
}

// An empty field can mark failure because the widths in use are 2, 3 and 7 bytes, so no successful
// encoding is empty.
const Bytes kFails{};
const Extended kNaN = std::numeric_limits<Extended>::quiet_NaN();
const Extended kInf = std::numeric_limits<Extended>::infinity();

// The range is judged after rounding: -0.5 becomes 0 and is encoded, -0.6 becomes -1 and fails;
// 9999.4 becomes 9999 and fits, 9999.5 becomes 10000 and needs a fifth digit. The last case rounds
// to the lowest 64-bit integer, which has no positive counterpart, and must still fail as a
// negative number.
INSTANTIATE_TEST_SUITE_P(
    TwoBytes, PackedDecimal,
    ::testing::Values(EncodeCase{950, 2, {0x50, 0x09}}, EncodeCase{7, 2, {0x07, 0x00}},
                      EncodeCase{0, 2, {0x00, 0x00}}, EncodeCase{1234, 2, {0x34, 0x12}},
                      EncodeCase{9999, 2, {0x99, 0x99}}, EncodeCase{10000, 2, kFails},
                      EncodeCase{-1, 2, kFails}, EncodeCase{-0.4L, 2, {0x00, 0x00}},
                      EncodeCase{-0.5L, 2, {0x00, 0x00}}, EncodeCase{-0.6L, 2, kFails},
                      EncodeCase{12.5L, 2, {0x12, 0x00}}, EncodeCase{13.5L, 2, {0x14, 0x00}},
                      EncodeCase{9998.5L, 2, {0x98, 0x99}}, EncodeCase{9999.4L, 2, {0x99, 0x99}},
                      EncodeCase{9999.5L, 2, kFails}, EncodeCase{kNaN, 2, kFails},
                      EncodeCase{kInf, 2, kFails}, EncodeCase{-kInf, 2, kFails},
                      EncodeCase{kTwo63, 2, kFails}, EncodeCase{kTwo63 - 0.5L, 2, kFails},
                      EncodeCase{-(kTwo63 - 0.5L), 2, kFails}),
    EncodeCaseName);

// Six digits are the limit: 999999 fits, while 999999.5 rounds to the even 1000000 and fails.
INSTANTIATE_TEST_SUITE_P(ThreeBytes, PackedDecimal,
                         ::testing::Values(EncodeCase{880000, 3, {0x00, 0x00, 0x88}},
                                           EncodeCase{12345, 3, {0x45, 0x23, 0x01}},
                                           EncodeCase{999999, 3, {0x99, 0x99, 0x99}},
                                           EncodeCase{50000, 3, {0x00, 0x00, 0x05}},
                                           EncodeCase{0, 3, {0x00, 0x00, 0x00}},
                                           EncodeCase{1000000, 3, kFails},
                                           EncodeCase{999999.5L, 3, kFails},
                                           EncodeCase{-1, 3, kFails}),
                         EncodeCaseName);

// The limit is 8 significant digits although the field has room for 14: 100000000 fails, and so
// does 99999999.5, which rounds to it. 12345678.5 is a tie that goes down to the even 12345678 and
// is encoded.
INSTANTIATE_TEST_SUITE_P(
    SevenBytes, PackedDecimal,
    ::testing::Values(EncodeCase{123456, 7, {0x00, 0x00, 0x00, 0x56, 0x34, 0x12, 0x00}},
                      EncodeCase{99999999, 7, {0x00, 0x00, 0x00, 0x99, 0x99, 0x99, 0x99}},
                      EncodeCase{1, 7, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
                      EncodeCase{0, 7, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
                      EncodeCase{12345678.5L, 7, {0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12}},
                      EncodeCase{100000000, 7, kFails}, EncodeCase{99999999.5L, 7, kFails},
                      EncodeCase{-1, 7, kFails}, EncodeCase{kNaN, 7, kFails}),
    EncodeCaseName);

TEST(DecodePackedDecimal, MostSignificantByteFirstNibblesUnchecked) {
    struct Case {
        Bytes data;
        int first;
        int count;
        double value;
    };
    // The last byte read carries the highest digits, so 56 34 12 00 is 123456. A byte counts as
    // ten times its high nibble plus its low nibble, even beyond 9: 1A is 10 + 10 = 20, and FF is
    // 150 + 15 = 165, so FF FF is 165 * 100 + 165 = 16665. A count of 0 gives 0.
    const Case cases[] = {
        {{0x56, 0x34, 0x12, 0x00}, 0, 4, 123456},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 6, 1},
        {{0x1A}, 0, 1, 20},
        {{0xA0}, 0, 1, 100},
        {{0xAA}, 0, 1, 110},
        {{0xFF}, 0, 1, 165},
        {{0xFF, 0xFF}, 0, 2, 16665},
        {{0x00, 0x01}, 0, 2, 100},
        // Starting past the front: only the bytes asked for are read.
        {{0xEE, 0xEE, 0x78, 0x56, 0x34, 0x12, 0xEE}, 2, 4, 12345678},
        {{0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99}, 0, 7, 99999999999999},
        {{0x12, 0x34}, 1, 0, 0},
    };
    for (const auto& c : cases) {
        // The reply bytes up to the last one read, and not one more.
        const auto size = static_cast<std::size_t>(c.first) + static_cast<std::size_t>(c.count);
        // Allocated to the exact size, so that a sanitizer catches a read past the last byte asked
        // for.
        const auto data = std::make_unique<std::uint8_t[]>(size);
        std::copy(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(size), data.get());
        EXPECT_EQ(DecodePackedDecimal(data.get(), c.first, c.count), c.value)
            << c.first << "/" << c.count;
    }
}

}  // namespace
}  // namespace vm30
