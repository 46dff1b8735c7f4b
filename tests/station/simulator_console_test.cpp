// The simulator's console: dispenser lists, and commands that act on the
// dispensers and set faults (what a person types at vm30-sim).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "protocol/Commands.h"
#include "simulator/Console.h"
#include "support/Frames.h"

namespace vm30::sim {
namespace {

using ::testing::HasSubstr;

// A valid list comes back expanded and in ascending order, both ends of a range included. The
// numbers must lie in 1..32.
TEST(DispenserListTest, RangesAndSingles) {
    EXPECT_EQ(ParseDispenserList("1-4,7"), (std::vector<int>{1, 2, 3, 4, 7}));
    EXPECT_EQ(ParseDispenserList("32"), (std::vector<int>{32}));
    EXPECT_EQ(ParseDispenserList("1-32").size(), 32U);
    // One bad part spoils the whole list: "1,,2" gives nothing rather than 1 and 2, "1-40" is not
    // cut to 32, and "4-2" is not turned round. An empty result is what tells a mistake from a
    // list.
    for (const char* bad : {"", "0", "33", "4-2", "1-", "a", "1,,2", "1-40", "-3"}) {
        EXPECT_TRUE(ParseDispenserList(bad).empty()) << bad;
    }
}

TEST(DispenserListTest, NumbersNamedAgainAreOnTheLineOnce) {
    // The result follows the numbers, not the order of typing, which would give 3, 1, 2, 4.
    EXPECT_EQ(ParseDispenserList("3,1-4,3"), (std::vector<int>{1, 2, 3, 4}));
    // 10,001 ranges name 320,032 numbers, yet the result stays at 32 entries.
    std::string many = "1-32";
    for (int i = 0; i < 10000; ++i) {
        many += ",1-32";
    }
    EXPECT_EQ(ParseDispenserList(many).size(), 32U);
}

// Console input cut into lines: a line may arrive in pieces, several in
// one piece, and one too long is refused without being kept.
TEST(ConsoleInputTest, LinesComeWholeWhateverThePieces) {
    ConsoleInput input;
    // Without a newline nothing is handed out; the piece waits and is joined to the start of the
    // next one, giving "show 1" below.
    EXPECT_TRUE(input.Feed("sho").empty());
    const auto lines = input.Feed("w 1\nlift 1 2\nhan");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].text, "show 1");
    EXPECT_EQ(lines[1].text, "lift 1 2");
    EXPECT_EQ(input.Pending(), 3U);
    const auto last = input.Feed("g 1\n");
    ASSERT_EQ(last.size(), 1U);
    EXPECT_EQ(last[0].text, "hang 1");
    EXPECT_FALSE(last[0].tooLong);
}

TEST(ConsoleInputTest, LongestLineIsTakenOneMoreIsRefused) {
    ConsoleInput input;
    const std::string longest(kMaxConsoleLine, 'x');
    // The newline does not count towards the limit, so kMaxConsoleLine characters pass and the y
    // makes one too many. The refused line keeps its place in the result, which leaves the lines
    // in the order they were typed.
    auto lines = input.Feed(longest + "\n" + longest + "y\nshow\n");
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].text, longest);
    EXPECT_TRUE(lines[1].tooLong);
    EXPECT_EQ(lines[2].text, "show");
}

TEST(ConsoleInputTest, HugeLineIsRefusedOnceAndNotKept) {
    ConsoleInput input;
    const std::string chunk(512, 'a');
    int refusals = 0;
    std::size_t mostPending = 0;
    for (int i = 0; i < 80'000; ++i) {  // 40 MB without a newline
        for (const auto& line : input.Feed(chunk)) {
            // The refusal comes as soon as the line passes the limit, without waiting for its end:
            // no newline has been fed when the count is checked. Later pieces belong to the same
            // line and must not be refused again.
            refusals += line.tooLong ? 1 : 0;
        }
        // The peak is taken after every piece, since a buffer that grew and was emptied later
        // would not show in a single look at the end.
        mostPending = std::max(mostPending, input.Pending());
    }
    EXPECT_EQ(refusals, 1);
    EXPECT_LE(mostPending, kMaxConsoleLine);
    const auto after = input.Feed("aaa\nshow 2\n");  // the end of the long line, then one more
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0].text, "show 2");
    EXPECT_THAT(LineTooLong(), HasSubstr(std::to_string(kMaxConsoleLine)));
}

class ConsoleTest : public ::testing::Test {
protected:
    static LineConfig Config() {
        LineConfig config;
        config.dispensers = {2, 5};
        // With 0 no nozzle is lifted on its own, so the nozzle changes seen here come from the
        // commands typed.
        config.autoLiftNozzle = 0;
        return config;
    }

    // The null third argument stands for a console without a pseudo-terminal; "drop" and "adapter
    // echo on" are then answered with a message.
    std::string Run(const char* command) { return RunConsoleCommand(command, line_, nullptr); }

    // Must stay above line_, which is built from it: members are initialised in the order of
    // declaration.
    ManualClock clock_;
    DispenserLine line_{Config(), clock_};
};

