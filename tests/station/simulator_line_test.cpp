// The simulated dispenser line in-process, on a manual clock: reply layouts,
// silence where a dispenser keeps quiet, deliveries, totals, prices and the
// faults it produces on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/Commands.h"
#include "protocol/PackedDecimal.h"
#include "simulator/Line.h"
#include "support/CaseName.h"
#include "support/Frames.h"

namespace vm30::sim {
namespace {

using protocol::ChecksumHolds;
using protocol::EncodeBcd;
using protocol::FromWireCode;
using protocol::kFlagHostPriceMode;
using protocol::kFlagPreset;
using protocol::kFlagPriceLevel1;
using protocol::kStateMask;
using test::Bytes;
using namespace std::chrono_literals;

// Builds a request whose length byte always matches its data; test::RequestFrame turns the body
// into a whole frame. Addresses are given as they go on the wire, in packed decimal: dispenser 12
// is 0x12. Frames with a wrong length or start byte have to be written out by hand.
Bytes Request(std::uint8_t address, std::uint8_t code, const Bytes& data = {}) {
    Bytes body{address, code, static_cast<std::uint8_t>(data.size())};
    // Byte by byte: GCC 12 at -O3 warns falsely on a range insert here.
    for (const std::uint8_t b : data) {
        body.push_back(b);
    }
    return test::RequestFrame(body);
}

// The same frame with its checksum off by one.
Bytes WithBadChecksum(Bytes frame) {
    // A byte of 0xFF wraps to 0x00, which is still a different checksum.
    frame.back() = static_cast<std::uint8_t>(frame.back() + 1U);
    return frame;
}

// Reads a packed decimal field of a reply, reply data byte `first` on.
std::uint64_t Field(const Bytes& reply, std::size_t first, std::size_t width) {
    // The field is stored low byte first, so the loop runs from its last byte down, two digits a
    // byte: 0x67 0x45 gives 45, then 45 * 100 + 67 = 4567. The 4 skips start byte, address, code
    // and length.
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        const std::uint8_t b = reply[4 + first + i];
        value = value * 100 + static_cast<std::uint64_t>(b >> 4U) * 10U + (b & 0x0FU);
    }
    return value;
}

class LineTest : public ::testing::Test {
protected:
    // Price scale 10, amount scale 100: prices in hundredths, money in hundredths.
    LineTest() : line_(Config(), clock_) {}

    static LineConfig Config() {
        LineConfig config;
        // The two-digit numbers make packed decimal matter, and 1 and 32 are the ends of the
        // allowed range. Everything else keeps its default, under which a start request alone sets
        // nozzle 1 delivering.
        config.dispensers = {1, 7, 12, 32};
        return config;
    }

    // For requests that must be answered; a missing reply fails the test here. Tests that expect
    // silence call line_.Handle themselves.
    Bytes Send(const Bytes& request) {
        auto reply = line_.Handle(request);
        EXPECT_TRUE(reply.has_value()) << "no reply";
        return reply ? reply->bytes : Bytes{};
    }

    // The two bytes hold four digits, so the price field goes up to 9999. The code picks nozzle
    // and level together: 0x1B is nozzle 1 at level 0, 0x1C nozzle 2, and 0x1F nozzle 1 at level
    // 1.
    void SetPrice(std::uint8_t address, std::uint8_t code, std::uint16_t field) {
        Bytes data(2);
        EncodeBcd(field, data);
        Send(Request(address, code, data));
    }

    void PresetMoney(std::uint8_t address, std::uint32_t field) {
        Bytes data(3);
        EncodeBcd(field, data);
        Send(Request(address, 0x05, data));
    }

    // Delivery readout: money in 1/100, volume in 1e-7 litre.
    std::pair<std::uint64_t, std::uint64_t> Delivery(std::uint8_t address) {
        const Bytes reply = Send(Request(address, 0x01));
        // The reply carries money in 1e-7 units, so dividing by 100,000 leaves hundredths:
        // 4,567,000,000 becomes 45670, which is 456.70. Volume follows in the next six bytes and
        // is passed on undivided.
        return {Field(reply, 0, 6) / 100000, Field(reply, 6, 6)};
    }

