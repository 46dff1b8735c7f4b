// One program per serial line: a second dispatcher, or a second program of
// the kit, on a port in use is refused with one clear line and leaves the
// first one's exchanges alone; and input that another reader took first is
// not mistaken for a hang-up.
//
// CTest labels: threads
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "dispatcher/FailureCodes.h"
#include "support/ProcessRunner.h"
#include "tests/station/serial_dispatcher_fixture.h"

namespace vm30::station {
namespace {

using namespace std::chrono_literals;

TEST_F(DispatcherWithOneLine, SecondDispatcherOnThePortIsRefused) {
    far.ServeAlways({kReply});
    SerialDispatcher second(kQuick);
    ASSERT_EQ(second.AssignLine(1, far.Path()), 0);
    EXPECT_EQ(second.Configure(1, 11, 4800), Code(Failure::LineInUse));
    EXPECT_EQ(second.GetLinkState(1), 0);
    EXPECT_EQ(second.DescribeFailure(1, Code(Failure::LineInUse)),
              "channel 1: " + far.Path() + " is in use by another program");
    const Bytes frame = test::RequestFrame(kBody);
    std::array<std::uint8_t, 32> reply{};
    EXPECT_EQ(second.Transfer(1, frame.data(), static_cast<std::uint8_t>(frame.size()),
                              reply.data(), kReplyLength),
              Code(Failure::LineInUse));

    std::array<std::uint8_t, 32> body{};
    EXPECT_EQ(Exchange(body), 0) << "the first program's line was disturbed";
    EXPECT_EQ(far.Requests().size(), 1U) << "the refused dispatcher sent a request";

    // Once the first lets go, the second gets the line.
    dispatcher.CloseLine(1);
    EXPECT_EQ(second.Configure(1, 11, 4800), 0);
    EXPECT_EQ(second.Transfer(1, frame.data(), static_cast<std::uint8_t>(frame.size()),
                              reply.data(), kReplyLength),
              0);
}

TEST_F(DispatcherWithOneLine, SecondProgramOnThePortExitsWithOneLine) {
    far.ServeAlways({kReply});
    const test::ProcessResult tool =
        test::RunProcess(test::BuildPath("tool/vm30"), {"--port", far.Path(), "state", "7"});
    ASSERT_TRUE(tool.exited);
    EXPECT_EQ(tool.status, 1);
    EXPECT_THAT(tool.err, ::testing::HasSubstr(far.Path() + " is in use by another program"));
    EXPECT_EQ(std::count(tool.err.begin(), tool.err.end(), '\n'), 1) << tool.err;
    EXPECT_TRUE(far.Requests().empty()) << "the second program sent a request";

    std::array<std::uint8_t, 32> body{};
    EXPECT_EQ(Exchange(body), 0);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + kReplyLength), kReply);
}

// A reader that ignores the lock (root passes TIOCEXCL) takes some of the
// replies. poll then wakes the dispatcher for bytes that are gone, and the
// read finds none: a lost reply, never a line that went away.
TEST_F(DispatcherWithOneLine, InputTakenByAnotherReaderIsNoHangUp) {
    const int thief = ::open(far.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (thief < 0) {
        GTEST_SKIP() << "a second open of the terminal is refused here (not root)";
    }
    std::atomic<bool> stop{false};
    std::thread stealer([&] {
        std::array<std::uint8_t, 64> sink{};
        while (!stop) {
            pollfd entry{thief, POLLIN, 0};
            if (::poll(&entry, 1, 2) > 0) {
                [[maybe_unused]] const ::ssize_t n = ::read(thief, sink.data(), sink.size());
            }
        }
    });
    far.ServeAlways({kReply, 5ms});
    std::array<std::uint8_t, 32> body{};
    int ioErrors = 0;
    for (int i = 0; i < 40; ++i) {
        ioErrors += Exchange(body) == Code(Failure::IoError) ? 1 : 0;
    }
    stop = true;
    stealer.join();
    ::close(thief);
    EXPECT_EQ(ioErrors, 0);
    EXPECT_EQ(dispatcher.Statistics(1).ioErrors, 0U);
    EXPECT_EQ(dispatcher.GetLinkState(1), 1);
}

}  // namespace
}  // namespace vm30::station