TEST_F(ConsoleTest, NozzleAndServiceCommandsChangeTheState) {
    struct Step {
        const char* command;
        PumpState state;
        int nozzleOut;
    };
    // The steps run on one dispenser and build on each other: "hang 5" finds the nozzle that "lift
    // 5 3" took out, and "open 5" finds the state "close 5" left.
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
    // The numbers after the kind are the count of replies and the kind's own argument: one reply,
    // 3 bytes short.
    EXPECT_THAT(Run("fault 2 short-reply 1 3"), HasSubstr("fault short-reply set"));
    const auto state2 = test::RequestFrame({0x02, 0x0F, 0x00});
    EXPECT_EQ(line_.Handle(state2)->bytes.size(), 5U);  // 8 less 3
    EXPECT_EQ(line_.Handle(state2)->bytes.size(), 8U);  // used up
    // A count of -1 keeps the fault until "clear", and "line" puts it on the whole line, so
    // dispenser 2 gets it without being named.
    Run("fault line slow-reply -1 250");
    EXPECT_EQ(line_.Handle(state2)->delay, Clock::Duration(std::chrono::milliseconds(250)));
    Run("clear");
    EXPECT_EQ(line_.Handle(state2)->delay, Clock::Duration{});
}

// Every count and size a fault takes is bounded; the answer names the bounds.
TEST_F(ConsoleTest, FaultCountsAndSizesOutOfBoundsAreRefused) {
    struct Case {
        const char* command;
        const char* answer;
    };
    // The count 99999999999 does not fit in 32 bits; it must be answered with the bounds like
    // 1000001, not wrap to a value that passes.
    for (const Case c : {
             Case{"fault 2 noise -1 2000000000", "noise argument must be 1..64 bytes"},
             Case{"fault 2 noise -1 0", "noise argument must be 1..64 bytes"},
             Case{"fault 2 noise-aa 1 65", "noise-aa argument must be 1..64 bytes"},
             Case{"fault 2 foreign-address 1 -1", "foreign-address argument must be 0..32"},
             Case{"fault 2 short-reply 1 21", "short-reply argument must be 1..20 bytes"},
             Case{"fault 2 slow-reply 1 60001", "slow-reply argument must be 0..60000 ms"},
             Case{"fault 2 slow-bytes 1 -1", "slow-bytes argument must be 0..60000 ms"},
             Case{"fault 2 silent 1 5", "silent takes no argument"},
             Case{"fault 2 silent 0", "count must be -1 (until cleared) or 1..1000000"},
             Case{"fault 2 silent -2", "count must be -1"},
             Case{"fault 2 silent 1000001", "count must be -1"},
             Case{"fault line silent 99999999999", "count must be -1"},
         }) {
        EXPECT_THAT(Run(c.command), HasSubstr(c.answer)) << c.command;
    }
    const auto state2 = test::RequestFrame({0x02, 0x0F, 0x00});
    EXPECT_EQ(line_.Handle(state2)->bytes.size(), 8U);  // none of them was set
}

TEST_F(ConsoleTest, FaultSizesAtTheirBoundsAreTaken) {
    const auto state2 = test::RequestFrame({0x02, 0x0F, 0x00});
    EXPECT_THAT(Run("fault 2 noise 1 64"), HasSubstr("fault noise set"));
    EXPECT_EQ(line_.Handle(state2)->bytes.size(), 8U + 64U);
    EXPECT_THAT(Run("fault 2 noise-aa 1 64"), HasSubstr("fault noise-aa set"));
    EXPECT_EQ(line_.Handle(state2)->bytes.size(), 8U + 64U);
    EXPECT_THAT(Run("fault 2 short-reply 1000000 20"), HasSubstr("fault short-reply set"));
    const auto withheld = line_.Handle(state2);  // 20 of 8 bytes: nothing goes out
    // Taking more bytes than there are empties the reply rather than failing. The optional still
    // holds a value, unlike the answer of a silent dispenser, which has none.
    ASSERT_TRUE(withheld.has_value());
    EXPECT_TRUE(withheld->bytes.empty());
}

TEST_F(ConsoleTest, PriceLevelIsNumberedAsTheDriverNumbersIt) {
    EXPECT_THAT(Run("show 2"), HasSubstr("price level 0"));
    ASSERT_TRUE(line_.Handle(test::RequestFrame({0x02, 0x25, 0x00})).has_value());  // level 1
    EXPECT_THAT(Run("show 2"), HasSubstr("price level 1"));
    ASSERT_TRUE(line_.Handle(test::RequestFrame({0x02, 0x24, 0x00})).has_value());  // level 0
    EXPECT_THAT(Run("show 2"), HasSubstr("price level 0"));
}