    std::uint8_t Status(std::uint8_t address) { return Send(Request(address, 0x0F))[4]; }

    // Time stands still unless a test advances it, so volumes come out exact. Declared before
    // line_, which the constructor builds from it.
    ManualClock clock_;
    DispenserLine line_;
};

struct LayoutCase {
    std::uint8_t code;
    Bytes data;
    // Counts the whole frame, not just its data.
    std::size_t replyLength;
};

std::string NameOf(const LayoutCase& c) {
    char code[8];
    // FindCommand's result is used without a check, so a layout case must have a code the protocol
    // knows.
    std::snprintf(code, sizeof code, "%02X ", c.code);
    return test::CaseName(code + std::string(protocol::FindCommand(c.code)->name));
}

// GoogleTest finds this overload by its argument and prints the name in place of the raw bytes of
// the struct.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << NameOf(c); }

class ReplyLayoutTest : public LineTest, public ::testing::WithParamInterface<LayoutCase> {};

// Every command gets a reply frame of the length the driver waits for,
// headed by the address byte and the code with the reply flag, with a
// checksum that holds.
TEST_P(ReplyLayoutTest, ReplyHasTheLengthAndHeaderTheDriverExpects) {
    const auto& c = GetParam();
    const Bytes reply = Send(Request(0x12, c.code, c.data));
    ASSERT_EQ(reply.size(), c.replyLength);
    EXPECT_EQ(reply[0], 0xAA);
    EXPECT_EQ(reply[1], 0x12);
    // The reply flag is the top bit: a request 0x0F is answered as 0x8F.
    EXPECT_EQ(reply[2], c.code | 0x80U);
    // The five bytes around the data are start byte, address, code, length and checksum. A
    // delivery readout of 20 bytes thus announces 15: six of money, six of volume, one of nozzle
    // and two of unit price.
    EXPECT_EQ(reply[3], c.replyLength - 5);
    EXPECT_TRUE(ChecksumHolds(reply));
}

INSTANTIATE_TEST_SUITE_P(
    EveryCommand, ReplyLayoutTest,
    ::testing::Values(LayoutCase{0x01, {}, 20}, LayoutCase{0x02, {}, 5}, LayoutCase{0x03, {}, 5},
                      LayoutCase{0x05, {0x00, 0x00, 0x05}, 5}, LayoutCase{0x06, {0x50, 0x00}, 5},
                      LayoutCase{0x0F, {}, 8}, LayoutCase{0x0D, {}, 12}, LayoutCase{0x45, {}, 12},
                      LayoutCase{0x2A, {}, 11}, LayoutCase{0x46, {}, 11},
                      LayoutCase{0x50, {0, 0, 0, 0x56, 0x34, 0x12, 0}, 5},
                      LayoutCase{0x1B, {0x67, 0x45}, 5}, LayoutCase{0x42, {0x67, 0x45}, 5},
                      LayoutCase{0x24, {}, 5}, LayoutCase{0x25, {}, 5},
                      LayoutCase{0x28, {0x01}, 5}),
    [](const ::testing::TestParamInfo<LayoutCase>& param) { return NameOf(param.param); });

struct SilenceCase {
    const char* what;
    Bytes frame;
};

void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.what; }

class SilenceTest : public LineTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, DispenserKeepsQuiet) {
    EXPECT_FALSE(line_.Handle(GetParam().frame).has_value()) << GetParam().what;
    // Silence has to show in the counters too, so a refused frame must not be counted as answered.
    EXPECT_EQ(line_.Counters().replies, 0U);
}

