// The serial dispatcher's waits over a real pseudo-terminal: a reply ends
// as soon as its expected bytes are in, stale input is discarded, every
// wait is bounded by its timeout, and retries repeat the request.//
// CTest labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "tests/station/serial_dispatcher_fixture.h"

namespace vm30::station {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// --- Timing: stop at the expected length, bound every wait ------------------

// The reply is complete as soon as its last expected byte is in; a dispatcher
// that waited for the line to fall silent would take a whole byte timeout.
// The bytes that follow later are stale by the next exchange and purged.
TEST_F(DispatcherWithOneLine, ReturnsAsSoonAsTheExpectedBytesHaveArrived) {
    dispatcher.SetOptions(1, LineOptions{1000ms, 1000ms, 500ms, 0});
    Bytes withTail = kReply;
    withTail.insert(withTail.end(), kReply.begin(), kReply.end());
    far.Serve([withTail](const Bytes&, std::size_t index) {
        return index == 0 ? PtyResponder::Response{withTail, 0ms, kReply.size(), 300ms}
                          : PtyResponder::Response{StateReply({0x04, 0x05, 0x06})};
    });

    std::array<std::uint8_t, 32> body{};
    const auto start = Clock::now();
    ASSERT_EQ(Exchange(body), 0);
    const auto elapsed = Clock::now() - start;
    EXPECT_LT(elapsed, 200ms) << "waited for silence instead of stopping at the expected length";
    EXPECT_EQ(Bytes(body.begin(), body.begin() + kReplyLength), kReply);

    std::this_thread::sleep_for(500ms);  // the tail has arrived by now
    ASSERT_EQ(Exchange(body), 0);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + kReplyLength), StateReply({0x04, 0x05, 0x06}))
        << "stale bytes from before the request were taken as its reply";
}

// Input that arrived before the request belongs to no reply, even when it
// looks like one.
TEST_F(DispatcherWithOneLine, StaleInputBeforeTheRequestIsDiscarded) {
    const Bytes fresh = StateReply({0x0A, 0x0B, 0x0C});
    far.ServeAlways({fresh, 20ms});
    far.Send(kReply);
    std::this_thread::sleep_for(50ms);

    std::array<std::uint8_t, 32> body{};
    ASSERT_EQ(Exchange(body), 0);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + kReplyLength), fresh);
}

struct TimingCase {
    std::string name;
    PtyResponder::Response answer;
    LineOptions options;
    std::int32_t code;
    milliseconds atLeast;
    milliseconds below;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

// The request (5 bytes) takes about 10 ms on a 4800 bit/s wire before the
// response timeout starts; the margins leave room for a loaded machine.
const std::vector<TimingCase> kTimings = {
    {"silent_ends_after_response_timeout",
     {},
     {150ms, 60ms, 500ms, 0},
     Code(Failure::NoReply),
     150ms,
     450ms},
    {"noise_does_not_extend_response_timeout",
     {{0x01, 0x02, 0x03, 0x04}, 0ms, 1, 100ms},
     {150ms, 400ms, 500ms, 0},
     Code(Failure::NoReply),
     150ms,
     450ms},
    {"short_reply_ends_after_byte_timeout",
     {Bytes(kReply.begin(), kReply.begin() + 5)},
     {1000ms, 100ms, 500ms, 0},
     Code(Failure::ShortReply),
     100ms,
     400ms},
    {"each_retry_waits_its_own_timeout",
     {},
     {100ms, 60ms, 500ms, 2},
     Code(Failure::NoReply),
     300ms,
     750ms},
};

class SerialDispatcherTimings : public DispatcherWithOneLine,
                                public ::testing::WithParamInterface<TimingCase> {};

TEST_P(SerialDispatcherTimings, EveryWaitIsBounded) {
    const TimingCase& c = GetParam();
    dispatcher.SetOptions(1, c.options);
    far.ServeAlways(c.answer);

    std::array<std::uint8_t, 32> body{};
    const auto start = Clock::now();
    EXPECT_EQ(Exchange(body), c.code);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, c.atLeast);
    EXPECT_LT(elapsed, c.below);
}

INSTANTIATE_TEST_SUITE_P(Waits, SerialDispatcherTimings, ::testing::ValuesIn(kTimings),
                         [](const auto& param) { return param.param.name; });

// --- Retries -------------------------------------------------------------------

struct RetryCase {
    std::string name;
    std::uint8_t retries;
    std::size_t silentAnswers;  // the first this many requests get no answer
    std::int32_t code;
    std::size_t requests;  // frames that reached the far end
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

const std::vector<RetryCase> kRetries = {
    {"none_by_default_failure_is_final", 0, 1, Code(Failure::NoReply), 1},
    {"second_attempt_succeeds", 1, 1, 0, 2},
    {"all_attempts_silent", 2, 5, Code(Failure::NoReply), 3},
    {"success_stops_retrying", 3, 0, 0, 1},
};

class SerialDispatcherRetries : public DispatcherWithOneLine,
                                public ::testing::WithParamInterface<RetryCase> {};

TEST_P(SerialDispatcherRetries, RepeatsTheRequestAndCountsEachAttempt) {
    const RetryCase& c = GetParam();
    LineOptions options = kQuick;
    options.retries = c.retries;
    dispatcher.SetOptions(1, options);
    far.Serve([silent = c.silentAnswers](const Bytes&, std::size_t index) {
        return index < silent ? PtyResponder::Response{} : PtyResponder::Response{kReply};
    });

    std::array<std::uint8_t, 32> body{};
    EXPECT_EQ(Exchange(body), c.code);
    const std::vector<Bytes> requests = far.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    for (const Bytes& request : requests) {
        EXPECT_EQ(request, test::RequestFrame(kBody));
    }
    const LineStatistics s = dispatcher.Statistics(1);
    EXPECT_EQ(s.exchanges, 1U);
    EXPECT_EQ(s.retries, c.requests - 1);
    EXPECT_EQ(s.timeouts, std::min(c.silentAnswers, c.requests));
    EXPECT_EQ(s.accepted, c.code == 0 ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(Attempts, SerialDispatcherRetries, ::testing::ValuesIn(kRetries),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace vm30::station
