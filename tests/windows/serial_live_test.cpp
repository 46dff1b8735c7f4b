// The Win32 serial line and the dispatcher on a real COM port with the
// simulator on the far side (dispensers 1-4). Run by the end-to-end test,
// which maps the port and passes its name in VM30_LIVE_PORT; without it
// every case is skipped.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "dispatcher/SerialDispatcher.h"
#include "dispatcher/SerialLine.h"
#include "tests/windows/StateExchange.h"

namespace vm30::station {
namespace {

using namespace windows_test;

class LivePort : public ::testing::Test {
protected:
    void SetUp() override {
        const char* port = std::getenv("VM30_LIVE_PORT");
        if (port == nullptr || *port == '\0') {
            GTEST_SKIP() << "no COM port given (VM30_LIVE_PORT)";
        }
        name = port;
        ASSERT_EQ(line.Open(name.c_str()), 0) << name;
        ASSERT_EQ(line.Configure(CharacterFormat{}, 4800), 0);
        ASSERT_EQ(line.PurgeInput(), 0);
    }

    // Collects up to `wanted` bytes, each read waiting at most `wait`.
    std::vector<std::uint8_t> Collect(std::size_t wanted, milliseconds wait) {
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[64];
        while (bytes.size() < wanted) {
            const std::ptrdiff_t n = line.Read(buffer, wanted - bytes.size(), wait);
            EXPECT_GE(n, 0) << SerialLine::DescribeError(static_cast<int>(-n));
            if (n <= 0) {
                break;
            }
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

    void Send(const std::vector<std::uint8_t>& frame) {
        ASSERT_EQ(line.Write(frame.data(), frame.size(), milliseconds(500)), 0);
    }

    std::string name;
    SerialLine line;
};

// A read returns as soon as bytes are there, not when its timeout ends; with
// nothing more coming it returns 0 once the timeout has passed.
TEST_F(LivePort, ReadsReturnWithTheReplyAndTimeOutOnSilence) {
    Send(StateRequest(0x01));
    const auto start = Clock::now();
    const std::vector<std::uint8_t> reply = Collect(kStateReplyLength, milliseconds(2000));
    EXPECT_LT(MillisecondsSince(start), 1000);
    ASSERT_EQ(reply.size(), std::size_t{kStateReplyLength});
    EXPECT_EQ(reply[0], 0xAA);
    unsigned sum = 0;
    for (std::size_t i = 1; i < reply.size(); ++i) {
        sum += reply[i];
    }
    EXPECT_EQ(sum % 0x100U, 0U) << "checksum";

    std::uint8_t extra[8];
    const auto quiet = Clock::now();
    EXPECT_EQ(line.Read(extra, sizeof extra, milliseconds(300)), 0);
    EXPECT_GE(MillisecondsSince(quiet), 250);
    EXPECT_LT(MillisecondsSince(quiet), 1500);
}

TEST_F(LivePort, PurgeDiscardsAReplyNobodyRead) {
    Send(StateRequest(0x02));
    Sleep(300);
    ASSERT_EQ(line.PurgeInput(), 0);
    std::uint8_t buffer[16];
    EXPECT_EQ(line.Read(buffer, sizeof buffer, milliseconds(200)), 0);
}

// The dispatcher over the Win32 line: a reply collected to its length, a
// silent dispenser (none at address 0x30) bounded by the response timeout.
TEST_F(LivePort, DispatcherExchangesAndTimesOut) {
    line.Close();
    SerialDispatcher dispatcher;
    ASSERT_EQ(dispatcher.AssignLine(1, name), 0);
    ASSERT_EQ(dispatcher.Configure(1, 11, 4800), 0);
    EXPECT_EQ(dispatcher.GetLinkState(1), 1);

    const std::vector<std::uint8_t> answered = StateRequest(0x03);
    std::uint8_t reply[kStateReplyLength] = {};
    EXPECT_EQ(dispatcher.Transfer(1, answered.data(), static_cast<std::uint8_t>(answered.size()),
                                  reply, kStateReplyLength),
              0);
    EXPECT_EQ(reply[0], 0xAA);
    EXPECT_EQ(reply[1], 0x03);

    const std::vector<std::uint8_t> silent = StateRequest(0x30);
    const auto start = Clock::now();
    EXPECT_EQ(dispatcher.Transfer(1, silent.data(), static_cast<std::uint8_t>(silent.size()), reply,
                                  kStateReplyLength),
              Code(Failure::NoReply));
    const auto waited = MillisecondsSince(start);
    const auto timeout = dispatcher.Options(1).responseTimeout.count();
    EXPECT_GE(waited, timeout);
    EXPECT_LT(waited, timeout + 1000);

    const LineStatistics statistics = dispatcher.Statistics(1);
    EXPECT_EQ(statistics.exchanges, 2U);
    EXPECT_EQ(statistics.accepted, 1U);
    EXPECT_EQ(statistics.timeouts, 1U);
}

// Run on its own: the line is open when the file VM30_LIVE_READY names is
// made, the far side then goes away, and a read must report it as an error
// within a few seconds instead of reading silence for ever.
TEST_F(LivePort, DISABLED_ALineThatGoesAwayIsAnError) {
    const char* ready = std::getenv("VM30_LIVE_READY");
    ASSERT_NE(ready, nullptr);
    HANDLE file = CreateFileA(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);

    const auto start = Clock::now();
    std::ptrdiff_t n = 0;
    std::uint8_t buffer[16];
    while (n >= 0 && MillisecondsSince(start) < 10000) {
        n = line.Read(buffer, sizeof buffer, milliseconds(200));
    }
    EXPECT_LT(n, 0) << "the line read as silence for 10 s after it went away";
}

}  // namespace
}  // namespace vm30::station
