// The simulator served on a pseudo-terminal, talked to as a serial port:
// replies as soon as a request is in, pacing at line speed, slow replies,
// and a line that disappears and comes back under the same path.
//
// CTest labels: threads
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "protocol/SimulatedLine.h"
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

    // One read of what has arrived, after waiting up to `timeout` for it.
    Bytes ReadOnce(std::chrono::milliseconds timeout) const {
        pollfd fd{fd_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) {
            return {};
        }
        std::uint8_t chunk[64];
        const auto got = ::read(fd_, chunk, sizeof chunk);
        return got > 0 ? Bytes(chunk, chunk + got) : Bytes{};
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
    const auto took = FastestExchange(port, 10);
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

// The simulated line as a program starts it, through protocol/SimulatedLine.h
// only: what is set at the dispensers shows on the wire, and every argument
// that names nothing on the line is refused.
class SimulatedLineTest : public ::testing::Test {
protected:
    static protocol::SimulatedLineOptions Options() {
        protocol::SimulatedLineOptions options;
        options.config = 0x49;  // price scale 10: the price field is price x 100
        options.dispensers = {3, 5};
        return options;
    }

    // One request on the line's device; the reply, or nothing after 300 ms.
    Bytes Exchange(const Bytes& request, std::size_t replyLength) {
        Port port(line_->DevicePath());
        EXPECT_TRUE(port.IsOpen());
        EXPECT_TRUE(port.Write(request));
        return port.Read(replyLength, 300ms);
    }

    std::unique_ptr<protocol::SimulatedLine> line_ = protocol::StartSimulatedLine(Options());
};

TEST_F(SimulatedLineTest, PriceSetAtTheDispenserIsTheDeliverysUnitPrice) {
    line_->SetPrice(3, 1, 0, 45.67);
    line_->SetPrice(3, 1, 1, 99.99);  // the other level must not be taken
    ASSERT_EQ(Exchange(test::RequestFrame({0x03, 0x02, 0x00}), 5).size(), 5U);  // start
    const Bytes reply = Exchange(test::RequestFrame({0x03, 0x01, 0x00}), 20);
    ASSERT_EQ(reply.size(), 20U);
    EXPECT_EQ(reply[4 + 12], 1);     // nozzle
    EXPECT_EQ(reply[4 + 13], 0x67);  // unit price field 4567, low pair first
    EXPECT_EQ(reply[4 + 14], 0x45);
    EXPECT_EQ(line_->Read(3).state, protocol::PumpState::Fuelling);
}

// A delivery started without setting a price costs money: the nozzles
// come with prices, unless asked not to.
TEST_F(SimulatedLineTest, NozzlesStartWithDefaultPrices) {
    for (const bool defaults : {true, false}) {
        auto options = Options();
        options.defaultPrices = defaults;
        line_ = protocol::StartSimulatedLine(options);
        line_->LiftNozzle(5, 3);
        ASSERT_EQ(Exchange(test::RequestFrame({0x05, 0x02, 0x00}), 5).size(), 5U);  // start
        const Bytes reply = Exchange(test::RequestFrame({0x05, 0x01, 0x00}), 20);
        ASSERT_EQ(reply.size(), 20U);
        EXPECT_EQ(reply[4 + 12], 3);                       // nozzle
        EXPECT_EQ(reply[4 + 13], defaults ? 0x90 : 0x00);  // field 6190: 61.90
        EXPECT_EQ(reply[4 + 14], defaults ? 0x61 : 0x00);
    }
}

TEST_F(SimulatedLineTest, NozzlesAndServiceShowInTheDispensersState) {
    line_->LiftNozzle(5, 2);
    auto shown = line_->Read(5);
    EXPECT_EQ(shown.state, protocol::PumpState::Calling);
    EXPECT_EQ(shown.nozzleOut, 2);
    EXPECT_EQ(shown.hostStatus, static_cast<std::uint8_t>(protocol::kFlagNozzleOut | 1U));
    const Bytes state = Exchange(test::RequestFrame({0x05, 0x0F, 0x00}), 8);
    ASSERT_EQ(state.size(), 8U);
    EXPECT_EQ(state[4], shown.hostStatus);  // calling goes unswapped
    line_->HangUp(5);
    EXPECT_EQ(line_->Read(5).state, protocol::PumpState::Idle);
    line_->SetService(5, protocol::PumpState::Error);
    EXPECT_EQ(line_->Read(5).state, protocol::PumpState::Error);
    line_->SetService(5, protocol::PumpState::Idle);
    EXPECT_EQ(line_->Read(5).state, protocol::PumpState::Idle);
    EXPECT_EQ(line_->Read(3).state, protocol::PumpState::Idle);
}

TEST_F(SimulatedLineTest, FaultsActOnTheRepliesUntilCleared) {
    const Bytes state3 = test::RequestFrame({0x03, 0x0F, 0x00});
    line_->SetFault(3, protocol::Fault{protocol::FaultKind::Silent, 1, 0, {}});
    EXPECT_TRUE(Exchange(state3, 8).empty());
    EXPECT_EQ(Exchange(state3, 8).size(), 8U);  // a counted fault is used up
    line_->SetLineFault(protocol::Fault{protocol::FaultKind::ShortReply, -1, 2, {}});
    EXPECT_EQ(Exchange(state3, 8).size(), 6U);
    EXPECT_EQ(Exchange(test::RequestFrame({0x05, 0x0F, 0x00}), 8).size(), 6U);
    line_->ClearFaults();
    EXPECT_EQ(Exchange(state3, 8).size(), 8U);
}

TEST_F(SimulatedLineTest, DroppedLineComesBackUnderItsLink) {
    auto options = Options();
    options.linkPath = (std::filesystem::temp_directory_path() /
                        ("vm30-simulated-line-test-" + std::to_string(::getpid())))
                           .string();
    line_ = protocol::StartSimulatedLine(options);
    EXPECT_EQ(line_->DevicePath(), options.linkPath);
    line_->DropLine();
    EXPECT_FALSE(Port(options.linkPath).IsOpen());
    line_->RestoreLine();
    EXPECT_EQ(Exchange(test::RequestFrame({0x03, 0x0F, 0x00}), 8).size(), 8U);
}

TEST_F(SimulatedLineTest, WhatNamesNothingOnTheLineIsRefused) {
    using protocol::PumpState;
    EXPECT_THROW(line_->SetPrice(4, 1, 0, 1.0), std::invalid_argument);    // not on the line
    EXPECT_THROW(line_->SetPrice(3, 7, 0, 1.0), std::invalid_argument);    // nozzle
    EXPECT_THROW(line_->SetPrice(3, 1, 2, 1.0), std::invalid_argument);    // level
    EXPECT_THROW(line_->SetPrice(3, 1, 0, 100.0), std::invalid_argument);  // field 10000
    EXPECT_THROW(line_->SetPrice(3, 1, 0, -0.01), std::invalid_argument);
    EXPECT_THROW(line_->SetPrice(3, 1, 0, std::nan("")), std::invalid_argument);
    EXPECT_THROW(line_->LiftNozzle(3, 0), std::invalid_argument);
    EXPECT_THROW(line_->HangUp(33), std::invalid_argument);
    EXPECT_THROW(line_->SetService(3, PumpState::Fuelling), std::invalid_argument);
    EXPECT_THROW(static_cast<void>(line_->Read(1)), std::invalid_argument);
    EXPECT_THROW(line_->SetFault(0, protocol::Fault{}), std::invalid_argument);
    line_->SetPrice(3, 1, 0, 99.99);  // the largest price the field holds
}

TEST(AdapterModelTest, LatencyTimerHandsBytesOverAtItsNextTick) {
    const SteadyClock::time_point epoch{std::chrono::seconds(100)};
    struct Case {
        std::chrono::milliseconds timer;
        std::chrono::microseconds at;  // after the epoch
        std::chrono::microseconds handedOver;
    };
    const Case cases[] = {
        {0ms, 1500us, 1500us},     // no timer: at once
        {16ms, 1us, 16000us},      // held to the first tick
        {16ms, 16000us, 16000us},  // on a tick: then
        {16ms, 16001us, 32000us}, {1ms, 2500us, 3000us},
        {16ms, -5us, -5us},  // before the adapter started: as it came
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.timer.count()) + " ms, at " + std::to_string(c.at.count()));
        EXPECT_EQ(HandOverTime({false, c.timer}, epoch, epoch + c.at), epoch + c.handedOver);
    }
}

