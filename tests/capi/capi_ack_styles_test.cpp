// vm30c through the kit's serial dispatcher on every kind of line:
// dispensers that acknowledge with the reply flag or by sending the request
// back, answering at once or at line speed, behind an adapter that echoes
// and one that does not. A fresh dispatcher knows nothing of the line, so
// its first exchange is the start itself.
// CTest labels: threads
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "capi_fixture.h"
#include "protocol/PumpStates.h"
#include "protocol/SimulatedLine.h"
#include "support/LineKinds.h"

namespace vm30::capitest {
namespace {

using vm30::test::AllLineKinds;
using vm30::test::LineKind;

constexpr std::int32_t kChannel = 1;
constexpr std::int32_t kDispenser = 3;

class CInterfaceOnLine : public ::testing::TestWithParam<LineKind> {
protected:
    void SetUp() override {
        protocol::SimulatedLineOptions sim;
        sim.dispensers = {kDispenser};
        sim.timeFactor = 60.0;
        GetParam().ApplyTo(sim);
        line_ = protocol::StartSimulatedLine(sim);
        const std::string path = line_->DevicePath();
        const char* paths[] = {path.c_str()};
        vm30c_serial_options options{};
        ASSERT_EQ(vm30c_serial_default_options(&options), VM30C_OK);
        ASSERT_EQ(vm30c_serial_dispatcher(paths, 1, &options, &dispatcher_), VM30C_OK);
        ASSERT_EQ(vm30c_open_module(VM30_MODULE_PATH, &module_), VM30C_OK);
        ASSERT_EQ(vm30c_create(module_, sim.config, 0, dispatcher_, &driver_), VM30C_OK);
        std::int32_t result = -1;
        ASSERT_EQ(vm30c_open_channel(driver_, kChannel, &result), VM30C_OK);
        ASSERT_EQ(result, 0);
    }
    void TearDown() override {
        EXPECT_EQ(vm30c_destroy(driver_), VM30C_OK);
        EXPECT_EQ(vm30c_close_module(module_), VM30C_OK);
        EXPECT_EQ(vm30c_destroy_dispatcher(dispatcher_), VM30C_OK);
        line_.reset();
    }

    vm30c_dispenser_state State() {
        vm30c_dispenser_state state{};
        EXPECT_EQ(vm30c_get_state(driver_, kChannel, kDispenser, &state), VM30C_OK);
        return state;
    }

    std::unique_ptr<protocol::SimulatedLine> line_;
    vm30c_dispatcher* dispatcher_ = nullptr;
    vm30c_module* module_ = nullptr;
    vm30c_driver* driver_ = nullptr;
};

TEST_P(CInterfaceOnLine, StartStopPresetsAndPriceLevelEachTake) {
    std::int32_t result = -1;
    ASSERT_EQ(vm30c_start_dispenser(driver_, kChannel, kDispenser, &result), VM30C_OK)
        << "the first exchange on the line";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(State().pump_state, 3);  // fuelling
    ASSERT_EQ(vm30c_stop_dispenser(driver_, kChannel, kDispenser), VM30C_OK);
    EXPECT_EQ(State().pump_state, 4);  // suspended
    ASSERT_EQ(vm30c_stop_dispenser_ex(driver_, kChannel, kDispenser, 0), VM30C_OK);
    EXPECT_EQ(State().pump_state, 5);  // finished

    ASSERT_EQ(vm30c_select_price_level(driver_, kChannel, kDispenser, 1, &result), VM30C_OK);
    EXPECT_NE(State().status_byte & protocol::kFlagPriceLevel1, 0);
    ASSERT_EQ(vm30c_set_price(driver_, kChannel, kDispenser, 1, 1, 20.0), VM30C_OK);
    ASSERT_EQ(vm30c_preset_amount(driver_, kChannel, kDispenser, 500.0), VM30C_OK);
    ASSERT_EQ(vm30c_preset_volume(driver_, kChannel, kDispenser, 2.0), VM30C_OK);
    ASSERT_EQ(vm30c_start_dispenser_ex(driver_, kChannel, kDispenser, &result), VM30C_OK);
    for (int i = 0; i < 200 && State().pump_state != 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double volume = 0;
    double money = 0;
    ASSERT_EQ(vm30c_read_delivery(driver_, kChannel, kDispenser, &volume, &money), VM30C_OK);
    EXPECT_EQ(volume, 2.0) << "the volume preset, the last one sent, counts";
    EXPECT_EQ(money, 40.0) << "at the price of level 1";
}

INSTANTIATE_TEST_SUITE_P(Lines, CInterfaceOnLine, ::testing::ValuesIn(AllLineKinds()),
                         [](const auto& param) { return param.param.Name(); });

}  // namespace
}  // namespace vm30::capitest
