// Each sale recorded as the dispenser metered it, through the whole service
// on simulated dispensers on pseudo-terminals: a delivery too small and too
// quick for any poll, an unlimited delivery after a money preset, prices set
// while fuelling, and the order in which a POS hears that a pump finished.
//
// CTest labels: threads
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "forecourt/SimulatedChannel.h"
#include "tests/forecourt/ForecourtRig.h"

namespace vm30::forecourt::test {
namespace {

constexpr const char* kPump = "/api/v1/pumps/1/1";

// One dispenser; `timeFactor` 0.05 is 2 l/min: a millilitre (0.05 money at
// 52.30) every 30 ms.
class SaleTest : public ::testing::Test {
protected:
    void Start(double timeFactor, bool paced) {
        Config config = SimulatedConfig(1, 1, timeFactor);
        config.simulation.pace = paced;
        // Paced at 4800 bit/s an exchange takes tens of milliseconds.
        config.channels[0].responseTimeoutMs = 400;
        rig_ = std::make_unique<ForecourtRig>(config);
        ASSERT_TRUE(rig_->WaitAllOnline());
    }

    [[nodiscard]] SimulatedPump Simulated() const {
        return *rig_->Service().Simulation(1)->Pump(1);
    }

    // The newest transaction once there are `count`.
    [[nodiscard]] json Recorded(std::size_t count) const {
        json list;
        EXPECT_TRUE(WaitUntil([&] {
            list = rig_->Get("/api/v1/transactions").body["transactions"];
            return list.size() >= count;
        })) << "transactions: "
            << list.dump();
        return list.empty() ? json() : list[0];
    }

    // Hangs the nozzle up at the dispenser once it has metered `money`.
    void HangUpAt(double money) const {
        ASSERT_TRUE(WaitUntil([&] { return Simulated().money >= money; }, 30s));
        rig_->Service().Simulation(1)->HangUp(1);
    }

