// The simulator's console: dispenser lists, and commands that act on the
// dispensers and set faults (what a person types at vm30-sim).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulator/Console.h"
#include "support/Frames.h"

namespace vm30::sim {
namespace {

using ::testing::HasSubstr;

TEST(DispenserListTest, RangesAndSingles) {
    EXPECT_EQ(ParseDispenserList("1-4,7"), (std::vector<int>{1, 2, 3, 4, 7}));
    EXPECT_EQ(ParseDispenserList("32"), (std::vector<int>{32}));
    EXPECT_EQ(ParseDispenserList("1-32").size(), 32U);
    for (const char* bad : {"", "0", "33", "4-2", "1-", "a", "1,,2", "1-40", "-3"}) {
        EXPECT_TRUE(ParseDispenserList(bad).empty()) << bad;
    }
}

class ConsoleTest : public ::testing::Test {
protected:
    static LineConfig Config() {
        LineConfig config;
        config.dispensers = {2, 5};
        config.autoLiftNozzle = 0;
        return config;
    }

    std::string Run(const char* command) { return RunConsoleCommand(command, line_, nullptr); }

    ManualClock clock_;
    DispenserLine line_{Config(), clock_};
};

TEST_F(ConsoleTest, NozzleAndServiceCommandsChangeTheState) {
    struct Step {
        const char* command;
        PumpState state;
        int nozzleOut;
    };
    for (const Step step :
         {Step{"lift 5 3", PumpState::Calling, 3}, Step{"hang 5", PumpState::Idle, 0},
          Step{"close 5", PumpState::Closed, 0}, Step{"open 5", PumpState::Idle, 0},
          Step{"error 5", PumpState::Error, 0}}) {
        EXPECT_THAT(Run(step.command), HasSubstr("dispenser 5: ")) << step.command;
        EXPECT_EQ(line_.View(5)->state, step.state) << step.command;
        EXPECT_EQ(line_.View(5)->nozzleOut, step.nozzleOut) << step.command;
    }
    EXPECT_EQ(line_.View(2)->state, PumpState::Idle);
}

TEST_F(ConsoleTest, FaultCommandSetsTheFault) {
    EXPECT_THAT(Run("fault 2 short-reply 1 3"), HasSubstr("fault short-reply set"));
    const auto state2 = test::RequestFrame({0x02, 0x0F, 0x00});
    EXPECT_EQ(line_.Handle(state2)->bytes.size(), 5U);  // 8 less 3
    EXPECT_EQ(line_.Handle(state2)->bytes.size(), 8U);  // used up
    Run("fault line slow-reply -1 250");
    EXPECT_EQ(line_.Handle(state2)->delay, Clock::Duration(std::chrono::milliseconds(250)));
    Run("clear");
    EXPECT_EQ(line_.Handle(state2)->delay, Clock::Duration{});
}

TEST_F(ConsoleTest, MistakesAreAnsweredNotActedOn) {
    struct Case {
        const char* command;
        const char* answer;
    };
    for (const Case c :
         {Case{"lift 3 1", "no such dispenser"}, Case{"lift 5 9", "nozzle 1..6"},
          Case{"lift x 1", "no such dispenser"}, Case{"fault 5 melt", "unknown fault kind 'melt'"},
          Case{"fault 5", "needs a dispenser"},
          Case{"fault 5 silent many", "count must be a number"}, Case{"drop", "no pseudo-terminal"},
          Case{"dance", "unknown command"}}) {
        EXPECT_THAT(Run(c.command), HasSubstr(c.answer)) << c.command;
    }
    EXPECT_EQ(line_.View(5)->state, PumpState::Idle);
    const auto state5 = test::RequestFrame({0x05, 0x0F, 0x00});
    EXPECT_TRUE(line_.Handle(state5).has_value());
}

TEST_F(ConsoleTest, ShowDescribesTheDelivery) {
    const auto price = test::RequestFrame({0x02, 0x1B, 0x02, 0x67, 0x45});  // 45.67 on nozzle 1
    const auto start = test::RequestFrame({0x02, 0x02, 0x00});
    ASSERT_TRUE(line_.Handle(price).has_value());
    Run("lift 2 1");
    ASSERT_TRUE(line_.Handle(start).has_value());
    clock_.Advance(std::chrono::seconds(3));
    const std::string shown = Run("show 2");
    EXPECT_THAT(shown, HasSubstr("dispenser 2: fuelling (host code 3, wire code 4"));
    EXPECT_THAT(shown, HasSubstr("delivery 2.000 l 91.34 on nozzle 1 at 45.67"));
    const std::string all = Run("show");
    EXPECT_THAT(all, HasSubstr("dispenser 2: "));
    EXPECT_THAT(all, HasSubstr("dispenser 5: idle"));
}

}  // namespace
}  // namespace vm30::sim
