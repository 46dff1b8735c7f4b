// Unit prices per nozzle and level, the optional price-mode command, and the
// price-level command.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "support/CommandRig.h"

namespace vm30::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The low two bits are the exponent of the PriceScale. The number sent is the price times 10 times
// that scale, so one more decimal place is transmitted than the scale suggests: 12.3 at scale 1
// goes out as 123.
constexpr std::uint8_t kPriceScale1 = 0x00;
constexpr std::uint8_t kPriceScale10 = 0x01;
constexpr std::uint8_t kPriceScale100 = 0x02;
constexpr std::uint8_t kPriceScale1000 = 0x03;
// Lies clear of the scale bits, so it can be combined with any of the scales above by a bitwise
// or.
constexpr std::uint8_t kSendPriceMode = 0x80;

// The address must already be in its wire form, with the decimal digits of the dispenser as hex
// digits: 0x12 for dispenser 12.
Sent PriceModeFrame(std::uint8_t channel, std::uint8_t address) {
    return {channel, RequestFrame({address, 0x28, 0x01, 0x01}), 5};
}

TEST(Prices, PriceFrames) {
    struct Case {
        std::uint8_t config;
        double price;
        Bytes field;
    };
    // Four decimal digits, low pair first: 45.67 at scale 10 is multiplied by 100 to 4567 and sent
    // as 67 45, and 0.5 at scale 1000 becomes 5000, sent as 00 50. Halves go to the even
    // neighbour.
    const Case cases[] = {
        // The highest accepted price at each scale is sent as 9994.
        {kPriceScale1, 999.4, {0x94, 0x99}},
        {kPriceScale10, 99.94, {0x94, 0x99}},
        {kPriceScale100, 9.994, {0x94, 0x99}},
        {kPriceScale1000, 0.9994, {0x94, 0x99}},
        {kPriceScale1, 0, {0x00, 0x00}},
        {kPriceScale1, 12.3, {0x23, 0x01}},
        {kPriceScale1, 12.25, {0x22, 0x01}},  // 122.5: to the even 122
        // The double nearest 12.35 lies just below it; in extended precision
        // the product stays below 123.5 (rounding it to a double would give
        // exactly 123.5 and then 124).
        {kPriceScale1, 12.35, {0x23, 0x01}},
        {kPriceScale1, -0.04, {0x00, 0x00}},  // -0.4 rounds to 0
        {kPriceScale10, 45.67, {0x67, 0x45}},
        {kPriceScale1000, 0.5, {0x00, 0x50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "config " << int{c.config} << " price " << c.price);
        Rig rig(c.config);
        rig.driver.SetPrice(2, 7, 1, 0, 0, c.price);
        EXPECT_EQ(rig.Transfers(),
                  (std::vector<Sent>{{2, RequestFrame(Concat({0x07, 0x1B, 0x02}, c.field)), 5}}));
    }
    Rig rig(kPriceScale10);
    rig.driver.SetPrice(2, 12, 2, 0, 0, 45.67);
    // Dispenser 12 appears as 0x12, not 0x0C. The bytes after 0xAA, up to the price, sum to 0xDC,
    // and 0x24 completes them to 0x100.
    EXPECT_EQ(rig.Transfers()[0].frame, (Bytes{0xAA, 0x12, 0x1C, 0x02, 0x67, 0x45, 0x24}));
}

TEST(Prices, CommandCodeByNozzleAndLevel) {
    struct Case {
        std::int32_t nozzle;
        std::uint8_t level0;
        std::uint8_t level1;
    };
    // The codes follow no single formula, so each pair is listed. Level 1 is level 0 plus 4 for
    // nozzles 1 to 4, but not for 5 and 6, and nozzles 3 and 4 have their codes in swapped order
    // (0x1E before 0x1D).
    const Case cases[] = {{1, 0x1B, 0x1F}, {2, 0x1C, 0x20}, {3, 0x1E, 0x22},
                          {4, 0x1D, 0x21}, {5, 0x2F, 0x40}, {6, 0x41, 0x42}};
    for (const auto& c : cases) {
        for (const std::int32_t level : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "nozzle " << c.nozzle << " level " << level);
            Rig rig;
            // Channel, dispenser and price stay fixed, so the command code, and the checksum that
            // follows from it, is all that varies between the frames. The expected field 23 01
            // also shows that a default rig uses price scale 1.
            rig.driver.SetPrice(3, 25, c.nozzle, level, 0, 12.3);
            const std::uint8_t code = level == 0 ? c.level0 : c.level1;
            EXPECT_EQ(rig.Transfers(),
                      (std::vector<Sent>{{3, RequestFrame({0x25, code, 0x02, 0x23, 0x01}), 5}}));
        }
    }
}

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): rows in argument order
struct RejectCase {
    const char* name;
    std::uint8_t config;  // price scale; the price-mode bit is added per run
    std::int32_t channel;
    std::int32_t dispenser;
    std::int32_t nozzle;
    std::int32_t level;
    double price;
    Outcome outcome;
    // Ignored in the run without the price-mode bit, where nothing is sent in any row.
    bool modeSent;  // with the price-mode bit: the price-mode command went out
};