// Apart from the three address cases the frames are meant for dispenser 7, which is on the line,
// so its absence cannot be the reason for the silence. 0x33 is decimal, but names 33, one past the
// last dispenser. In both frames written out by hand the bytes after the first add up to 0x100, as
// in 0x07 + 0x0F + 0x01 + 0xE9.
INSTANTIATE_TEST_SUITE_P(
    Frames, SilenceTest,
    ::testing::Values(SilenceCase{"dispenser not on the line", Request(0x02, 0x0F)},
                      SilenceCase{"address byte not decimal", Request(0x1A, 0x0F)},
                      SilenceCase{"dispenser 33", Request(0x33, 0x0F)},
                      SilenceCase{"unknown command code", Request(0x07, 0x04)},
                      SilenceCase{"data length the code does not take",
                                  Request(0x07, 0x0F, {0x00})},
                      SilenceCase{"bad checksum", WithBadChecksum(Request(0x07, 0x0F))},
                      SilenceCase{"no start byte", {0x55, 0x07, 0x0F, 0x00, 0xEA}},
                      SilenceCase{"length byte beyond the frame", {0xAA, 0x07, 0x0F, 0x01, 0xE9}},
                      SilenceCase{"price that is not decimal", Request(0x07, 0x1B, {0x6A, 0x45})},
                      // The reply to a start request must never read as a start request.
                      SilenceCase{"a reply frame", Request(0x07, 0x82)}),
    [](const ::testing::TestParamInfo<SilenceCase>& param) {
        return test::CaseName(param.param.what);
    });

TEST_F(LineTest, StateRequestIgnoresTheLowByteFormsBeyond32) {
    // The state request may carry any low byte; 0x40 names no dispenser.
    EXPECT_FALSE(line_.Handle(Request(0x40, 0x0F)).has_value());
}

