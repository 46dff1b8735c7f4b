// Every host operation end to end: the loaded module, the serial dispatcher,
// a pseudo-terminal and the simulated dispensers. What the host asks for
// must arrive at the dispenser, and what the dispenser has must reach the
// host.
//
// CTest labels: threads
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "protocol/PumpStates.h"
#include "tests/e2e/StationFixture.h"

namespace vm30::e2e {
namespace {

using sim::PresetKind;
using sim::PumpState;

// Adds nothing to the station fixture but a suite name of its own, which also goes into the link
// path of the pseudo-terminal.
class CommandsTest : public StationTest {};

struct PriceCase {
    int nozzle;
    int level;
    double price;
    // The price as the dispenser stores it, in hundredths: 45.67 becomes 4567.
    std::uint16_t field;

    // googletest finds this by argument-dependent lookup and uses it to describe a failing case;
    // without it the report would show raw bytes.
    friend void PrintTo(const PriceCase& c, std::ostream* os) {
        *os << "nozzle " << c.nozzle << ", level " << c.level << ": " << c.price << " as "
            << c.field;
    }
};

class PriceTest : public StationTest, public ::testing::WithParamInterface<PriceCase> {};

// Sets one price and then checks all twelve fields of the dispenser, six nozzles with two levels
// each. The other eleven must still be 0, so a price that lands in the wrong place fails twice:
// once where it is missing and once where it turned up.
TEST_P(PriceTest, PriceReachesTheNozzleAndLevel) {
    const auto& c = GetParam();
    Driver().SetPrice(kChannel, 12, c.nozzle, c.level, 0, c.price);
    const auto view = View(12);
    for (int n = 1; n <= 6; ++n) {
        for (int level = 0; level <= 1; ++level) {
            // The nozzle counts from 1 and the level from 0, so only the nozzle is shifted when
            // used as an index.
            const auto expected = n == c.nozzle && level == c.level ? c.field : 0;
            EXPECT_EQ(view.nozzles[static_cast<std::size_t>(n - 1)]
                          .priceField[static_cast<std::size_t>(level)],
                      expected)
                << "nozzle " << n << " level " << level;
        }
    }
}

// Nozzles 3 and 4 take their codes in descending order; a mix-up would land
// the price on the other nozzle.
INSTANTIATE_TEST_SUITE_P(NozzlesAndLevels, PriceTest,
                         ::testing::Values(PriceCase{1, 0, 45.67, 4567},
                                           PriceCase{2, 1, 12.35, 1235},
                                           PriceCase{3, 0, 99.94, 9994}, PriceCase{4, 1, 0.01, 1},
                                           PriceCase{5, 0, 50.0, 5000}, PriceCase{6, 1, 7.5, 750},
                                           PriceCase{3, 1, 33.33, 3333},
                                           PriceCase{4, 0, 44.44, 4444}),
                         [](const ::testing::TestParamInfo<PriceCase>& param) {
                             // Gives names such as nozzle3_level1. Each pair of nozzle and level
                             // may appear only once in the list, as googletest refuses duplicate
                             // names.
                             return "nozzle" + std::to_string(param.param.nozzle) + "_level" +
                                    std::to_string(param.param.level);
                         });

TEST_F(CommandsTest, PriceModeCommandPrecedesPricesWhenConfigured) {
    // Replaces the station that SetUp built, so the dispensers start afresh. The configuration
    // becomes 0x49 | 0x80 = 0xC9, and the added bit makes SetPrice switch the dispenser to host
    // prices first.
    Build(kConfig | 0x80);
    EXPECT_FALSE(View(7).hostPriceMode);
    Driver().SetPrice(kChannel, 7, 1, 0, 0, 10.0);
    EXPECT_TRUE(View(7).hostPriceMode);
    EXPECT_EQ(View(7).nozzles[0].priceField[0], 1000);
}

// Dispensers 7 and 12 share the line, so 12 shows whether the command was taken by a dispenser it
// wasn't addressed to. Going back to level 0 proves that both directions work.
TEST_F(CommandsTest, PriceLevelSelectionReachesTheAddressedDispenserOnly) {
    EXPECT_EQ(Driver().SelectPriceLevel(kChannel, 7, 1), 0);
    EXPECT_EQ(View(7).priceLevel, 1);
    EXPECT_EQ(View(12).priceLevel, 0);
    EXPECT_EQ(Driver().SelectPriceLevel(kChannel, 7, 0), 0);
    EXPECT_EQ(View(7).priceLevel, 0);
}

// Volume arrives in whole litres, 25.0 as 25, and money in hundredths, 123.45 as 12345. A
// dispenser holds one pending preset, so the second replaces the first.
TEST_F(CommandsTest, PresetsReachTheDispenser) {
    Driver().PresetVolume(kChannel, 7, 0, 0, 25.0);
    EXPECT_EQ(View(7).pending.kind, PresetKind::Volume);
    EXPECT_EQ(View(7).pending.value, 25U);
    Driver().PresetAmount(kChannel, 7, 0, 0, 123.45);
    EXPECT_EQ(View(7).pending.kind, PresetKind::Money);
    EXPECT_EQ(View(7).pending.value, 12345U);
}

TEST_F(CommandsTest, StartStopAndStateFollowThePumpStateModel) {
    // The actions are plain function pointers, which works because the lambdas capture nothing.
    struct Step {
        const char* what;
        void (*act)(TVM30&);
        PumpState expected;
    };
    // The order matters, since each step starts from the state the previous one left. The same
    // stop command suspends a running delivery but finishes a suspended one.
    const Step steps[] = {
        {"fresh", [](TVM30&) {}, PumpState::Idle},
        {"start", [](TVM30& d) { d.StartDispenser(kChannel, 7, 0); }, PumpState::Fuelling},
        {"stop", [](TVM30& d) { d.StopDispenser(kChannel, 7, 0); }, PumpState::Suspended},
        {"start again", [](TVM30& d) { d.StartDispenserEx(kChannel, 7, 1, 1); },
         PumpState::Fuelling},
        {"stop", [](TVM30& d) { d.StopDispenserEx(kChannel, 7, 0, 0); }, PumpState::Suspended},
        {"second stop", [](TVM30& d) { d.StopDispenser(kChannel, 7, 0); }, PumpState::Finished},
    };
    // Compares the simulator's own state with what the host reads through GetState and
    // GetStateCode, so an error in either decoding shows up at the step that caused it.
    for (const auto& step : steps) {
        step.act(Driver());
        EXPECT_EQ(View(7).state, step.expected) << step.what;
        DispenserState state{};
        Driver().GetState(kChannel, 7, 0, state);
        // The driver's swap turns the wire codes back into the host codes.
        EXPECT_EQ(state.PumpState, protocol::InfoOf(step.expected).hostCode) << step.what;
        EXPECT_EQ(state.StatusByte, View(7).hostStatus) << step.what;
        EXPECT_EQ(Driver().GetStateCode(kChannel, 7), View(7).hostStatus) << step.what;
    }
}

TEST_F(CommandsTest, MoneyDeliveryReadsExactlyThePreset) {
    Driver().SetPrice(kChannel, 7, 1, 0, 0, 52.99);
    Driver().PresetAmount(kChannel, 7, 0, 0, 500.0);
    Driver().StartDispenser(kChannel, 7, 0);
    Run(5s);
    double volume = 0.0;
    double money = 0.0;
    Driver().ReadDeliveryPair(kChannel, 7, volume, money);
    EXPECT_DOUBLE_EQ(volume, 3.333);
    EXPECT_DOUBLE_EQ(money, 176.62);  // 3.333 l x 52.99 = 176.6157

    // 500 / 52.99 is about 9.44 litres, or 14.2 s of flow, so another minute on the manual clock
    // is more than enough.
    Run(60s);
    EXPECT_EQ(View(7).state, PumpState::Finished);
    // The dispenser stopped on the metering step that passed the preset...
    EXPECT_EQ(View(7).money, 50001U);
    // The volume is the return value and the money comes back through the reference.
    volume = Driver().ReadDelivery(kChannel, 7, money);
    // ...and the host sees the amount it asked for.
    EXPECT_EQ(money, 500.0);
    EXPECT_DOUBLE_EQ(volume, static_cast<double>(View(7).volume) / 1e7);
    Driver().StopDispenser(kChannel, 7, 0);
}

TEST_F(CommandsTest, VolumeDeliveryReadsTheComputedMoney) {
    Driver().SetPrice(kChannel, 12, 1, 0, 0, 52.99);
    Driver().PresetAmount(kChannel, 12, 0, 0, 529.95);  // replaced by the volume preset
    Driver().PresetVolume(kChannel, 12, 0, 0, 10.0);
    Driver().StartDispenser(kChannel, 12, 0);
    Run(60s);
    double money = 0.0;
    const double volume = Driver().ReadDelivery(kChannel, 12, money);
    EXPECT_EQ(volume, 10.0);
    EXPECT_DOUBLE_EQ(money, 529.9);
}

TEST_F(CommandsTest, TotalsGrowByTheDeliveredVolumeAndMoney) {
    Driver().SetPrice(kChannel, 1, 2, 0, 0, 52.99);
    // Starting from -1 shows that the zeros below were really written by the call.
    double first = -1.0;
    double second = -1.0;
    Driver().ReadTotals(kChannel, 1, 2, first, second, 0, 0);
    EXPECT_EQ(first, 0.0);
    EXPECT_EQ(second, 0.0);
    // Deliveries are made on nozzle 2.
    line_->LiftNozzle(1, 2);
    // 10 and 5 litres need 15 s and 7.5 s of flow, so each run of 60 s completes. The nozzle stays
    // lifted for both.
    for (const double litres : {10.0, 5.0}) {
        Driver().PresetVolume(kChannel, 1, 0, 0, litres);
        Driver().StartDispenser(kChannel, 1, 0);
        Run(60s);
        EXPECT_EQ(View(1).state, PumpState::Finished);
    }
    Driver().ReadTotals(kChannel, 1, 2, first, second, 0, 0);
    EXPECT_DOUBLE_EQ(first, 15.0);
    // 529.90 + 264.95 = 794.85; the counter reaches the host with one decimal.
    EXPECT_DOUBLE_EQ(second, 794.8);
    // Nozzle 1 delivered nothing; its counter must not have grown with that of nozzle 2.
    Driver().ReadTotals(kChannel, 1, 1, first, second, 0, 0);
    EXPECT_EQ(first, 0.0);
}

TEST_F(CommandsTest, SetTotalReachesTheFirstCounterAndDeliveriesAddToIt) {
    Driver().SetTotal(kChannel, 32, 4, 12345.6, 0, 0, 0);
    // Index 3 is nozzle 4, and the counter is in units of 1e-7 litre: 12345.6 x 10000000 =
    // 123456000000.
    EXPECT_EQ(View(32).nozzles[3].volumeTotal, 123'456'000'000U);
    Driver().SetPrice(kChannel, 32, 4, 0, 0, 10.0);
    line_->LiftNozzle(32, 4);
    Driver().PresetVolume(kChannel, 32, 0, 0, 3.0);
    Driver().StartDispenser(kChannel, 32, 0);
    Run(60s);
    double first = 0.0;
    double second = 0.0;
    // The volume counter goes on from the value set, 12345.6 + 3.0. The money counter was not set,
    // so it holds only 3 x 10.00.
    Driver().ReadTotals(kChannel, 32, 4, first, second, 0, 0);
    EXPECT_DOUBLE_EQ(first, 12348.6);
    EXPECT_DOUBLE_EQ(second, 30.0);
}

// The manual clock stands still between runs, so a reading in the middle of a delivery is exact:
// after round 3 it is 6 litres and 240.00.
TEST_F(CommandsTest, DeliveryIsReadWhileItRuns) {
    Driver().SetPrice(kChannel, 7, 1, 0, 0, 40.0);
    Driver().StartDispenser(kChannel, 7, 0);
    double last = 0.0;
    for (int i = 1; i <= 4; ++i) {
        Run(3s);  // 2 l each at 40 l/min
        double volume = 0.0;
        double money = 0.0;
        Driver().ReadDeliveryPair(kChannel, 7, volume, money);
        EXPECT_DOUBLE_EQ(volume, 2.0 * i);
        EXPECT_DOUBLE_EQ(money, 80.0 * i);
        EXPECT_GT(volume, last);
        last = volume;
    }
}

}  // namespace
}  // namespace vm30::e2e
