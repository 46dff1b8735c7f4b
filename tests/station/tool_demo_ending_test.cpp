// The demo judges the end of a delivery by the figures as well as by the
// state code: a dispenser whose status byte goes on saying "fuelling" once
// its money has reached the preset and stopped changing still ends the
// demo, stopped, with the delivery read back.
//
// CTest labels: threads
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "link/FrameLayout.h"
#include "protocol/PackedDecimal.h"
#include "support/Frames.h"
#include "support/ProcessRunner.h"
#include "support/PtyResponder.h"
#include "support/PtyRunner.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using vm30::test::Bytes;
using vm30::test::PtyResponder;

constexpr std::uint8_t kReplyFlag = 0x80;
// Status bytes as the wire has them, nozzle out: fuelling is wire code 4,
// suspended wire code 3.
constexpr std::uint8_t kFuellingOnTheWire = 0x0C;
constexpr std::uint8_t kSuspendedOnTheWire = 0x0B;

// The demo's defaults: 500.00 at 52.99 on nozzle 1, amount scale 100.
constexpr std::uint64_t kPresetMoneyRaw = 500ULL * 100U * 100'000U;
constexpr std::uint64_t kPresetVolumeRaw = 94'357'000U;  // 9.4357 l

Bytes Transaction(std::uint64_t money, std::uint64_t volume) {
    std::array<std::uint8_t, 15> data{};
    vm30::protocol::EncodeBcd(money, std::span(data).subspan(0, 6));
    vm30::protocol::EncodeBcd(volume, std::span(data).subspan(6, 6));
    data[12] = 1;
    vm30::protocol::EncodeBcd(5299, std::span(data).subspan(13, 2));
    return {data.begin(), data.end()};
}

// Dispenser 1 as a faulty one behaves: fuelling on every state request
// until stopped; the money is half the preset at the first read and the
// preset from then on.
PtyResponder::Response Answer(const Bytes& request, std::atomic<bool>& stopped,
                              int& transactionReads) {
    const std::uint8_t address = request[1 + vm30::frame::kBodyAddress];
    const std::uint8_t code = request[1 + vm30::frame::kBodyCommand];
    const auto reply = static_cast<std::uint8_t>(code | kReplyFlag);
    switch (code) {
        case 0x0F:
            return {vm30::test::ReplyFrame(
                address, reply, {stopped ? kSuspendedOnTheWire : kFuellingOnTheWire, 1, 0})};
        case 0x01: {
            const bool first = transactionReads++ == 0;
            return {vm30::test::ReplyFrame(
                address, reply,
                Transaction(first ? kPresetMoneyRaw / 2 : kPresetMoneyRaw,
                            first ? kPresetVolumeRaw / 2 : kPresetVolumeRaw))};
        }
        case 0x0D:  // volume total of nozzle 1
            return {vm30::test::ReplyFrame(address, reply, Bytes(7, 0))};
        case 0x2A:  // money total of nozzle 1
            return {vm30::test::ReplyFrame(address, reply, Bytes(6, 0))};
        case 0x03:
            stopped = true;
            [[fallthrough]];
        default:  // price, price level, preset, start: acknowledged
            return {vm30::test::ReplyFrame(address, reply, Bytes{})};
    }
}

TEST(DemoEndingTest, MoneyAtThePresetAndStillEndsTheDeliveryWhileTheStateSaysFuelling) {
    PtyResponder dispenser;
    std::atomic<bool> stopped{false};
    int transactionReads = 0;
    dispenser.Serve([&](const Bytes& request, std::size_t) {
        return Answer(request, stopped, transactionReads);
    });
    vm30::test::PtyRun run(vm30::test::BuildPath("tool/vm30"),
                           {"--port", dispenser.Path(), "demo", "--allow-port"}, 80);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.Wait(20s)) << "the demo waits for a state that never comes:\n" << run.Output();
    const std::string out = run.Output();
    EXPECT_EQ(run.Status(), 0) << out << run.Error();
    EXPECT_THAT(out, HasSubstr("4. delivery ended: money at the preset and no longer changing "
                               "(state fuelling)"));
    EXPECT_THAT(out, HasSubstr("stop sent to dispenser 1; it reports suspended"));
    EXPECT_THAT(out, HasSubstr("money read 500.00 == preset 500.00"));
    EXPECT_TRUE(stopped);
}

}  // namespace
