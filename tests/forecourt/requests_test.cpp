// The API's path numbers and pump state names: a number is the whole digit
// string within range, never cut down to one that exists.
#include "forecourt/Requests.h"

#include <gtest/gtest.h>

#include "forecourt/Pump.h"

namespace vm30::forecourt::test {
namespace {

struct PathCase {
    const char* channel;
    const char* dispenser;
    std::optional<std::pair<int, int>> pump;
};

TEST(RequestsTest, APumpPathIsTwoWholeNumbersWithinRange) {
    const PathCase cases[] = {
        {"1", "1", std::pair{1, 1}},       {"20", "32", std::pair{20, 32}},
        {"0", "1", std::pair{0, 1}},  // in range for the parser; no such pump
        {"4294967297", "1", std::nullopt}, {"1", "4294967297", std::nullopt},
        {"21", "1", std::nullopt},         {"1", "33", std::nullopt},
        {"+1", "1", std::nullopt},         {"-1", "1", std::nullopt},
        {"1 ", "1", std::nullopt},         {"0x1", "1", std::nullopt},
        {"", "1", std::nullopt},           {"99999999999999999999", "1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + "/" + c.dispenser);
        const auto parsed = ParsePumpPath(c.channel, c.dispenser);
        ASSERT_EQ(parsed.has_value(), c.pump.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->channel, c.pump->first);
            EXPECT_EQ(parsed->dispenser, c.pump->second);
        }
    }
    EXPECT_EQ(PathNumber("123456789012345678"), 123456789012345678LL);
    EXPECT_FALSE(PathNumber("1234567890123456789"));
    EXPECT_FALSE(PathNumber("11", 10));
}

TEST(RequestsTest, AClosedDispenserIsShownClosedAndNotAsAFault) {
    EXPECT_EQ(StateName(PumpState::Closed, true), "closed");
    EXPECT_EQ(StateName(PumpState::Error, true), "error");
    EXPECT_EQ(StateName(PumpState::Closed, false), "offline");
}

}  // namespace
}  // namespace vm30::forecourt::test
