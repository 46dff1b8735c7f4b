// The whole station for end-to-end tests: the module loaded by name, the
// serial dispatcher on a real pseudo-terminal, and the simulated dispensers
// on its far side, stepped by a manual clock. Timeouts are short so that a
// failing exchange costs little.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "dispatcher/SerialDispatcher.h"
#include "driver/VM30.h"
#include "simulator/PtyServer.h"
#include "tests/support/LoadedModule.h"

namespace vm30::e2e {

using namespace std::chrono_literals;

inline constexpr std::uint8_t kChannel = 3;
inline constexpr auto kResponseTimeout = 80ms;
inline constexpr auto kByteTimeout = 30ms;

class StationTest : public ::testing::Test {
protected:
    // Price scale 10, amount scale 100.
    static constexpr std::uint8_t kConfig = 0x49;

    void SetUp() override { Build(kConfig); }

    void TearDown() override { driver_.reset(); }

    void Build(std::uint8_t config) {
        driver_.reset();
        server_.reset();
        auto lineConfig = sim::LineConfig::FromDriverConfig(config);
        lineConfig.dispensers = {1, 7, 12, 32};
        line_ = std::make_unique<sim::DispenserLine>(lineConfig, clock_);
        sim::PtyOptions options;
        options.linkPath = LinkPath();
        server_ = std::make_unique<sim::PtyServer>(*line_, options);
        station::LineOptions timing;
        timing.responseTimeout = kResponseTimeout;
        timing.byteTimeout = kByteTimeout;
        dispatcher_ = std::make_unique<station::SerialDispatcher>(timing);
        ASSERT_EQ(dispatcher_->AssignLine(kChannel, server_->DevicePath()), 0);
        driver_ = module_.Create(config, *dispatcher_);
        ASSERT_EQ(driver_->OpenChannel(kChannel), 0);
    }

    static std::string LinkPath() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        return (std::filesystem::temp_directory_path() /
                ("vm30-e2e-" + std::to_string(::getpid()) + "-" + name))
            .string();
    }

    // Lets the simulated delivery run for a while.
    void Run(std::chrono::seconds seconds) { clock_.Advance(seconds); }

    sim::DispenserView View(int dispenser) { return *line_->View(dispenser); }

    TVM30& Driver() { return *driver_; }

    test::LoadedModule module_;
    sim::ManualClock clock_;
    std::unique_ptr<sim::DispenserLine> line_;
    std::unique_ptr<sim::PtyServer> server_;
    std::unique_ptr<station::SerialDispatcher> dispatcher_;
    std::unique_ptr<TVM30> driver_;
};

}  // namespace vm30::e2e
