// The simulator served on a pseudo-terminal, talked to as a serial port:
// replies as soon as a request is in, pacing at line speed, slow replies,
// and a line that disappears and comes back under the same path.
//
// CTest labels: threads
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "simulator/PtyServer.h"
#include "support/Frames.h"

namespace vm30::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const Bytes kState7 = test::RequestFrame({0x07, 0x0F, 0x00});
const Bytes kRead7 = test::RequestFrame({0x07, 0x01, 0x00});

// The far side: a serial port opened raw, as a dispatcher would.
class Port {
public:
    explicit Port(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd_ >= 0) {
            termios settings{};
            ::tcgetattr(fd_, &settings);
            ::cfmakeraw(&settings);
            ::tcsetattr(fd_, TCSANOW, &settings);
        }
    }
    ~Port() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    Port(Port&&) = delete;
    Port& operator=(Port&&) = delete;

    [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }

    bool Write(const Bytes& bytes) const {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until `count` bytes are in or `timeout` has passed; stops early
    // on an error or end of file and says so in `failed`.
    Bytes Read(std::size_t count, std::chrono::milliseconds timeout, bool* failed = nullptr) const {
        Bytes bytes;
        const auto deadline = SteadyClock::now() + timeout;
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - SteadyClock::now());
            if (left <= 0ms) {
                break;
            }
            pollfd fd{fd_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            std::uint8_t chunk[64];
            const auto got = ::read(fd_, chunk, std::min(sizeof chunk, count - bytes.size()));
            if (got <= 0) {
                if (failed != nullptr) {
                    *failed = true;
                }
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }

private:
    int fd_;
};

class PtyTest : public ::testing::Test {
protected:
    static LineConfig Config() {
        LineConfig config;
        config.dispensers = {7};
        return config;
    }

    std::filesystem::path LinkPath() const {
        return std::filesystem::temp_directory_path() /
               ("vm30-pty-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    DispenserLine line_{Config()};
};

TEST_F(PtyTest, AnswersARequestOnTheDevice) {
    PtyServer server(line_);
    EXPECT_EQ(server.DevicePath(), server.SlavePath());
    Port port(server.DevicePath());
    ASSERT_TRUE(port.IsOpen());
    ASSERT_TRUE(port.Write(kState7));
    const Bytes reply = port.Read(8, 1s);
    ASSERT_EQ(reply.size(), 8U);
    EXPECT_EQ(reply[0], 0xAA);
    EXPECT_EQ(reply[1], 0x07);
    EXPECT_EQ(server.Stats().bytesIn, 5U);
    EXPECT_EQ(server.Stats().bytesOut, 8U);
}

TEST_F(PtyTest, NoEchoBeforeTheFarSideSetsTheLineUp) {
    PtyServer server(line_);
    // Opened without making it raw: the server has done that already, or
    // the reply would come back to it as a request and be answered again.
    const int fd = ::open(server.DevicePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, kState7.data(), kState7.size()), 5);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(line_.Counters().requests, 1U);
    ::close(fd);
}

// The quickest of a few exchanges, so that a busy machine's scheduling
// delay does not count against the server.
SteadyClock::duration FastestExchange(const Port& port, int times) {
    auto fastest = SteadyClock::duration::max();
    for (int i = 0; i < times; ++i) {
        const auto start = SteadyClock::now();
        if (!port.Write(kRead7) || port.Read(20, 2s).size() != 20U) {
            ADD_FAILURE() << "no whole reply";
            return fastest;
        }
        fastest = std::min(fastest, SteadyClock::now() - start);
    }
    return fastest;
}

TEST_F(PtyTest, PacedExchangeTakesTheWireTimeOfRequestAndReply) {
    PtyOptions options;
    options.pace = true;
    PtyServer server(line_, options);
    Port port(server.DevicePath());
    ASSERT_TRUE(port.IsOpen());
    // 5 + 20 bytes at 4800 bit/s, 10 bits each: 52.1 ms on the wire.
    const auto took = FastestExchange(port, 3);
    EXPECT_GE(took, 52ms);
    EXPECT_LT(took, 60ms);
}

TEST_F(PtyTest, UnpacedReplyComesAtOnce) {
    PtyServer server(line_);
    Port port(server.DevicePath());
    EXPECT_LT(FastestExchange(port, 3), 20ms);
}

TEST_F(PtyTest, SlowReplyAndSlowBytesTakeTheirTime) {
    PtyServer server(line_);
    Port port(server.DevicePath());
    line_.SetFault(7, Fault{FaultKind::SlowReply, 1, 0, 200ms});
    auto start = SteadyClock::now();
    ASSERT_TRUE(port.Write(kState7));
    ASSERT_EQ(port.Read(8, 2s).size(), 8U);
    EXPECT_GE(SteadyClock::now() - start, 200ms);

    line_.SetFault(7, Fault{FaultKind::SlowBytes, 1, 0, 30ms});
    start = SteadyClock::now();
    ASSERT_TRUE(port.Write(kState7));
    ASSERT_EQ(port.Read(8, 2s).size(), 8U);
    EXPECT_GE(SteadyClock::now() - start, 7 * 30ms);
}

TEST_F(PtyTest, DroppedLineFailsTheFarSideAndComesBackUnderItsLink) {
    PtyOptions options;
    options.linkPath = LinkPath();
    PtyServer server(line_, options);
    ASSERT_TRUE(std::filesystem::is_symlink(options.linkPath));
    {
        Port port(server.DevicePath());
        ASSERT_TRUE(port.IsOpen());
        server.DropLine();
        EXPECT_FALSE(server.LineUp());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(options.linkPath)));
        // Writing may still be taken; reading shows the line is gone.
        port.Write(kState7);
        bool failed = false;
        EXPECT_TRUE(port.Read(8, 300ms, &failed).empty());
        EXPECT_TRUE(failed);
    }
    EXPECT_FALSE(Port(options.linkPath).IsOpen());

    server.RestoreLine();
    ASSERT_TRUE(server.LineUp());
    Port port(server.DevicePath());
    ASSERT_TRUE(port.IsOpen());
    ASSERT_TRUE(port.Write(kState7));
    EXPECT_EQ(port.Read(8, 1s).size(), 8U);
    EXPECT_EQ(server.Stats().drops, 1U);
}

TEST_F(PtyTest, LinkIsRemovedWhenTheServerStops) {
    PtyOptions options;
    options.linkPath = LinkPath();
    {
        const PtyServer server(line_, options);
        EXPECT_TRUE(std::filesystem::is_symlink(options.linkPath));
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(options.linkPath)));
}

TEST_F(PtyTest, MonitorSeesWhatCameInAndWentOut) {
    std::mutex mutex;
    std::vector<std::pair<Bytes, bool>> seen;
    PtyOptions options;
    options.monitor = [&](std::span<const std::uint8_t> bytes, bool sent) {
        const std::lock_guard lock(mutex);
        seen.emplace_back(Bytes(bytes.begin(), bytes.end()), sent);
    };
    PtyServer server(line_, options);
    Port port(server.DevicePath());
    ASSERT_TRUE(port.Write(kState7));
    ASSERT_EQ(port.Read(8, 1s).size(), 8U);
    const std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0], std::make_pair(kState7, false));
    EXPECT_TRUE(seen[1].second);
    EXPECT_EQ(seen[1].first.size(), 8U);
}

}  // namespace
}  // namespace vm30::sim