// Every check and its place in the order; with the price-mode bit set the
// price-mode command goes out after the dispenser and channel checks only.
TEST(Prices, ChecksOrderAndWhatIsAlreadySent) {
    // Rows with several bad arguments fix the order: dispenser, channel, price, level, nozzle,
    // encoding. The price limit is applied before rounding: 999.41 at scale 1 would round to 9994
    // and is still refused. Unlike the preset limits, this check also stops NaN. Negative prices
    // pass it and fail in the encoding once they round below zero: -0.06 becomes -0.6, then -1.
    const RejectCase cases[] = {
        {"dispenser 33", 0, 2, 33, 1, 0, 1, Raises(msg::kBadDispenser), false},
        {"dispenser 0", 0, 2, 0, 1, 0, 1, Raises(msg::kBadDispenser), false},
        {"dispenser -1 before everything", 0, 0, -1, 0, 5, kNaN, Raises(msg::kBadDispenser), false},
        {"channel 0", 0, 0, 7, 1, 0, 1, Raises(msg::kBadChannel), false},
        {"channel 21 before the price", 0, 21, 7, 0, 5, 2000, Raises(msg::kBadChannel), false},
        {"999.41", kPriceScale1, 2, 7, 1, 0, 999.41, Raises(msg::kPriceTooLarge), true},
        {"99.95 at scale 10", kPriceScale10, 2, 7, 1, 0, 99.95, Raises(msg::kPriceTooLarge), true},
        {"9.995 at scale 100", kPriceScale100, 2, 7, 1, 0, 9.995, Raises(msg::kPriceTooLarge),
         true},
        {"NaN", 0, 2, 7, 1, 0, kNaN, Raises(msg::kPriceTooLarge), true},
        {"infinity", 0, 2, 7, 1, 0, kInf, Raises(msg::kPriceTooLarge), true},
        {"price before level and nozzle", 0, 2, 7, 0, 2, 1000, Raises(msg::kPriceTooLarge), true},
        {"level 2", 0, 2, 7, 1, 2, 1, Raises(msg::kBadPriceLevel), true},
        {"level -1", 0, 2, 7, 1, -1, 1, Raises(msg::kBadPriceLevel), true},
        {"level before nozzle", 0, 2, 7, 7, 2, 1, Raises(msg::kBadPriceLevel), true},
        {"nozzle 0", 0, 2, 7, 0, 0, 1, Raises(msg::kBadNozzle), true},
        {"nozzle 7", 0, 2, 7, 7, 1, 1, Raises(msg::kBadNozzle), true},
        {"nozzle -1", 0, 2, 7, -1, 0, 1, Raises(msg::kBadNozzle), true},
        {"nozzle before the encoding", 0, 2, 7, 0, 0, -1, Raises(msg::kBadNozzle), true},
        {"-0.06 does not fit", kPriceScale1, 2, 7, 1, 0, -0.06, ConvertError(), true},
        // The double nearest -0.05 lies just beyond it: -0.5000...03 rounds
        // to -1.
        {"-0.05", kPriceScale1, 2, 7, 1, 0, -0.05, ConvertError(), true},
        {"-0.006 at scale 10", kPriceScale10, 2, 7, 1, 0, -0.006, ConvertError(), true},
        {"minus infinity", 0, 2, 7, 1, 0, -kInf, ConvertError(), true},
    };
    for (const auto& c : cases) {
        for (const bool mode : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (mode ? ", price-mode bit" : ""));
            // The bitwise or yields an int, hence the cast back to the one-byte config.
            Rig rig(static_cast<std::uint8_t>(c.config | (mode ? kSendPriceMode : 0)));
            // Neither a refused price nor the price-mode command sent ahead of it may change the
            // driver's state.
            const DriverSnapshot before(rig.driver);
            EXPECT_EQ(Capture([&] {
                          rig.driver.SetPrice(c.channel, c.dispenser, c.nozzle, c.level, 0,
                                              c.price);
                      }),
                      c.outcome);
            std::vector<Sent> expected;
            if (mode && c.modeSent) {
                // Channel 2 and address 0x07 can be fixed here because every row with modeSent set
                // uses channel 2 and dispenser 7. A new row with another place would need its own
                // frame.
                expected.push_back(PriceModeFrame(2, 0x07));
            }
            EXPECT_EQ(rig.Transfers(), expected);
            EXPECT_TRUE(DriverSnapshot(rig.driver) == before);
        }
    }
}

