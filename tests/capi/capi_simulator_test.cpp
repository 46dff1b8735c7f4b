// vm30c against the embedded simulator through the kit's serial dispatcher:
// a whole delivery, the operations with figures, and line faults as status
// codes with the dispatcher's failure codes.
// CTest labels: threads
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capi_fixture.h"

namespace vm30::capitest {
namespace {

// Channel numbers count from 1: SetUp puts the device path at index 1 of its array, which makes it
// channel 2, and leaves the entry of channel 1 null.
constexpr std::int32_t kChannel = 2;

// googletest builds a new fixture for each test, so prices, totals and faults set in one test
// never reach the next.
class SimulatorTest : public ::testing::Test {
protected:
    // Each step needs the one before it: the line gives the device path, the dispatcher opens that
    // path, and the driver needs both the module and the dispatcher. A failed ASSERT leaves SetUp
    // at once and the test body is skipped, but TearDown still runs.
    void SetUp() override {
        vm30c_simulator_options sim{};
        ASSERT_EQ(vm30c_simulator_default_options(&sim), VM30C_OK);
        sim.time_factor = 60;         // 40 litres a second
        // One bit per dispenser, the lowest for number 1. Dispenser 9, which a test below asks
        // for, is therefore absent.
        sim.dispensers = 0x0000000F;  // 1..4
        ASSERT_EQ(vm30c_simulator_line(&sim, &line_), VM30C_OK);
        const char* path = nullptr;
        ASSERT_EQ(vm30c_simulator_device_path(line_, &path), VM30C_OK);
        const char* paths[] = {nullptr, path};
        vm30c_serial_options options{};
        ASSERT_EQ(vm30c_serial_default_options(&options), VM30C_OK);
        // A silent dispenser holds the caller for this whole time, so a short timeout keeps the
        // fault tests quick.
        options.response_timeout_ms = 80;
        options.byte_timeout_ms = 30;
        ASSERT_EQ(vm30c_serial_dispatcher(paths, 2, &options, &dispatcher_), VM30C_OK);
        ASSERT_EQ(vm30c_open_module(VM30_MODULE_PATH, &module_), VM30C_OK);
        // The driver gets the same configuration byte as the simulated line, so that both ends
        // agree on it.
        ASSERT_EQ(vm30c_create(module_, sim.config, 0, dispatcher_, &driver_), VM30C_OK);
        std::int32_t result = -1;
        ASSERT_EQ(vm30c_open_channel(driver_, kChannel, &result), VM30C_OK);
        ASSERT_EQ(result, 0);
    }
    // The driver goes first because it uses both the module's code and the dispatcher; the line
    // closes last because the dispatcher works on its device. EXPECT, unlike ASSERT, lets the
    // remaining handles be released after one call fails.
    void TearDown() override {
        EXPECT_EQ(vm30c_destroy(driver_), VM30C_OK);
        EXPECT_EQ(vm30c_close_module(module_), VM30C_OK);
        EXPECT_EQ(vm30c_destroy_dispatcher(dispatcher_), VM30C_OK);
        EXPECT_EQ(vm30c_simulator_close(line_), VM30C_OK);
    }

    // Makes one exchange on the line per call. It returns a value, so it can't use ASSERT, which
    // needs a void function; a failed call is recorded and the polling goes on.
    std::uint8_t PumpState(std::int32_t dispenser) {
        vm30c_dispenser_state state{};
        EXPECT_EQ(vm30c_get_state(driver_, kChannel, static_cast<std::uint8_t>(dispenser), &state),
                  VM30C_OK);
        return state.pump_state;
    }