TEST_F(LineTest, MoneyPresetDeliveryStopsAtTheFirstMeterStepThatReachesThePreset) {
    SetPrice(0x07, 0x1B, 4567);  // 45.67 on nozzle 1, level 0
    PresetMoney(0x07, 50000);    // 500.00
    Send(Request(0x07, 0x02));
    EXPECT_EQ(FromWireCode(Status(0x07)).state, PumpState::Fuelling);

    clock_.Advance(5s);  // 40 l/min: 3.333 l so far
    auto [money, volume] = Delivery(0x07);
    // Volume moves in whole millilitres: 3.3333 l is cut to 3333 ml, and one millilitre is 10,000
    // units of the readout.
    EXPECT_EQ(volume, 33'330'000U);
    // Millilitres times hundredths per litre, divided by 1000; the 500 rounds to the nearest
    // hundredth. 3333 * 4567 = 15,221,811 gives 15222, or 152.22.
    EXPECT_EQ(money, (3333U * 4567U + 500U) / 1000U);

    clock_.Advance(60s);
    std::tie(money, volume) = Delivery(0x07);
    // Independently: the smallest whole millilitre whose money rounds to 500.00.
    std::uint64_t ml = 0;
    // Ends at 10948: 10948 * 4567 + 500 = 50,000,016, which gives 50000, while 10947 still gives
    // 49995. At 40 l/min this takes about 16.4 s, well within the 65 s that have passed.
    while ((ml * 4567U + 500U) / 1000U < 50000U) {
        ++ml;
    }
    EXPECT_EQ(volume, ml * 10'000U);
    EXPECT_EQ(money, (ml * 4567U + 500U) / 1000U);
    EXPECT_GE(money, 50000U);
    EXPECT_EQ(FromWireCode(Status(0x07)).state, PumpState::Finished);
}

TEST_F(LineTest, FlowGivesWholeLitresForWholeTimes) {
    // 40 l/min: every 3 s is 2 l exactly, however the time is stepped.
    SetPrice(0x07, 0x1B, 1000);
    Send(Request(0x07, 0x02));
    for (int i = 1; i <= 9; ++i) {
        clock_.Advance(3s);
        // Each reading is compared with the total since the start, not with the step before, so an
        // error that built up over the steps would show.
        EXPECT_EQ(Delivery(0x07).second, static_cast<std::uint64_t>(i) * 20'000'000U) << i;
    }
}

TEST_F(LineTest, VolumePresetDeliversExactlyThePresetLitres) {
    SetPrice(0x12, 0x1B, 4567);
    // Volume presets are in whole litres, low byte first: 0x10 0x00 is 0010.
    Send(Request(0x12, 0x06, {0x10, 0x00}));  // 10 l
    Send(Request(0x12, 0x02));
    // Far more than the 15 s that 10 l need, so the preset is what ends the delivery.
    clock_.Advance(10min);
    const auto [money, volume] = Delivery(0x12);
    EXPECT_EQ(volume, 100'000'000U);
    EXPECT_EQ(money, 45670U);
}

TEST_F(LineTest, TotalsGrowByEveryDelivery) {
    SetPrice(0x01, 0x1C, 1000);  // nozzle 2 at 10.00; delivery uses nozzle 1
    SetPrice(0x01, 0x1B, 5000);  // nozzle 1 at 50.00
    // Low byte first the digits read 00 12 34 56 00 00 00, that is 123,456,000,000 in units of
    // 1e-7.
    Send(
        Request(0x01, 0x50, {0, 0, 0, 0x56, 0x34, 0x12, 0}));  // first counter of nozzle 1: 12345.6
    for (int i = 0; i < 2; ++i) {
        Send(Request(0x01, 0x06, {0x05, 0x00}));  // 5 l
        Send(Request(0x01, 0x02));
        // 5 l take 7.5 s, so each delivery has reached its preset before the next one is set up.
        clock_.Advance(1min);
    }
    const Bytes first = Send(Request(0x01, 0x0D));
    // The two deliveries add 10 l, or 100,000,000 units, to the value written above; the
    // deliveries must not reset it.
    EXPECT_EQ(Field(first, 0, 7), 123'456'000'000U + 100'000'000U);
    const Bytes second = Send(Request(0x01, 0x2A));
    // This counter was not preset, so it holds the money of the two deliveries alone: 5 l at 50.00
    // each. Had nozzle 2's price of 10.00 been used, it would show 100.00.
    EXPECT_EQ(Field(second, 0, 6), 2U * 25000U * 1000U);  // 2 x 250.00, in 1e-5
    // Nozzle 2 delivered nothing.
    EXPECT_EQ(Field(Send(Request(0x01, 0x14)), 0, 7), 0U);
}

TEST_F(LineTest, StopSuspendsStartResumesSecondStopFinishes) {
    SetPrice(0x07, 0x1B, 1000);
    Send(Request(0x07, 0x02));
    clock_.Advance(3s);  // 2 l
    Send(Request(0x07, 0x03));
    EXPECT_EQ(FromWireCode(Status(0x07)).state, PumpState::Suspended);
    // On the wire "suspended" goes as 3; the driver turns it into 4.
    EXPECT_EQ(Status(0x07) & kStateMask, 3);
    // At full flow these 30 s would add 20 l.
    clock_.Advance(30s);
    EXPECT_EQ(Delivery(0x07).second, 20'000'000U);  // nothing flows while suspended
    // From the suspended state a start goes on with the same delivery: the 2 l stay and the next 3
    // s bring them to 4 l.
    Send(Request(0x07, 0x02));
    EXPECT_EQ(Status(0x07) & kStateMask, 4);  // fuelling goes as 4
    clock_.Advance(3s);
    EXPECT_EQ(Delivery(0x07).second, 40'000'000U);
    // The first stop only suspends; it takes the second to finish the delivery.
    Send(Request(0x07, 0x03));
    Send(Request(0x07, 0x03));
    EXPECT_EQ(FromWireCode(Status(0x07)).state, PumpState::Finished);
    // A new start begins a new delivery from zero.
    Send(Request(0x07, 0x02));
    EXPECT_EQ(Delivery(0x07).second, 0U);
}

TEST_F(LineTest, PriceLevelChoosesTheUnitPriceOfTheNextDelivery) {
    SetPrice(0x07, 0x1B, 4000);  // level 0
    SetPrice(0x07, 0x1F, 5000);  // level 1
    Send(Request(0x07, 0x25));
    EXPECT_NE(Status(0x07) & kFlagPriceLevel1, 0);
    Send(Request(0x07, 0x06, {0x01, 0x00}));  // 1 l
    Send(Request(0x07, 0x02));
    clock_.Advance(1min);
    EXPECT_EQ(Delivery(0x07).first, 5000U);
    const Bytes reply = Send(Request(0x07, 0x01));
    EXPECT_EQ(reply[4 + 12], 1);            // nozzle
    EXPECT_EQ(Field(reply, 13, 2), 5000U);  // unit price
}

TEST_F(LineTest, PresetIsRefusedWhileADeliveryRuns) {
    Send(Request(0x07, 0x02));
    // The refusal is silence: the protocol side of the line gets no reply at all, not an error
    // code.
    EXPECT_FALSE(line_.Handle(Request(0x07, 0x06, {0x05, 0x00})).has_value());
    Send(Request(0x07, 0x03));
    Send(Request(0x07, 0x03));
    EXPECT_TRUE(line_.Handle(Request(0x07, 0x06, {0x05, 0x00})).has_value());
    EXPECT_NE(Status(0x07) & kFlagPreset, 0);
}

TEST_F(LineTest, WithoutAutoLiftTheDeliveryWaitsForTheNozzle) {
    LineConfig config;
    config.autoLiftNozzle = 0;
    // A line of its own, since the fixture's has automatic lift and no dispenser 3. It shares
    // clock_, so advancing that moves both.
    DispenserLine line(config, clock_);
    line.Handle(Request(0x03, 0x02));
    EXPECT_EQ(line.View(3)->state, PumpState::Authorised);
    clock_.Advance(1min);
    // The minute before the lift must not count. Only the 3 s after it flow, which is why the
    // volume below is 2 l and not 42 l.
    EXPECT_EQ(line.View(3)->volume, 0U);
    line.LiftNozzle(3, 4);
    clock_.Advance(3s);
    EXPECT_EQ(line.View(3)->state, PumpState::Fuelling);
    EXPECT_EQ(line.View(3)->deliveryNozzle, 4);
    EXPECT_EQ(line.View(3)->volume, 20'000'000U);
    // Hanging up in mid-delivery finishes it at once, without the two stops a host would send.
    line.HangUp(3);
    EXPECT_EQ(line.View(3)->state, PumpState::Finished);
}

TEST_F(LineTest, PriceModeFlagShowsInTheStatus) {
    EXPECT_EQ(Status(0x32) & kFlagHostPriceMode, 0);
    Send(Request(0x32, 0x28, {0x01}));
    EXPECT_NE(Status(0x32) & kFlagHostPriceMode, 0);
}

struct FaultCase {
    FaultKind kind;
    // 0 leaves the size to the kind: a short reply then loses 1 byte, and noise puts 3 in front.
    int bytes;
    // What the state reply for dispenser 7 (8 bytes) becomes.
    std::size_t size;
    std::size_t startAt;  // position of the start byte
    bool checksumHolds;
};

std::string NameOf(const FaultCase& c) {
    return test::CaseName(std::string(protocol::NameOf(c.kind)) +
                          (c.bytes > 0 ? " " + std::to_string(c.bytes) + " bytes" : ""));
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << NameOf(c); }

class FaultTest : public LineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, ReplyIsDamagedAsAsked) {
    const auto& c = GetParam();
    // The fields are kind, count, bytes and delay; a count of -1 does not run out.
    line_.SetFault(7, Fault{c.kind, -1, c.bytes, {}});
    const auto reply = line_.Handle(Request(0x07, 0x0F));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->bytes.size(), c.size);
    EXPECT_EQ(reply->bytes[c.startAt], 0xAA);
    for (std::size_t i = 0; i < c.startAt; ++i) {
        // Noise that held 0xAA would move the apparent start of the frame; startAt is only
        // meaningful without it.
        EXPECT_NE(reply->bytes[i], 0xAA) << "noise must not hold a start byte";
    }
    // A checksum can be judged only on a whole frame. The shortened replies keep 7 and 3 bytes and
    // skip this.
    if (c.size - c.startAt == 8) {
        EXPECT_EQ(ChecksumHolds(std::span(reply->bytes).subspan(c.startAt)), c.checksumHolds);
    }
    // Another dispenser is not affected.
    EXPECT_EQ(Send(Request(0x12, 0x0F)).size(), 8U);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultTest,
                         ::testing::Values(FaultCase{FaultKind::BadChecksum, 0, 8, 0, false},
                                           FaultCase{FaultKind::ShortReply, 0, 7, 0, false},
                                           FaultCase{FaultKind::ShortReply, 5, 3, 0, false},
                                           FaultCase{FaultKind::NoiseBeforeStart, 0, 11, 3, true},
                                           FaultCase{FaultKind::NoiseBeforeStart, 6, 14, 6, true}),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                             return NameOf(param.param);
                         });