// The faults of a real line: noise with start bytes, a reply from another
// address; each reply still checks out as a frame.
TEST_F(ConsoleTest, RealLineFaultsShapeTheReply) {
    const auto state5 = test::RequestFrame({0x05, 0x0F, 0x00});
    const auto plain = line_.Handle(state5)->bytes;
    struct Case {
        const char* command;
        test::Bytes prefix;
        std::uint8_t address;
    };
    // Without an argument noise-aa puts two bytes in front; with 5 the pattern AA 00 repeats and
    // is cut after the fifth. An address goes out as packed decimal, so 12 becomes 0x12 and not
    // 0x0C.
    const Case cases[] = {
        {"fault 5 noise-aa 1", {0xAA, 0x00}, 0x05},
        {"fault 5 noise-aa 1 5", {0xAA, 0x00, 0xAA, 0x00, 0xAA}, 0x05},
        {"fault 5 foreign-address 1 2", {}, 0x02},
        {"fault line foreign-address 1 0", {}, 0x00},
        {"fault 5 foreign-address 1 12", {}, 0x12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_THAT(Run(c.command), HasSubstr("set"));
        const auto bytes = line_.Handle(state5)->bytes;
        ASSERT_EQ(bytes.size(), plain.size() + c.prefix.size());
        EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), bytes.begin()));
        const std::span<const std::uint8_t> frame(bytes.data() + c.prefix.size(), plain.size());
        EXPECT_EQ(frame[1], c.address);
        // Code, length and data must match the plain reply. Address and checksum are left out,
        // since a foreign address changes the one and the other has to be worked out anew to hold.
        EXPECT_TRUE(std::equal(frame.begin() + 2, frame.end() - 1, plain.begin() + 2));
        EXPECT_TRUE(protocol::ChecksumHolds(frame));
    }
    EXPECT_EQ(line_.Handle(state5)->bytes, plain);  // each was for one reply
    EXPECT_THAT(Run("fault 5 foreign-address 1 33"), HasSubstr("0..32"));
    EXPECT_EQ(line_.Handle(state5)->bytes, plain);
    EXPECT_THAT(Run("adapter echo on"), HasSubstr("no pseudo-terminal"));
}

// Commands without reply data come back as their own request in the copy
// style; a preset comes back as its header; replies with data keep the flag.
TEST_F(ConsoleTest, AckStyleShapesRepliesWithoutData) {
    const auto start5 = test::RequestFrame({0x05, 0x02, 0x00});
    const auto level5 = test::RequestFrame({0x05, 0x25, 0x00});
    const auto preset5 = test::RequestFrame({0x05, 0x06, 0x02, 0x10, 0x00});
    const auto state5 = test::RequestFrame({0x05, 0x0F, 0x00});
    const auto reply = [this](const test::Bytes& request) {
        const auto answer = line_.Handle(request);
        EXPECT_TRUE(answer.has_value()) << "no reply";
        return answer ? answer->bytes : test::Bytes{};
    };
    EXPECT_EQ(Run("ack"), "ack: flagged\n");
    EXPECT_EQ(reply(level5), test::ReplyFrame(0x05, 0xA5, {}));
    EXPECT_EQ(Run("ack copy"), "ack: copy\n");
    EXPECT_EQ(reply(level5), level5);
    EXPECT_EQ(reply(preset5), test::ReplyFrame(0x05, 0x06, {}));  // taken while idle
    EXPECT_EQ(reply(start5), start5);
    EXPECT_EQ(reply(state5).at(2), 0x8F);
    EXPECT_THAT(Run("ack echo"), HasSubstr("'flagged' or 'copy'"));
    EXPECT_EQ(line_.Ack(), AckStyle::Copy) << "a mistake changed the style";
    EXPECT_EQ(Run("ack flagged"), "ack: flagged\n");
    EXPECT_EQ(reply(start5), test::ReplyFrame(0x05, 0x82, {}));
}

TEST_F(ConsoleTest, MistakesAreAnsweredNotActedOn) {
    struct Case {
        const char* command;
        const char* answer;
    };
    // Dispenser 3 is not among the configured 2 and 5. A word where a number belongs gets the same
    // answer as a number out of range.
    for (const Case c :
         {Case{"lift 3 1", "no such dispenser"}, Case{"lift 5 9", "nozzle 1..6"},
          Case{"lift x 1", "no such dispenser"}, Case{"fault 5 melt", "unknown fault kind 'melt'"},
          Case{"fault 5", "needs a dispenser"}, Case{"fault 5 silent many", "count must be -1"},
          Case{"drop", "no pseudo-terminal"}, Case{"dance", "unknown command"}}) {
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
    // Comes before the start: with no automatic lift, a start alone would leave the dispenser
    // waiting for its nozzle and nothing would flow.
    Run("lift 2 1");
    ASSERT_TRUE(line_.Handle(start).has_value());
    clock_.Advance(std::chrono::seconds(3));
    const std::string shown = Run("show 2");
    EXPECT_THAT(shown, HasSubstr("dispenser 2: fuelling (host code 3, wire code 4"));
    // 3 s at 40 l/min are 2 l, and 2 x 45.67 is 91.34.
    EXPECT_THAT(shown, HasSubstr("delivery 2.000 l 91.34 on nozzle 1 at 45.67"));
    const std::string all = Run("show");
    EXPECT_THAT(all, HasSubstr("dispenser 2: "));
    EXPECT_THAT(all, HasSubstr("dispenser 5: idle"));
}

}  // namespace
}  // namespace vm30::sim
