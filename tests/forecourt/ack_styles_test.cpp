// The service over a real device on every kind of line: dispensers that
// acknowledge with the reply flag or by sending the request back, answering
// at once or at line speed, behind an adapter that echoes and one that does
// not. Prices, the price level, presets, start and stop must each take
// once, with no exchange failing on the way.
//
// CTest labels: threads
#include <gtest/gtest.h>

#include <memory>

#include "ForecourtRig.h"
#include "protocol/PumpStates.h"
#include "protocol/SimulatedLine.h"
#include "support/LineKinds.h"

namespace vm30::forecourt::test {
namespace {

using vm30::test::AllLineKinds;
using vm30::test::LineKind;

class ServiceOnLine : public ::testing::TestWithParam<LineKind> {
protected:
    void SetUp() override {
        protocol::SimulatedLineOptions options;
        options.dispensers = {1};
        options.timeFactor = 30.0;
        GetParam().ApplyTo(options);
        line_ = protocol::StartSimulatedLine(options);
        Config config = SimulatedConfig(1, 1);
        config.channels[0].device = line_->DevicePath();
        // A failed exchange must show, not be absorbed by another attempt.
        config.channels[0].retries = 0;
        rig_ = std::make_unique<ForecourtRig>(config);
        ASSERT_TRUE(rig_->WaitAllOnline());
    }
    void TearDown() override {
        rig_.reset();
        line_.reset();
    }

    static constexpr const char* kPump = "/api/v1/pumps/1/1";
    std::unique_ptr<protocol::SimulatedLine> line_;
    std::unique_ptr<ForecourtRig> rig_;
};

TEST_P(ServiceOnLine, EveryCommandWithoutReplyDataTakesOnce) {
    const std::string pump = kPump;
    ASSERT_EQ(rig_->Put(pump + "/prices", R"({"nozzle": 1, "level": 1, "price": 55.55})").status,
              200);
    const Reply level = rig_->Put(pump + "/price-level", R"({"level": 1})");
    ASSERT_EQ(level.status, 200) << level.body.dump();
    EXPECT_NE(line_->Read(1).hostStatus & protocol::kFlagPriceLevel1, 0);

    const Reply authorised = rig_->Post(pump + "/authorize", R"({"volume": 2})");
    ASSERT_EQ(authorised.status, 200) << authorised.body.dump();
    json record;
    ASSERT_TRUE(WaitUntil([&] {
        const auto list = rig_->Get("/api/v1/transactions?limit=1").body["transactions"];
        if (list.empty()) {
            return false;
        }
        record = list[0];
        return true;
    }));
    EXPECT_DOUBLE_EQ(record["volume"].get<double>(), 2.0);
    EXPECT_EQ(record["unit_price"], 55.55);

    ASSERT_EQ(rig_->Post(pump + "/authorize", R"({"volume": 900})").status, 200);
    ASSERT_TRUE(rig_->WaitForState(1, 1, "fuelling"));
    const Reply stopped = rig_->Post(pump + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body.dump();
    EXPECT_EQ(stopped.body["state"], "suspended");
    EXPECT_EQ(rig_->Post(pump + "/stop").body["state"], "finished");

    const Reply stats = rig_->Get("/api/v1/line-stats");
    ASSERT_EQ(stats.body["channels"].size(), 1U);
    EXPECT_EQ(stats.body["channels"][0]["failed"], 0) << stats.body.dump();
}

INSTANTIATE_TEST_SUITE_P(Lines, ServiceOnLine, ::testing::ValuesIn(AllLineKinds()),
                         [](const auto& param) { return param.param.Name(); });

}  // namespace
}  // namespace vm30::forecourt::test
