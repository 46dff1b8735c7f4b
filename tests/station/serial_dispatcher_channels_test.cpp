// The serial dispatcher's channels are independent: an exchange on one
// never waits for another, and parallel exchanges keep their own replies.//
// CTest labels: threads
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/station/serial_dispatcher_fixture.h"

namespace vm30::station {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// --- Channels are independent -----------------------------------------------------

// Channel 1's dispenser answers only once channel 2's exchange has finished.
// With a lock shared between channels, channel 2 would wait behind channel 1,
// channel 1's dispenser would give up, and both would fail.
TEST(SerialDispatcher, ExchangeOnOneChannelDoesNotWaitForAnother) {
    // Declared before the lines, so that they outlive the responder threads.
    std::mutex mutex;
    std::condition_variable changed;
    bool channel2Done = false;
    PtyResponder line1;
    PtyResponder line2;
    line1.Serve([&](const Bytes&, std::size_t) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 1500ms, [&] { return channel2Done; })
                   ? PtyResponder::Response{kReply}
                   : PtyResponder::Response{};
    });
    line2.ServeAlways({kReply});

    SerialDispatcher dispatcher(LineOptions{2000ms, 100ms, 500ms, 0});
    dispatcher.AssignLine(1, line1.Path());
    dispatcher.AssignLine(2, line2.Path());
    ASSERT_EQ(dispatcher.Configure(1, 11, 4800), 0);
    ASSERT_EQ(dispatcher.Configure(2, 11, 4800), 0);
    const Bytes frame = test::RequestFrame(kBody);
    const auto length = static_cast<std::uint8_t>(frame.size());

    std::int32_t result1 = -1;
    std::thread first([&] {
        std::array<std::uint8_t, 32> reply{};
        result1 = dispatcher.Transfer(1, frame.data(), length, reply.data(), kReplyLength);
    });
    while (line1.Requests().empty()) {
        std::this_thread::sleep_for(1ms);
    }
    std::array<std::uint8_t, 32> reply{};
    const std::int32_t result2 =
        dispatcher.Transfer(2, frame.data(), length, reply.data(), kReplyLength);
    {
        const std::lock_guard lock(mutex);
        channel2Done = true;
    }
    changed.notify_all();
    first.join();
    EXPECT_EQ(result2, 0);
    EXPECT_EQ(result1, 0);
}

// Many exchanges on several channels at once, each through its own driver
// validator: every reply lands on its own channel.
TEST(SerialDispatcher, ParallelChannelsKeepTheirOwnReplies) {
    constexpr std::uint8_t kChannels = 4;
    constexpr int kExchanges = 150;
    std::vector<std::unique_ptr<PtyResponder>> lines;
    // Timing is not what this shows: a far end held back by a loaded
    // machine must not fail an exchange here.
    LineOptions patient = kQuick;
    patient.responseTimeout = std::chrono::seconds{2};
    SerialDispatcher dispatcher(patient);
    internal::LocalDriver driver(0, 0, &dispatcher);
    for (std::uint8_t ch = 1; ch <= kChannels; ++ch) {
        lines.push_back(std::make_unique<PtyResponder>());
        // Each line answers from the address asked, with its channel number
        // and that address as data.
        lines.back()->Serve([ch](const Bytes& request, std::size_t) {
            return PtyResponder::Response{StateReply({ch, request[1], 0x00}, request[1])};
        });
        dispatcher.AssignLine(ch, lines.back()->Path());
        ASSERT_EQ(driver.OpenChannel(ch), 0);
    }

    std::vector<std::thread> threads;
    std::array<std::atomic<int>, kChannels> good{};
    for (std::uint8_t ch = 1; ch <= kChannels; ++ch) {
        threads.emplace_back([&, ch] {
            for (int i = 0; i < kExchanges; ++i) {
                const auto address = static_cast<std::uint8_t>(1 + i % 32);
                std::array<std::uint8_t, 32> body{address, 0x0F, 0x00};
                if (driver.Exchange(ch, body.data(), 3, kReplyLength) == 0 &&
                    Bytes(body.begin(), body.begin() + kReplyLength) ==
                        StateReply({ch, address, 0x00}, address)) {
                    ++good[ch - 1U];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::uint8_t ch = 1; ch <= kChannels; ++ch) {
        EXPECT_EQ(good[ch - 1U].load(), kExchanges) << "channel " << int{ch};
        EXPECT_EQ(dispatcher.Statistics(ch).accepted, static_cast<std::uint64_t>(kExchanges));
    }
}

}  // namespace
}  // namespace vm30::station