TEST(Prices, FailedPriceExchangeRaisesOnceWithoutRetry) {
    for (const bool mode : {false, true}) {
        for (const bool raising : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << (mode ? "price-mode bit, " : "") << (raising ? "raised" : "code"));
            Rig rig(mode ? kSendPriceMode : 0);
            if (mode) {
                // Scripted steps are used up in order, so this one must be queued before the
                // failure; otherwise the price-mode command would take the failure and the price
                // would succeed.
                rig.port.script.push_back(Step{});  // the price-mode command succeeds
            }
            if (raising) {
                rig.FailByRaising();
            } else {
                rig.FailWithCode(6);
            }
            // A returned code and a raised error end in the same message, so the caller cannot
            // tell them apart.
            EXPECT_EQ(Capture([&] { rig.driver.SetPrice(2, 7, 1, 0, 0, 12.3); }),
                      SerialIO(msg::kPriceFailed));
            std::vector<Sent> expected;
            if (mode) {
                expected.push_back(PriceModeFrame(2, 0x07));
            }
            // Listed once: a second price frame after the failure would break the comparison.
            expected.push_back({2, RequestFrame({0x07, 0x1B, 0x02, 0x23, 0x01}), 5});
            EXPECT_EQ(rig.Transfers(), expected);
        }
    }
}

TEST(Prices, PriceModeCommandPrecedesThePrice) {
    Rig rig(kSendPriceMode | kPriceScale10);
    rig.driver.SetPrice(4, 12, 2, 0, 0, 45.67);
    // Both frames are literal, which pins their order and their checksums: 12+28+01+01 is 0x3C,
    // and 0xC4 completes it to 0x100. The price-mode frame carries no price or nozzle, just the
    // dispenser's address.
    const std::vector<Sent> expected{
        {4, {0xAA, 0x12, 0x28, 0x01, 0x01, 0xC4}, 5},
        {4, {0xAA, 0x12, 0x1C, 0x02, 0x67, 0x45, 0x24}, 5},
    };
    EXPECT_EQ(rig.Transfers(), expected);
}

// However the price-mode command fails, the price command still goes out
// and alone decides the outcome.
TEST(Prices, PriceModeFailureDoesNotStopThePrice) {
    struct Case {
        const char* name;
        Step modeStep;
    };
    // Each step fails in its own way: by its result, by an exception, or by the link state it
    // leaves behind.
    Step code;
    code.result = 7;
    Step raised;
    raised.raise = Raise::DriverException;
    // The exchange does not turn this one into a result, so SetPrice itself has to stop it for the
    // price to go out.
    Step foreign;  // escapes the exchange: not of the driver's error family
    foreign.raise = Raise::ForeignObject;
    Step linkDown;
    linkDown.linkState = 0;
    const Case cases[] = {
        {"non-zero code", code},
        {"raised driver error", raised},
        {"raised foreign error", foreign},
        {"link state 0 afterwards", linkDown},
    };
    for (const auto& c : cases) {
        for (const bool priceFails : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (priceFails ? ", price fails" : ""));
            Rig rig(kSendPriceMode);
            // Queued first, so it meets the price-mode command; the step queued after it meets the
            // price.
            rig.port.script.push_back(c.modeStep);
            if (priceFails) {
                rig.FailWithCode(2);
            } else {
                Step ok;
                // Sets the link state back to 1 during the price exchange, after the case that
                // left it at 0.
                ok.linkState = 1;
                rig.port.script.push_back(ok);
            }
            // The expected outcome depends on priceFails alone, whichever way the price-mode
            // command went wrong.
            EXPECT_EQ(Capture([&] { rig.driver.SetPrice(2, 7, 1, 0, 0, 12.3); }),
                      priceFails ? SerialIO(msg::kPriceFailed) : Ok());
            const std::vector<Sent> expected{
                PriceModeFrame(2, 0x07),
                {2, RequestFrame({0x07, 0x1B, 0x02, 0x23, 0x01}), 5},
            };
            EXPECT_EQ(rig.Transfers(), expected);
        }
    }
}

