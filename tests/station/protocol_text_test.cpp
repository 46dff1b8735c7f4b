// Quantities and frame bytes as the station shows them: exact decimals in
// the configured scales, and hex both ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/DecimalText.h"
#include "protocol/Hex.h"

namespace vm30::protocol {
namespace {

// Pins the text conversions with fixed examples: a power-of-ten scale gives a count of decimals,
// ScaledDecimal places the point in an integer by such a count, and Hex and ParseHex turn bytes
// into text and back. ParseHex reports a refusal through its error argument, whose wording is
// compared exactly.
TEST(DecimalTextTest, DecimalsOfEachScale) {
    EXPECT_EQ(DecimalsOf(1), 0);
    EXPECT_EQ(DecimalsOf(10), 1);
    EXPECT_EQ(DecimalsOf(100), 2);
    EXPECT_EQ(DecimalsOf(1000), 3);
    EXPECT_EQ(DecimalsOf(10000), 4);  // the price field of price scale 1000
}

TEST(DecimalTextTest, ScaledDecimalIsExactAndKeepsItsDecimals) {
    // keep is the fewest decimals left once trailing zeros go: 94360000 with 7 decimals is
    // 9.4360000, cut to 9.436 by keep 3, while 94365000 stops at 9.4365.
    struct Case {
        std::uint64_t value;
        int decimals;
        int keep;
        const char* text;
    };
    for (const Case c :
         {Case{50001, 2, 2, "500.01"}, Case{7, 3, 3, "0.007"}, Case{94360000, 7, 3, "9.436"},
          Case{94365000, 7, 3, "9.4365"}, Case{50000000, 7, 0, "5"}, Case{1200, 3, 1, "1.2"},
          Case{42, 0, 0, "42"}, Case{0, 2, 2, "0.00"},
          // 18 digits: beyond what a double carries exactly.
          Case{123456789012345678, 5, 5, "1234567890123.45678"}}) {
        EXPECT_EQ(ScaledDecimal(c.value, c.decimals, c.keep), c.text) << c.value;
    }
}

TEST(HexTest, BytesAsTextAndBack) {
    const std::vector<std::uint8_t> bytes = {0xAA, 0x07, 0x0F, 0x00, 0xEA};
    EXPECT_EQ(Hex(bytes), "AA 07 0F 00 EA");
    EXPECT_EQ(Hex({}), "");
    for (const char* text : {"AA 07 0F 00 EA", "AA070F00EA", "aa:07:0f:00:ea",
                             "0xAA 0x07 0x0F 0x00 0xEA", "AA,07-0F\t00\nEA"}) {
        std::string error;
        const auto parsed = ParseHex(text, error);
        // Ends the test here on a refusal, since the next line dereferences the optional.
        ASSERT_TRUE(parsed.has_value()) << text << ": " << error;
        EXPECT_EQ(*parsed, bytes) << text;
    }
}

TEST(HexTest, TextThatIsNoHexSaysWhy) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The odd-digit message quotes just the group at fault, and blanks alone are refused, not
    // parsed as zero bytes.
    for (const Case c : {Case{"AA 0", "'0' has an odd number of hex digits"},
                         Case{"AA GG", "'G' is not a hex digit"}, Case{"  ", "no bytes given"}}) {
        std::string error;
        EXPECT_FALSE(ParseHex(c.text, error).has_value()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

}  // namespace
}  // namespace vm30::protocol
