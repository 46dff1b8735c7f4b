// The emergency stop latches: authorisations queued behind it never start a
// pump, nothing starts one until it is released, and a restart keeps it.
// Paced lines, so that commands really queue up behind each other.
//
// CTest labels: threads
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "forecourt/SimulatedChannel.h"
#include "tests/forecourt/ForecourtRig.h"

namespace vm30::forecourt::test {
namespace {

constexpr int kDispensers = 4;

Config PacedConfig() {
    Config config = SimulatedConfig(1, kDispensers, 0.05);  // 2 l/min: fuelling for minutes
    config.simulation.pace = true;
    config.channels[0].responseTimeoutMs = 400;
    return config;
}

std::string Authorize(int dispenser) {
    return "/api/v1/pumps/1/" + std::to_string(dispenser) + "/authorize";
}

bool AnyDelivering(Forecourt& service) {
    for (int d = 1; d <= kDispensers; ++d) {
        const int state = service.Simulation(1)->Pump(d)->state;
        if (state == static_cast<int>(PumpState::Authorised) ||
            state == static_cast<int>(PumpState::Fuelling)) {
            return true;
        }
    }
    return false;
}

TEST(EmergencyStopTest, HoldsAgainstQueuedAuthorisationsAndAcrossARestartUntilReleased) {
    auto dir = std::make_shared<TempDir>();
    {
        ForecourtRig rig(PacedConfig(), dir);
        ASSERT_TRUE(rig.WaitAllOnline());
        // Authorisations queue on the one paced line; the stop comes among them.
        std::vector<std::thread> clients;
        std::array<int, kDispensers + 1> statuses{};
        for (int d = 1; d <= kDispensers; ++d) {
            clients.emplace_back([&, d] {
                statuses.at(static_cast<std::size_t>(d)) = rig.Post(Authorize(d), "{}").status;
            });
        }
        std::this_thread::sleep_for(30ms);
        const Reply stop = rig.Post("/api/v1/emergency-stop", "");
        for (auto& client : clients) {
            client.join();
        }
        ASSERT_EQ(stop.status, 200) << stop.body.dump();
        for (const int status : statuses) {
            EXPECT_TRUE(status == 0 || status == 200 || status == 423) << status;
        }
        // Whatever got in before the stop was stopped; nothing after it started.
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_FALSE(AnyDelivering(rig.Service()));
            std::this_thread::sleep_for(20ms);
        }
        const Reply refused = rig.Post(Authorize(1), "{}");
        EXPECT_EQ(refused.status, 423);
        EXPECT_NE(refused.body["error"]["message"].get<std::string>().find("emergency stop"),
                  std::string::npos);
        EXPECT_EQ(rig.Get("/api/v1/emergency-stop").body, json({{"latched", true}}));
    }
    ForecourtRig rig(PacedConfig(), dir);  // the same database
    ASSERT_TRUE(rig.WaitAllOnline());
    EXPECT_EQ(rig.Get("/api/v1/emergency-stop").body, json({{"latched", true}}));
    EXPECT_EQ(rig.Post(Authorize(2), "{}").status, 423);
    const auto events = rig.Service().Events().Subscribe();
    ASSERT_EQ(rig.Post("/api/v1/emergency-stop/release", "").status, 200);
    EXPECT_EQ(rig.Post("/api/v1/emergency-stop/release", "").status, 409);
    std::optional<Event> event;
    while ((event = events->Next(1s)) && event->type != "emergency") {
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(json::parse(event->data), json({{"latched", false}}));
    rig.Service().Events().Unsubscribe(events);
    EXPECT_EQ(rig.Post(Authorize(2), "{}").status, 200);
    EXPECT_TRUE(WaitUntil([&] { return AnyDelivering(rig.Service()); }));
}

}  // namespace
}  // namespace vm30::forecourt::test