TEST_F(LineTest, SilentDispenserDoesNotExecuteTheRequest) {
    // The count of 1 covers the first start request only.
    line_.SetFault(7, Fault{FaultKind::Silent, 1, 0, {}});
    EXPECT_FALSE(line_.Handle(Request(0x07, 0x02)).has_value());
    // Silent means the request was never taken in, not merely that its reply was lost; otherwise
    // the dispenser would be fuelling by now.
    EXPECT_EQ(line_.View(7)->state, PumpState::Idle);
    // The counted fault is used up.
    Send(Request(0x07, 0x02));
    EXPECT_EQ(line_.View(7)->state, PumpState::Fuelling);
}

TEST_F(LineTest, LineFaultHitsEveryDispenserUntilCleared) {
    line_.SetLineFault(Fault{FaultKind::SlowReply, -1, 0, 300ms});
    for (const int address : {0x01, 0x07, 0x32}) {
        const auto reply = line_.Handle(Request(static_cast<std::uint8_t>(address), 0x0F));
        ASSERT_TRUE(reply.has_value());
        // The delay comes back as a value beside the bytes, so the test can check it without
        // waiting.
        EXPECT_EQ(reply->delay, Clock::Duration(300ms));
    }
    line_.SetLineFault(Fault{FaultKind::SlowBytes, -1, 0, 40ms});
    EXPECT_EQ(line_.Handle(Request(0x07, 0x0F))->byteGap, Clock::Duration(40ms));
    line_.ClearFaults();
    const auto reply = line_.Handle(Request(0x07, 0x0F));
    EXPECT_EQ(reply->delay, Clock::Duration{});
    EXPECT_EQ(reply->byteGap, Clock::Duration{});
}