    std::unique_ptr<ForecourtRig> rig_;
};

struct SmallCase {
    double preset;
    std::optional<int> nozzle;  // what the record can tell
};

// 0.50 on a paced line ends between two polls, below the volume counter's
// one decimal: only the final readout and the money counter show it. 0.05
// is below the tolerance a driver object applies to the preset it holds
// (0 when it holds none). Its one millilitre costs 0.05 at either nozzle's
// price and no counter shows which: the record names no nozzle rather than
// guess one.
TEST_F(SaleTest, ADeliveryNoPollSawIsRecordedFromItsFinalReadout) {
    Start(30.0, true);
    std::size_t count = 0;
    for (const SmallCase c : {SmallCase{0.5, 1}, SmallCase{0.05, std::nullopt}}) {
        const double preset = c.preset;
        SCOPED_TRACE(preset);
        ASSERT_TRUE(rig_->WaitForState(1, 1, count == 0 ? "idle" : "finished"));
        ASSERT_EQ(rig_->Post(std::string(kPump) + "/authorize",
                             "{\"amount\": " + std::to_string(preset) + "}")
                      .status,
                  200);
        const json t = Recorded(++count);
        const SimulatedPump sim = Simulated();
        ASSERT_GT(sim.volume, 0.0);
        ASSERT_LT(sim.volume, 0.05);
        EXPECT_DOUBLE_EQ(t["volume"].get<double>(), sim.volume);
        EXPECT_DOUBLE_EQ(t["amount"].get<double>(), preset);  // within the preset's tolerance
        EXPECT_DOUBLE_EQ(t["metered_amount"].get<double>(), sim.money);
        EXPECT_GT(sim.money, 0.0);
        if (c.nozzle) {
            EXPECT_EQ(t["nozzle"], *c.nozzle);
            EXPECT_DOUBLE_EQ(t["unit_price"].get<double>(), 52.30);
        } else {
            EXPECT_TRUE(t["nozzle"].is_null());
            EXPECT_TRUE(t["unit_price"].is_null());
        }
    }
}

// The driver object that sent the money preset keeps it; a later delivery
// without a preset must still be what it metered, not that preset.
TEST_F(SaleTest, AnUnlimitedDeliveryAfterAMoneyPresetIsWhatTheDispenserMetered) {
    Start(0.05, false);
    ASSERT_EQ(rig_->Post(std::string(kPump) + "/authorize", R"({"amount": 1.0})").status, 200);
    const json first = Recorded(1);
    EXPECT_DOUBLE_EQ(first["amount"].get<double>(), 1.0);
    ASSERT_TRUE(rig_->WaitForState(1, 1, "finished"));
    ASSERT_EQ(rig_->Post(std::string(kPump) + "/authorize", "{}").status, 200);
    HangUpAt(0.93);  // within 0.11 of the last preset
    const json second = Recorded(2);
    const SimulatedPump sim = Simulated();
    ASSERT_LT(std::fabs(sim.money - 1.0), 0.11);
    ASSERT_NE(sim.money, 1.0);
    EXPECT_TRUE(second["preset"].is_null());
    EXPECT_DOUBLE_EQ(second["amount"].get<double>(), sim.money);
    EXPECT_DOUBLE_EQ(second["metered_amount"].get<double>(), sim.money);
    EXPECT_DOUBLE_EQ(second["volume"].get<double>(), sim.volume);
}

// A price or level set while fuelling waits; the delivery keeps the price
// it started at, and the next one has the new one.
TEST_F(SaleTest, PricesSetWhileFuellingArePendingUntilTheDeliveryEnds) {
    Start(0.05, false);
    ASSERT_EQ(rig_->Post(std::string(kPump) + "/authorize", "{}").status, 200);
    ASSERT_TRUE(rig_->WaitForState(1, 1, "fuelling"));
    const Reply price =
        rig_->Put(std::string(kPump) + "/prices", R"({"nozzle": 1, "level": 1, "price": 60.0})");
    ASSERT_EQ(price.status, 202) << price.body.dump();
    EXPECT_EQ(price.body["pending"]["prices"],
              json::parse(R"([{"level":1,"nozzle":1,"price":60.0}])"));
    EXPECT_EQ(price.body["nozzles"][0]["prices"], json({52.30, 53.10}));
    const Reply level = rig_->Put(std::string(kPump) + "/price-level", R"({"level": 1})");
    ASSERT_EQ(level.status, 202) << level.body.dump();
    EXPECT_EQ(level.body["pending"]["price_level"], 1);
    EXPECT_EQ(level.body["price_level"], 0);
    HangUpAt(0.5);
    const json first = Recorded(1);
    EXPECT_DOUBLE_EQ(first["unit_price"].get<double>(), 52.30);
    EXPECT_NEAR(first["unit_price"].get<double>() * first["volume"].get<double>(),
                first["amount"].get<double>(), 0.005 + 1e-9);
    ASSERT_TRUE(WaitUntil([&] { return rig_->Pump(1, 1)["pending"].is_null(); }));
    const json pump = rig_->Pump(1, 1);
    EXPECT_EQ(pump["price_level"], 1);
    EXPECT_EQ(pump["nozzles"][0]["prices"], json({52.30, 60.0}));
    // The dispenser itself was given them: the next delivery costs 60.00.
    ASSERT_EQ(rig_->Post(std::string(kPump) + "/authorize", "{}").status, 200);
    HangUpAt(0.5);
    const json second = Recorded(2);
    EXPECT_DOUBLE_EQ(second["unit_price"].get<double>(), 60.0);
    EXPECT_NEAR(60.0 * second["volume"].get<double>(), second["amount"].get<double>(),
                0.005 + 1e-9);
    EXPECT_DOUBLE_EQ(second["amount"].get<double>(), Simulated().money);
}

// A POS acting on `finished` must already have, or get with it, the
// transaction and its figures.
TEST_F(SaleTest, FinishedIsPublishedOnlyWithOrAfterItsTransaction) {
    Start(30.0, false);
    const auto events = rig_->Service().Events().Subscribe();
    ASSERT_TRUE(events);
    ASSERT_EQ(rig_->Post(std::string(kPump) + "/authorize", R"({"volume": 3})").status, 200);
    std::optional<json> transaction;
    std::optional<json> finished;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!finished && std::chrono::steady_clock::now() < until) {
        const auto event = events->Next(100ms);
        if (!event) {
            continue;
        }
        const json data = json::parse(event->data);
        if (event->type == "transaction") {
            transaction = data;
        } else if (event->type == "pump" && data["state"] == "finished") {
            finished = data;
            ASSERT_TRUE(transaction) << "finished before its transaction: " << event->data;
        }
    }
    rig_->Service().Events().Unsubscribe(events);
    ASSERT_TRUE(finished);
    EXPECT_EQ((*finished)["transaction_id"], (*transaction)["id"]);
    EXPECT_DOUBLE_EQ((*finished)["amount"].get<double>(), (*transaction)["amount"].get<double>());
    EXPECT_DOUBLE_EQ((*finished)["volume"].get<double>(), 3.0);
}

}  // namespace
}  // namespace vm30::forecourt::test