    // Polls until the host code is 5, finished. The 100 rounds of 20 ms give at least 2 seconds,
    // while 10 litres at 40 litres a second take about 0.25 seconds.
    void WaitFinished(std::int32_t dispenser) {
        for (int i = 0; i < 100 && PumpState(dispenser) != 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // This ASSERT leaves only the helper: the calling test is marked as failed but still runs
        // its next lines.
        ASSERT_EQ(PumpState(dispenser), 5);
    }

    vm30c_simulator* line_ = nullptr;
    vm30c_dispatcher* dispatcher_ = nullptr;
    vm30c_module* module_ = nullptr;
    vm30c_driver* driver_ = nullptr;
};

// 50.00 at 12.35 a litre is about 4.05 litres, which the speeded-up line delivers in roughly a
// tenth of a second.
TEST_F(SimulatorTest, AWholeDeliveryByMoneyReadsAsThePreset) {
    ASSERT_EQ(vm30c_set_price(driver_, kChannel, 3, 1, 0, 12.35), VM30C_OK);
    ASSERT_EQ(vm30c_preset_amount(driver_, kChannel, 3, 50.0), VM30C_OK);
    std::int32_t result = -1;
    ASSERT_EQ(vm30c_start_dispenser(driver_, kChannel, 3, &result), VM30C_OK);
    EXPECT_EQ(result, 0);
    WaitFinished(3);
    double volume = 0;
    double money = 0;
    ASSERT_EQ(vm30c_read_delivery(driver_, kChannel, 3, &volume, &money), VM30C_OK);
    EXPECT_EQ(money, 50.0);
    vm30c_simulated_dispenser seen{};
    ASSERT_EQ(vm30c_simulator_read(line_, 3, &seen), VM30C_OK);
    // The simulator counts volume in units of 1e-7 litre, so 4.05 litres would be 40500000.
    EXPECT_DOUBLE_EQ(volume, static_cast<double>(seen.volume) / 1e7);
    // The delivery ends on a metering step and not exactly at 50 / 12.35, hence the small
    // tolerance; the money above must still equal the preset exactly.
    EXPECT_NEAR(volume, 50.0 / 12.35, 0.002);
    double pairVolume = 0;
    double pairMoney = 0;
    ASSERT_EQ(vm30c_read_delivery_pair(driver_, kChannel, 3, &pairVolume, &pairMoney), VM30C_OK);
    EXPECT_EQ(pairVolume, volume);
    EXPECT_EQ(pairMoney, 50.0);
    double volumeTotal = 0;
    double moneyTotal = 0;
    ASSERT_EQ(vm30c_read_totals(driver_, kChannel, 3, 1, &volumeTotal, &moneyTotal), VM30C_OK);
    // The new line starts its totals at zero, so they hold just this delivery. They are coarser
    // than the delivery figures, which is why 0.1 is allowed.
    EXPECT_NEAR(volumeTotal, volume, 0.1);
    EXPECT_NEAR(moneyTotal, 50.0, 0.1);
}

// 10 litres at 10.00 make exactly 100.00. This test also goes through the _ex form of the start
// call.
TEST_F(SimulatorTest, ADeliveryByVolumeStopsAtThePreset) {
    ASSERT_EQ(vm30c_set_price(driver_, kChannel, 1, 1, 0, 10.0), VM30C_OK);
    ASSERT_EQ(vm30c_preset_volume(driver_, kChannel, 1, 10), VM30C_OK);
    std::int32_t result = -1;
    ASSERT_EQ(vm30c_start_dispenser_ex(driver_, kChannel, 1, &result), VM30C_OK);
    WaitFinished(1);
    double volume = 0;
    double money = 0;
    ASSERT_EQ(vm30c_read_delivery(driver_, kChannel, 1, &volume, &money), VM30C_OK);
    EXPECT_EQ(volume, 10.0);
    EXPECT_EQ(money, 100.0);
}

// The simulated nozzles come with prices: nozzle 1 at level 0 costs 52.90.
TEST_F(SimulatorTest, ADeliveryWithoutAPriceSetCostsTheDefaultPrice) {
    // No price is set here, and none can be left from another test, so 10 litres cost 10 x 52.90 =
    // 529.00.
    ASSERT_EQ(vm30c_preset_volume(driver_, kChannel, 4, 10), VM30C_OK);
    std::int32_t result = -1;
    ASSERT_EQ(vm30c_start_dispenser_ex(driver_, kChannel, 4, &result), VM30C_OK);
    WaitFinished(4);
    double volume = 0;
    double money = 0;
    ASSERT_EQ(vm30c_read_delivery(driver_, kChannel, 4, &volume, &money), VM30C_OK);
    EXPECT_EQ(volume, 10.0);
    EXPECT_EQ(money, 529.0);
}

// No preset is given, so no preset limit can finish the delivery before the stop arrives.
TEST_F(SimulatorTest, StopSuspendsADeliveryAndTheStateCodeShowsIt) {
    ASSERT_EQ(vm30c_simulator_lift_nozzle(line_, 2, 1), VM30C_OK);
    std::int32_t result = -1;
    ASSERT_EQ(vm30c_start_dispenser(driver_, kChannel, 2, &result), VM30C_OK);
    ASSERT_EQ(vm30c_stop_dispenser_ex(driver_, kChannel, 2, 0), VM30C_OK);
    std::uint8_t code = 0;
    ASSERT_EQ(vm30c_get_state_code(driver_, kChannel, 2, &code), VM30C_OK);
    // The pump state sits in the low three bits; the mask drops the rest of the code.
    EXPECT_EQ(code & 7, 4);  // suspended
    // The first stop only suspends. A second one ends the delivery before the nozzle is hung up.
    ASSERT_EQ(vm30c_stop_dispenser(driver_, kChannel, 2), VM30C_OK);
    ASSERT_EQ(vm30c_simulator_hang_up(line_, 2), VM30C_OK);
}

TEST_F(SimulatorTest, TotalsAndPriceLevelsAreSet) {
    ASSERT_EQ(vm30c_set_total(driver_, kChannel, 4, 2, 1234.5), VM30C_OK);
    double volumeTotal = 0;
    double moneyTotal = 0;
    ASSERT_EQ(vm30c_read_totals(driver_, kChannel, 4, 2, &volumeTotal, &moneyTotal), VM30C_OK);
    EXPECT_EQ(volumeTotal, 1234.5);
    std::int32_t result = -1;
    ASSERT_EQ(vm30c_select_price_level(driver_, kChannel, 4, 1, &result), VM30C_OK);
    EXPECT_EQ(result, 0);
}

struct FaultCase {
    const char* name;
    // One of the VM30C_FAULT_ values, handed to the simulator as it is.
    std::int32_t kind;
    // The dispatcher's code expected in the error record; the status is VM30C_E_SERIAL_IO in each
    // case.
    std::int32_t failure;
};

class LineFault : public SimulatorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LineFault, IsSerialIoWithTheDispatchersCode) {
    // The 1 after the kind limits the fault to one reply, which lets the second query succeed.
    ASSERT_EQ(vm30c_simulator_set_fault(line_, 3, GetParam().kind, 1, 0, 0), VM30C_OK);
    std::uint8_t code = 0;
    ASSERT_EQ(vm30c_get_state_code(driver_, kChannel, 3, &code), VM30C_E_SERIAL_IO);
    const vm30c_error error = LastError(driver_);
    EXPECT_EQ(error.failure, GetParam().failure);
    EXPECT_STREQ(error.message_utf8, "Can't GetSost");
    // The fault was for one reply: the line answers again.
    EXPECT_EQ(vm30c_get_state_code(driver_, kChannel, 3, &code), VM30C_OK);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, LineFault,
                         ::testing::Values(FaultCase{"silent", VM30C_FAULT_SILENT, 1},
                                           FaultCase{"short", VM30C_FAULT_SHORT_REPLY, 2},
                                           FaultCase{"checksum", VM30C_FAULT_BAD_CHECKSUM, 0x1DE}),
                         [](const auto& param) { return std::string(param.param.name); });

// No one answers for dispenser 9, so the driver sees the same failure 1 as with a silent one. The
// simulator knows its own dispensers and rejects the number as an argument instead.
TEST_F(SimulatorTest, ADispenserNotOnTheLineIsSerialIoNoReply) {
    ASSERT_EQ(vm30c_stop_dispenser(driver_, kChannel, 9), VM30C_E_SERIAL_IO);
    EXPECT_EQ(LastError(driver_).failure, 1);
    vm30c_simulated_dispenser seen{};
    ASSERT_EQ(vm30c_simulator_read(line_, 9, &seen), VM30C_E_ARGUMENT);
    EXPECT_STREQ(LastError(nullptr).message_utf8, "simulated line: no dispenser 9 on the line");
}

// Needs no driver, so it runs without the fixture and reads its errors through LastError(nullptr).
// Several values lie just past their limit: 9 for 0..8, 33 for 0..32 and 1001 for 0..1000.
TEST(SimulatorOptions, AreChecked) {
    vm30c_simulator_options options{};
    ASSERT_EQ(vm30c_simulator_default_options(&options), VM30C_OK);
    options.time_factor = 0;
    vm30c_simulator* line = nullptr;
    ASSERT_EQ(vm30c_simulator_line(&options, &line), VM30C_E_ARGUMENT);
    EXPECT_STREQ(LastError(nullptr).message_utf8,
                 "time_factor and flow_litres_per_minute must be above 0");
    // The defaults are loaded again to replace the zero time factor; only then can the line be
    // made.
    ASSERT_EQ(vm30c_simulator_default_options(&options), VM30C_OK);
    ASSERT_EQ(vm30c_simulator_line(&options, &line), VM30C_OK);
    ASSERT_EQ(vm30c_simulator_set_fault(line, 0, 9, 1, 0, 0), VM30C_E_ARGUMENT);
    EXPECT_STREQ(LastError(nullptr).message_utf8, "fault kind 9 is outside 0..8");
    ASSERT_EQ(vm30c_simulator_set_fault(line, 0, VM30C_FAULT_FOREIGN_ADDRESS, 1, 33, 0),
              VM30C_E_ARGUMENT);
    EXPECT_STREQ(LastError(nullptr).message_utf8,
                 "the address a foreign reply claims, 33, is outside 0..32");
    ASSERT_EQ(vm30c_simulator_set_adapter(line, 1, 1001), VM30C_E_ARGUMENT);
    EXPECT_STREQ(LastError(nullptr).message_utf8, "adapter latency of 1001 ms is outside 0..1000");
    ASSERT_EQ(vm30c_simulator_set_adapter(nullptr, 1, 0), VM30C_E_ARGUMENT);
    ASSERT_EQ(vm30c_simulator_lift_nozzle(line, 1, 7), VM30C_E_ARGUMENT);
    // The rejected calls must leave the line usable enough to close normally.
    EXPECT_EQ(vm30c_simulator_close(line), VM30C_OK);
}

}  // namespace
}  // namespace vm30::capitest
