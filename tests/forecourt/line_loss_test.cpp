// A line that disappears in the middle of a delivery: its pumps go offline,
// the delivery goes on at the dispenser, and when the line comes back the
// transaction is completed with the dispenser's own figures.
//
// CTest labels: threads
#include <gtest/gtest.h>

#include "forecourt/SimulatedChannel.h"
#include "tests/forecourt/ForecourtRig.h"

namespace vm30::forecourt::test {
namespace {

TEST(LineLossTest, ADeliveryDuringALostLineIsRecordedWhenTheLineReturns) {
    ForecourtRig rig(SimulatedConfig(1, 2, 20.0));  // 13.3 l/s
    ASSERT_TRUE(rig.WaitAllOnline());
    SimulatedChannel& line = *rig.Service().Simulation(1);
    ASSERT_EQ(rig.Post("/api/v1/pumps/1/1/authorize", R"({"volume": 40})").status, 200);
    ASSERT_TRUE(rig.WaitForState(1, 1, "fuelling"));

    line.DropLine();
    ASSERT_TRUE(rig.WaitForState(1, 1, "offline"));
    const json offline = rig.Pump(1, 1);
    EXPECT_FALSE(offline["online"].get<bool>());
    EXPECT_TRUE(offline["last_error"].is_string());
    EXPECT_EQ(rig.Post("/api/v1/pumps/1/1/stop").status, 503);
    // The dispenser finishes on its own while nobody can reach it.
    ASSERT_TRUE(WaitUntil([&] { return line.Pump(1)->state == 5; }));
    EXPECT_TRUE(rig.Get("/api/v1/transactions").body["transactions"].empty());

    line.RestoreLine();
    ASSERT_TRUE(WaitUntil([&] { return !rig.Pump(1, 1)["transaction_id"].is_null(); }));
    const json pump = rig.Pump(1, 1);
    EXPECT_TRUE(pump["online"].get<bool>());
    EXPECT_EQ(pump["state"], "finished");
    const auto list = rig.Get("/api/v1/transactions").body["transactions"];
    ASSERT_EQ(list.size(), 1U);
    const SimulatedPump sim = *line.Pump(1);
    EXPECT_DOUBLE_EQ(list[0]["volume"].get<double>(), 40.0);
    EXPECT_DOUBLE_EQ(list[0]["volume"].get<double>(), sim.volume);
    EXPECT_DOUBLE_EQ(list[0]["amount"].get<double>(), sim.money);
    EXPECT_NEAR(list[0]["totals_after"][0]["first"].get<double>() -
                    list[0]["totals_before"][0]["first"].get<double>(),
                40.0, 1e-9);
    EXPECT_GE(rig.Get("/api/v1/line-stats").body["channels"][0]["reopens"].get<int>(), 1);
}

}  // namespace
}  // namespace vm30::forecourt::test