// Addressed like every other command: address byte, level code, no data,
// a five-byte reply judged by the normal validator.
TEST(Prices, SelectPriceLevelFrames) {
    struct Case {
        std::uint8_t config;
        std::int32_t channel;
        std::int32_t dispenser;
        std::int32_t level;
        Sent expected;
    };
    // Level 0 is code 0x24 and level 1 is 0x25. The zero after the code is the data length, so the
    // checksum follows at once: 07+24+00 is 0x2B, and 0xD5 completes it to 0x100. The first and
    // last channel and dispenser are included.
    const Case cases[] = {
        {0, 2, 7, 0, {2, {0xAA, 0x07, 0x24, 0x00, 0xD5}, 5}},
        {0, 2, 7, 1, {2, {0xAA, 0x07, 0x25, 0x00, 0xD4}, 5}},
        {0, 20, 32, 1, {20, RequestFrame({0x32, 0x25, 0x00}), 5}},
        {0, 1, 1, 0, {1, RequestFrame({0x01, 0x24, 0x00}), 5}},
        // The price-mode bit concerns prices only.
        {kSendPriceMode, 2, 12, 0, {2, RequestFrame({0x12, 0x24, 0x00}), 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "dispenser " << c.dispenser << " level " << c.level);
        Rig rig(c.config);
        Step step;
        // The same reply, address 0x07 and code 0x24, serves all rows, even those for other
        // dispensers or for level 1. The validator is expected to accept it each time, so it does
        // not match these bytes against the request.
        step.reply = ReplyFrame(0x07, 0x24, {});
        step.callValidator = true;
        rig.port.script.push_back(step);
        // Success is reported by returning 0; failures raise, as the next test shows.
        EXPECT_EQ(rig.driver.SelectPriceLevel(c.channel, c.dispenser, c.level), 0);
        EXPECT_EQ(rig.Transfers(), std::vector<Sent>{c.expected});
        EXPECT_EQ(rig.port.Verdicts(), Bytes{0x00});
        EXPECT_EQ(rig.port.lastValidatorResult, true);
    }
}

TEST(Prices, SelectPriceLevelChecksAndFailures) {
    struct Case {
        const char* name;
        std::int32_t channel;
        std::int32_t dispenser;
        std::int32_t level;
        int failure;  // 0: none, 1: code, 2: raised
        Outcome outcome;
        // Number of transfers attempted: 1 for a failed exchange, since there is no retry, and 0
        // for a refused argument.
        std::size_t sent;
    };
    // The order is dispenser, channel, level. The messages count levels from 1 while the argument
    // counts from 0, so level 0 fails with kPriceLevel1Failed and level 1 with kPriceLevel2Failed.
    const Case cases[] = {
        {"dispenser 33", 2, 33, 0, 0, Raises(msg::kBadDispenser), 0},
        {"dispenser 0", 2, 0, 0, 0, Raises(msg::kBadDispenser), 0},
        {"dispenser before channel and level", 0, -3, 2, 0, Raises(msg::kBadDispenser), 0},
        {"channel 0", 0, 7, 0, 0, Raises(msg::kBadChannel), 0},
        {"channel before level", 21, 7, 2, 0, Raises(msg::kBadChannel), 0},
        {"level 2", 2, 7, 2, 0, Raises(msg::kBadPriceLevel), 0},
        {"level -1", 2, 7, -1, 0, Raises(msg::kBadPriceLevel), 0},
        {"level 0 fails", 2, 7, 0, 1, SerialIO(msg::kPriceLevel1Failed), 1},
        {"level 1 fails", 2, 7, 1, 1, SerialIO(msg::kPriceLevel2Failed), 1},
        {"level 0 raises", 2, 7, 0, 2, SerialIO(msg::kPriceLevel1Failed), 1},
        {"level 1 raises", 2, 7, 1, 2, SerialIO(msg::kPriceLevel2Failed), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // With failure 0 nothing is scripted, as those rows are refused before any exchange.
        if (c.failure == 1) {
            rig.FailWithCode(9);
        } else if (c.failure == 2) {
            rig.FailByRaising();
        }
        EXPECT_EQ(Capture([&] { rig.driver.SelectPriceLevel(c.channel, c.dispenser, c.level); }),
                  c.outcome);
        EXPECT_EQ(rig.Transfers().size(), c.sent);
        if (c.sent == 0) {
            // Refused arguments must not touch the port at all, so calls other than transfers are
            // ruled out too.
            EXPECT_TRUE(rig.port.calls.empty());
        }
    }
}

}  // namespace
}  // namespace vm30::test