// The adapter model on the pseudo-terminal: an echo of every request, for a
// dispenser that answers and one that is not there; and at line speed a
// latency timer that hands a reply over in one or two pieces instead of
// byte by byte.
TEST_F(PtyTest, EchoingAdapterReturnsEveryRequest) {
    PtyOptions options;
    options.adapter.echo = true;
    PtyServer server(line_, options);
    Port port(server.DevicePath());
    ASSERT_TRUE(port.Write(kState7));
    const Bytes got = port.Read(kState7.size() + 8, 1s);
    ASSERT_EQ(got.size(), kState7.size() + 8);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), kState7);
    EXPECT_EQ(got[5], 0xAA);
    EXPECT_EQ(got[6], 0x07);
    const Bytes absent = test::RequestFrame({0x09, 0x0F, 0x00});
    ASSERT_TRUE(port.Write(absent));
    EXPECT_EQ(port.Read(absent.size() + 1, 300ms), absent);  // the echo and nothing else
    server.SetAdapter({false, 0ms});
    ASSERT_TRUE(port.Write(kState7));
    EXPECT_EQ(port.Read(8, 1s).at(0), 0xAA);
    EXPECT_EQ(port.Read(1, 100ms).size(), 0U);
}

TEST_F(PtyTest, LatencyTimerHoldsPacedBytesForItsTick) {
    PtyOptions options;
    options.pace = true;
    PtyServer server(line_, options);
    Port port(server.DevicePath());
    // How many reads the 20-byte reply takes, at most one per arrival.
    const auto pieces = [&] {
        port.Write(kRead7);
        int reads = 0;
        std::size_t got = 0;
        while (got < 20) {
            const Bytes piece = port.ReadOnce(1s);
            if (piece.empty()) {
                break;
            }
            got += piece.size();
            ++reads;
        }
        EXPECT_EQ(got, 20U);
        return reads;
    };
    EXPECT_GE(pieces(), 10);  // 2 ms apart at 4800 bit/s
    server.SetAdapter({false, 100ms});
    EXPECT_LE(pieces(), 2);  // 42 ms of bytes fall within one or two ticks
}

TEST(SimulatedLineStartTest, UnusableOptionsAreOneLineErrors) {
    protocol::SimulatedLineOptions options;
    options.timeFactor = 0.0;
    try {
        protocol::StartSimulatedLine(options);
        FAIL() << "started with a time factor of 0";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("time factor"));
    }
    options = {};
    options.dispensers = {33};
    EXPECT_THROW(protocol::StartSimulatedLine(options), std::runtime_error);
}

}  // namespace
}  // namespace vm30::sim
