// The real-line faults that need the dispatcher's own controls, end to end
// in one process: a host's thread cancelling an exchange that waits out a
// long response timeout, and the line behind a USB adapter's latency timer,
// where the dispatcher says whether the device took low latency.
//
// CTest labels: threads
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "dispatcher/SerialDispatcher.h"
#include "simulator/Clock.h"
#include "tests/support/StationRig.h"

namespace vm30::test {
namespace {

using namespace std::chrono_literals;
using station::Code;
using station::Failure;

constexpr std::uint8_t kConfig = 0x49;
constexpr std::uint8_t kChannel = 5;
constexpr int kMute = 12;

class ControlsTest : public ::testing::Test {
protected:
    void Open(station::LineOptions options) {
        sim::LineConfig config = sim::LineConfig::FromDriverConfig(kConfig);
        config.dispensers = {7, kMute};
        sim::PtyOptions pty;
        pty.pace = true;
        line_ = std::make_unique<SimulatedLine>(config, clock_, pty);
        line_->line.SetFault(kMute, {sim::FaultKind::Silent, -1, 0, {}, 0});
        port_ = std::make_unique<station::SerialDispatcher>(options);
        ASSERT_EQ(port_->AssignLine(kChannel, line_->server.DevicePath()), 0);
        driver_ = module_.Create(kConfig, *port_);
        ASSERT_EQ(driver_->OpenChannel(kChannel), 0);
    }

    sim::ManualClock clock_;
    LoadedModule module_;
    std::unique_ptr<SimulatedLine> line_;
    std::unique_ptr<station::SerialDispatcher> port_;
    std::unique_ptr<TVM30> driver_;
};

TEST_F(ControlsTest, HostsThreadCancelsALongExchange) {
    station::LineOptions options;
    options.responseTimeout = 5000ms;
    options.retries = 2;
    Open(options);
    std::thread host([this] {
        std::this_thread::sleep_for(300ms);
        port_->Cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    DispenserState state{};
    EXPECT_THROW(driver_->GetState(kChannel, kMute, 0, state), ESerialIO);
    const auto took = std::chrono::steady_clock::now() - started;
    host.join();
    EXPECT_EQ(port_->GetLastFailure(kChannel), Code(Failure::Cancelled));
    // 300 ms before the cancel, 100 ms after it, and a busy machine's slack.
    EXPECT_LT(took, 300ms + 100ms + 300ms);
    // Cancelled stays cancelled, without touching the line, until resumed.
    EXPECT_THROW(driver_->GetState(kChannel, 7, 0, state), ESerialIO);
    EXPECT_EQ(port_->GetLastFailure(kChannel), Code(Failure::Cancelled));
    port_->Resume();
    EXPECT_NO_THROW(driver_->GetState(kChannel, 7, 0, state));
}

// Behind the adapter's latency timer every command still works, and the
// statistics and trace say the line could not be set to low latency (a
// pseudo-terminal has no serial driver to ask).
TEST_F(ControlsTest, BehindALatencyTimerTheLineSaysWhetherItTookLowLatency) {
    station::LineOptions patient;  // what is looked at here is no timeout
    patient.responseTimeout = 1000ms;
    Open(patient);
    std::vector<bool> setUps;
    port_->SetTraceHook([&](const station::TraceEvent& event) {
        if (event.direction == station::TraceDirection::LineSetUp) {
            setUps.push_back(event.lowLatency);
        }
    });
    for (const int latency : {0, 1, 16}) {
        SCOPED_TRACE(latency);
        line_->server.SetAdapter({false, std::chrono::milliseconds(latency)});
        ASSERT_EQ(driver_->OpenChannel(kChannel), 0);  // set up again: traced
        DispenserState state{};
        double money = -1;
        EXPECT_NO_THROW(driver_->GetState(kChannel, 7, 0, state));
        EXPECT_NO_THROW(driver_->ReadDelivery(kChannel, 7, money));
        EXPECT_FALSE(port_->Statistics(kChannel).lowLatency);
    }
    ASSERT_FALSE(setUps.empty());
    for (const bool lowLatency : setUps) {
        EXPECT_FALSE(lowLatency);
    }
}

}  // namespace
}  // namespace vm30::test
