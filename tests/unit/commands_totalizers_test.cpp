// The two counters of a nozzle: reading both, setting the first.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "support/CommandRig.h"

namespace vm30::test {
namespace {

// No expected reading below equals 7, so an output that was left alone can be told from one set to
// zero and from one that was read.
constexpr double kUnwritten = 7.0;

// The command codes belonging to one nozzle: two for reading its counters and one for setting the
// first.
struct Codes {
    std::int32_t nozzle;
    std::uint8_t first;
    std::uint8_t second;
    std::uint8_t set;
};
// Rows must stay in nozzle order, because SetFrames looks up nozzle n at index n - 1. The read
// codes follow no formula (nozzle 3 has 0x16, nozzle 4 has 0x15), while the set codes run from
// 0x50 to 0x55.
constexpr Codes kCodes[] = {
    {1, 0x0D, 0x2A, 0x50}, {2, 0x14, 0x2B, 0x51}, {3, 0x16, 0x2D, 0x52},
    {4, 0x15, 0x2C, 0x53}, {5, 0x3C, 0x3D, 0x54}, {6, 0x45, 0x46, 0x55},
};

TEST(Totalizers, ReadRequestsByNozzle) {
    for (const auto& c : kCodes) {
        SCOPED_TRACE(::testing::Message() << "nozzle " << c.nozzle);
        Rig rig;
        double first = kUnwritten;
        double second = kUnwritten;
        rig.driver.ReadTotals(2, 7, c.nozzle, first, second, 0, 0);
        // One call makes two exchanges, first counter first. The reply lengths differ because the
        // replies carry 7 and 6 data bytes, with 5 bytes of framing around each.
        const std::vector<Sent> expected{
            {2, RequestFrame({0x07, c.first, 0x00}), 12},
            {2, RequestFrame({0x07, c.second, 0x00}), 11},
        };
        EXPECT_EQ(rig.Transfers(), expected);
    }
    Rig rig;
    double first = 0;
    double second = 0;
    rig.driver.ReadTotals(2, 7, 1, first, second, 0, 0);
    // Written out in full so that RequestFrame is not the only witness: 0x07 + 0x0D + 0x00 = 0x14,
    // and 0x100 - 0x14 = 0xEC.
    EXPECT_EQ(rig.Transfers()[0].frame, (Bytes{0xAA, 0x07, 0x0D, 0x00, 0xEC}));
    EXPECT_EQ(rig.Transfers()[1].frame, (Bytes{0xAA, 0x07, 0x2A, 0x00, 0xCF}));
}

// Counters arrive as packed decimal tenths, lowest byte first. 56 34 12 00 reads as 00123456,
// which is 12345.6; 00 00 01 00 reads as 00010000, which is 1000.
TEST(Totalizers, Decoding) {
    struct Case {
        const char* name;
        Bytes firstData;   // 7 data bytes; 3..6 are read
        Bytes secondData;  // 6 data bytes; 2..5 are read
        double first;
        double second;
    };
    // The nonzero bytes outside the decoded range would change the results if they were read. In
    // the last row 0x1A counts as 1 * 10 + 10 = 20 tenths, or 2; in the top byte it stands for
    // 20,000,000 tenths, or 2,000,000.
    const Case cases[] = {
        {"examples",
         {0x11, 0x22, 0x33, 0x56, 0x34, 0x12, 0x00},
         {0x99, 0x99, 0x00, 0x00, 0x01, 0x00},
         12345.6,
         1000},
        {"largest",
         {0, 0, 0, 0x99, 0x99, 0x99, 0x99},
         {0, 0, 0x99, 0x99, 0x99, 0x99},
         9999999.9,
         9999999.9},
        {"zero", {0x99, 0x99, 0x99, 0, 0, 0, 0}, {0x99, 0x99, 0, 0, 0, 0}, 0, 0},
        // A nibble above 9 counts with its value: 0x1A is 20.
        {"nibbles not checked", {0, 0, 0, 0x1A, 0, 0, 0}, {0, 0, 0, 0, 0, 0x1A}, 2, 2000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Both replies are queued before the call, in the order in which the requests will be
        // sent.
        rig.ReplyWith(c.firstData);
        rig.ReplyWith(c.secondData);
        double first = kUnwritten;
        double second = kUnwritten;
        rig.driver.ReadTotals(2, 7, 3, first, second, 0, 0);
        // The comparison is exact, so the decoded value must be the very double that the decimal
        // literal denotes.
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
    }
}

// Each reply is decoded only when the link state is 1 after its own
// exchange; the second request goes out whatever became of the first.
TEST(Totalizers, EachCounterDecodedOnlyWhenItsLinkStateIsOne) {
    struct Case {
        std::uint8_t afterFirst;
        std::uint8_t afterSecond;
        double first;
        double second;
    };
    // A counter that is not decoded comes back as 0, not as the 7 it held before. The row {0, 1}
    // shows the second being read although the first was not.
    const Case cases[] = {
        {1, 1, 12345.6, 1000}, {0, 1, 0, 1000}, {2, 1, 0, 1000}, {1, 0, 12345.6, 0}, {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "link after first " << int{c.afterFirst}
                                          << ", after second " << int{c.afterSecond});
        Rig rig;
        rig.driver.SetLinkStateOf(2, 0);  // what it was before does not matter
        rig.ReplyWith({0x11, 0x22, 0x33, 0x56, 0x34, 0x12, 0x00}, c.afterFirst);
        rig.ReplyWith({0x99, 0x99, 0x00, 0x00, 0x01, 0x00}, c.afterSecond);
        double first = kUnwritten;
        double second = kUnwritten;
        // A link state other than 1 is no error; the caller sees only the zero.
        EXPECT_EQ(Capture([&] { rig.driver.ReadTotals(2, 7, 1, first, second, 0, 0); }), Ok());
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(rig.Transfers().size(), 2U);
    }
}

TEST(Totalizers, ReadFailures) {
    // What may have become of an output by the time of the error: left alone, cleared, or filled
    // with the decoded value.
    enum class Out : std::uint8_t { Unwritten, Zero, Read };
    // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): rows in argument order
    struct Case {
        const char* name;
        std::int32_t channel;
        std::int32_t dispenser;
        std::int32_t nozzle;
        int failingExchange;  // 0: none, 1: first, 2: second
        bool raising;
        Outcome outcome;
        Out first;
        Out second;
        std::size_t sent;
    };
    // The rows pin down when the outputs are cleared. A bad dispenser or channel touches neither;
    // the first is cleared before the nozzle check, the second only after the first exchange has
    // succeeded. A failure in the second exchange therefore keeps the value already read.
    const Case cases[] = {
        {"dispenser 33", 2, 33, 1, 0, false, Raises(msg::kBadDispenser), Out::Unwritten,
         Out::Unwritten, 0},
        {"dispenser 0", 2, 0, 1, 0, false, Raises(msg::kBadDispenser), Out::Unwritten,
         Out::Unwritten, 0},
        {"dispenser before channel and nozzle", 0, -2, 0, 0, false, Raises(msg::kBadDispenser),
         Out::Unwritten, Out::Unwritten, 0},
        {"channel 0", 0, 7, 1, 0, false, Raises(msg::kBadChannel), Out::Unwritten, Out::Unwritten,
         0},
        {"channel before nozzle", 21, 7, 9, 0, false, Raises(msg::kBadChannel), Out::Unwritten,
         Out::Unwritten, 0},
        {"nozzle 0", 2, 7, 0, 0, false, Raises(msg::kBadNozzle), Out::Zero, Out::Unwritten, 0},
        {"nozzle 7", 2, 7, 7, 0, false, Raises(msg::kBadNozzle), Out::Zero, Out::Unwritten, 0},
        {"nozzle -1", 2, 7, -1, 0, false, Raises(msg::kBadNozzle), Out::Zero, Out::Unwritten, 0},
        {"first exchange returns a code", 2, 7, 1, 1, false, SerialIO(msg::kReadFailed), Out::Zero,
         Out::Unwritten, 1},
        {"first exchange raises", 2, 7, 1, 1, true, SerialIO(msg::kReadFailed), Out::Zero,
         Out::Unwritten, 1},
        {"second exchange returns a code", 2, 7, 1, 2, false, SerialIO(msg::kReadFailed), Out::Read,
         Out::Zero, 2},
        {"second exchange raises", 2, 7, 1, 2, true, SerialIO(msg::kReadFailed), Out::Read,
         Out::Zero, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The good reply must be queued ahead of the failure so that the failure meets the second
        // exchange.
        if (c.failingExchange == 2) {
            rig.ReplyWith({0x11, 0x22, 0x33, 0x56, 0x34, 0x12, 0x00});
        }
        if (c.failingExchange != 0) {
            if (c.raising) {
                rig.FailByRaising();
            } else {
                rig.FailWithCode(5);
            }
        }
        // Compared below only for the rows that send nothing.
        const DriverSnapshot before(rig.driver);
        double first = kUnwritten;
        double second = kUnwritten;
        EXPECT_EQ(Capture([&] {
                      rig.driver.ReadTotals(c.channel, c.dispenser, c.nozzle, first, second, 0, 0);
                  }),
                  c.outcome);
        // Turns the expected fate of an output into a number.
        const auto value = [](Out out, double read) {
            return out == Out::Unwritten ? kUnwritten : out == Out::Zero ? 0.0 : read;
        };
        EXPECT_EQ(first, value(c.first, 12345.6));
        // The second argument is a dummy: in this table the second counter is never expected to be
        // read.
        EXPECT_EQ(second, value(c.second, 0.0));
        EXPECT_EQ(rig.Transfers().size(), c.sent);
        if (c.sent == 0) {
            EXPECT_TRUE(rig.port.calls.empty());
            EXPECT_TRUE(DriverSnapshot(rig.driver) == before);
        }
    }
}

// The value is multiplied by 10, rounded to an integer and written as packed decimal, lowest byte
// first, behind three zero bytes. 12345.6 gives 123456 and so 56 34 12 00.
TEST(Totalizers, SetFrames) {
    struct Case {
        std::int32_t nozzle;
        double value;
        // All seven data bytes that follow the length byte 0x07 in the frame.
        Bytes field;
    };
    // 0.04 and -0.04 both round to zero, so a slightly negative value is accepted and sent as 0.
    const Case cases[] = {
        {2, 12345.6, {0x00, 0x00, 0x00, 0x56, 0x34, 0x12, 0x00}},
        {1, 9999999.9, {0x00, 0x00, 0x00, 0x99, 0x99, 0x99, 0x99}},
        {1, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {1, 0.04, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {1, -0.04, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {1, 0.25, {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},  // 2.5: to the even 2
        // Times 10 in extended precision: the doubles nearest 0.05 and 0.35
        // lie just above and below them, so the products are not halves (a
        // product rounded to a double would be 0.5 and 3.5, giving 0 and 4).
        {1, 0.05, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {1, 0.35, {0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "value " << c.value);
        Rig rig;
        rig.driver.SetTotal(2, 7, c.nozzle, c.value, 0, 0, 0);
        // Nozzles count from 1, table rows from 0.
        const std::uint8_t code = kCodes[c.nozzle - 1].set;
        EXPECT_EQ(rig.Transfers(),
                  (std::vector<Sent>{{2, RequestFrame(Concat({0x07, code, 0x07}, c.field)), 5}}));
    }
    for (const auto& c : kCodes) {
        SCOPED_TRACE(::testing::Message() << "nozzle " << c.nozzle);
        Rig rig;
        // Dispenser 25 appears as 0x25, and 1.5 is 15 tenths, sent as 0x15.
        rig.driver.SetTotal(3, 25, c.nozzle, 1.5, 0, 0, 0);
        EXPECT_EQ(
            rig.Transfers(),
            (std::vector<Sent>{{3, RequestFrame({0x25, c.set, 0x07, 0, 0, 0, 0x15, 0, 0, 0}), 5}}));
    }
    Rig rig;
    // Same value as the first row, with nothing looked up: nozzle 2 has to produce the code 0x51.
    rig.driver.SetTotal(2, 7, 2, 12345.6, 0, 0, 0);
    EXPECT_EQ(rig.Transfers()[0].frame,
              RequestFrame({0x07, 0x51, 0x07, 0x00, 0x00, 0x00, 0x56, 0x34, 0x12, 0x00}));
}

TEST(Totalizers, SetFailures) {
    // NaN has no integer to round to, so it must end in the conversion error and not in a frame.
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): rows in argument order
    struct Case {
        const char* name;
        std::int32_t channel;
        std::int32_t dispenser;
        std::int32_t nozzle;
        double value;
        int failure;  // 0: none, 1: code, 2: raised
        Outcome outcome;
        std::size_t sent;
    };
    // 10,000,000 makes 100,000,000 tenths, nine digits where four bytes hold eight. -0.06 gives
    // -0.6, which rounds to -1 and is refused, unlike -0.04. The row with nozzle -1 and value -5
    // is wrong twice and must report the nozzle.
    const Case cases[] = {
        {"dispenser 33", 2, 33, 1, 1, 0, Raises(msg::kBadDispenser), 0},
        {"dispenser 0", 2, 0, 1, 1, 0, Raises(msg::kBadDispenser), 0},
        {"dispenser before channel and nozzle", 0, 40, 0, -5, 0, Raises(msg::kBadDispenser), 0},
        {"channel 21", 21, 7, 1, 1, 0, Raises(msg::kBadChannel), 0},
        {"channel before nozzle", 0, 7, 0, 1, 0, Raises(msg::kBadChannel), 0},
        {"nozzle 0", 2, 7, 0, 1, 0, Raises(msg::kBadNozzle), 0},
        {"nozzle 7", 2, 7, 7, 1, 0, Raises(msg::kBadNozzle), 0},
        {"nozzle before the encoding", 2, 7, -1, -5, 0, Raises(msg::kBadNozzle), 0},
        {"10,000,000 does not fit", 2, 7, 1, 10000000, 0, ConvertError(), 0},
        {"-0.06 rounds (times 10) to -1", 2, 7, 1, -0.06, 0, ConvertError(), 0},
        {"NaN", 2, 7, 1, kNaN, 0, ConvertError(), 0},
        {"exchange returns a code", 2, 7, 1, 1, 1, SerialIO(msg::kSetTotalFailed), 1},
        {"exchange raises", 2, 7, 1, 1, 2, SerialIO(msg::kSetTotalFailed), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Rows with failure 0 leave the rig alone; their errors come from the argument checks or
        // the conversion, before anything is sent.
        if (c.failure == 1) {
            rig.FailWithCode(3);
        } else if (c.failure == 2) {
            rig.FailByRaising();
        }
        const DriverSnapshot before(rig.driver);
        EXPECT_EQ(Capture([&] {
                      rig.driver.SetTotal(c.channel, c.dispenser, c.nozzle, c.value, 0, 0, 0);
                  }),
                  c.outcome);
        EXPECT_EQ(rig.Transfers().size(), c.sent);
        if (c.sent == 0) {
            EXPECT_TRUE(rig.port.calls.empty());
        }
        // Checked in every row, so even a set request that reached the dispatcher and failed must
        // leave the driver's state as it was.
        EXPECT_TRUE(DriverSnapshot(rig.driver) == before);
    }
}

}  // namespace
}  // namespace vm30::test