TEST_F(LineTest, DispenserFaultTakesPrecedenceOverTheLines) {
    line_.SetLineFault(Fault{FaultKind::Silent, -1, 0, {}});
    // A dispenser's own fault replaces the line's and is not added to it: dispenser 7 answers,
    // with a bad checksum, although the line is set to silent.
    line_.SetFault(7, Fault{FaultKind::BadChecksum, -1, 0, {}});
    EXPECT_FALSE(line_.Handle(Request(0x12, 0x0F)).has_value());
    const auto reply = line_.Handle(Request(0x07, 0x0F));
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(ChecksumHolds(reply->bytes));
}

TEST(LineConfigTest, ScalesFollowTheDriversConfigurationByte) {
    struct Case {
        std::uint8_t config;
        int price;
        int amount;
    };
    // The two scales are equal in the cases without 0x40 in the byte and differ in those with it:
    // 0x46 gives 100 and 10, 0x4D gives 10 and 1000.
    for (const Case c :
         {Case{0x00, 1, 1}, Case{0x01, 10, 10}, Case{0x0E, 100, 100}, Case{0x46, 100, 10},
          Case{0x4D, 10, 1000}, Case{0xB1, 10, 10}, Case{0x03, 1000, 1000}}) {
        const auto line = LineConfig::FromDriverConfig(c.config);
        EXPECT_EQ(line.priceScale, c.price) << int{c.config};
        EXPECT_EQ(line.amountScale, c.amount) << int{c.config};
    }
}

TEST(LineConfigTest, UnusableConfigurationIsRefused) {
    LineConfig bad;
    bad.amountScale = 7;
    EXPECT_THROW(DispenserLine{bad}, std::invalid_argument);
    // Back to the defaults, so that each configuration has one thing wrong and the throw can only
    // be due to that.
    bad = {};
    bad.volumeStep = 3;  // does not divide a litre
    EXPECT_THROW(DispenserLine{bad}, std::invalid_argument);
    bad = {};
    bad.dispensers = {0};
    EXPECT_THROW(DispenserLine{bad}, std::invalid_argument);
}

}  // namespace
}  // namespace vm30::sim
