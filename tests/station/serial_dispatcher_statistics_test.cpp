// The serial dispatcher's line statistics and frame trace over a real
// pseudo-terminal, and exchanges of every outcome without heap use.//
// CTest labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "support/AllocationCounter.h"
#include "tests/station/serial_dispatcher_fixture.h"

namespace vm30::station {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// --- Statistics and trace ------------------------------------------------------

TEST_F(DispatcherWithOneLine, StatisticsAndTraceRecordEveryAttempt) {
    std::vector<TraceEvent> events;
    std::vector<Bytes> eventBytes;
    dispatcher.SetTraceHook([&](const TraceEvent& e) {
        events.push_back(e);
        eventBytes.emplace_back(e.bytes, e.bytes + e.count);
    });
    Bytes noisy{0x00, 0x11, 0x22};
    noisy.insert(noisy.end(), kReply.begin(), kReply.end());
    Bytes corrupt = kReply;
    corrupt[5] = static_cast<std::uint8_t>(corrupt[5] ^ 0x40U);
    const std::vector<PtyResponder::Response> answers = {
        {kReply},                                     // accepted
        {kReply, 40ms},                               // accepted, slower
        {noisy},                                      // accepted after 3 noise bytes
        {},                                           // no reply
        {Bytes(kReply.begin(), kReply.begin() + 6)},  // short
        {corrupt},                                    // rejected 0xDE
        {corrupt},                                    // rejected 0xDE
    };
    far.Serve([answers](const Bytes&, std::size_t index) { return answers.at(index); });

    std::array<std::uint8_t, 32> body{};
    std::vector<std::int32_t> codes;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        codes.push_back(Exchange(body));
    }
    const std::int32_t kDE = RejectedCode(0xDE);
    EXPECT_EQ(codes, (std::vector<std::int32_t>{0, 0, 0, Code(Failure::NoReply),
                                                Code(Failure::ShortReply), kDE, kDE}));

    const LineStatistics s = dispatcher.Statistics(1);
    EXPECT_EQ(s.exchanges, 7U);
    EXPECT_EQ(s.accepted, 3U);
    EXPECT_EQ(s.timeouts, 1U);
    EXPECT_EQ(s.shortReplies, 1U);
    EXPECT_EQ(s.rejected, 2U);
    EXPECT_EQ(s.rejectedByVerdict[0xDE], 2U);
    EXPECT_EQ(std::count_if(s.rejectedByVerdict.begin(), s.rejectedByVerdict.end(),
                            [](std::uint64_t n) { return n != 0; }),
              1);
    EXPECT_EQ(s.retries, 0U);
    EXPECT_EQ(s.noiseBytes, 3U);
    EXPECT_GE(s.roundTripMax, 40ms) << "the slow reply sets the maximum";
    EXPECT_GT(s.RoundTripMean(), Clock::duration{});
    EXPECT_LT(s.RoundTripMean(), s.roundTripMax);
    // Every accepted reply in one bucket; the slow one above 40 ms.
    EXPECT_EQ(std::accumulate(s.roundTripBuckets.begin(), s.roundTripBuckets.end(), 0ULL), 3U);
    const auto slowFrom =
        static_cast<std::size_t>(std::find(kRoundTripBounds.begin(), kRoundTripBounds.end(), 40ms) -
                                 kRoundTripBounds.begin() + 1);
    EXPECT_GE(std::accumulate(s.roundTripBuckets.begin() + static_cast<std::ptrdiff_t>(slowFrom),
                              s.roundTripBuckets.end(), 0ULL),
              1U);

    ASSERT_EQ(events.size(), 14U) << "one sent and one received event per exchange";
    for (std::size_t i = 0; i < events.size(); i += 2) {
        const TraceEvent& sent = events[i];
        const TraceEvent& received = events[i + 1];
        SCOPED_TRACE("exchange " + std::to_string(i / 2));
        EXPECT_EQ(sent.direction, TraceDirection::Sent);
        EXPECT_EQ(received.direction, TraceDirection::Received);
        EXPECT_EQ(sent.channel, 1);
        EXPECT_EQ(received.channel, 1);
        EXPECT_EQ(eventBytes[i], test::RequestFrame(kBody));
        EXPECT_EQ(received.failure, codes[i / 2]);
        EXPECT_GE(received.time, sent.time);
        EXPECT_GT(received.roundTrip, Clock::duration{});
        if (i > 0) {
            EXPECT_GE(sent.time, events[i - 1].time);
        }
    }
    EXPECT_EQ(eventBytes[1], kReply);
    EXPECT_EQ(events[1].verdict, 0x00);
    EXPECT_GE(events[3].roundTrip, 40ms);
    EXPECT_EQ(events[5].noiseDiscarded, 3U);
    EXPECT_EQ(eventBytes[5], kReply);
    EXPECT_EQ(eventBytes[7], Bytes{});
    EXPECT_EQ(events[7].verdict, -1);
    EXPECT_EQ(eventBytes[9], Bytes(kReply.begin(), kReply.begin() + 6));
    EXPECT_EQ(events[9].verdict, -1) << "a short reply is not judged";
    EXPECT_EQ(eventBytes[11], corrupt);
    EXPECT_EQ(events[11].verdict, 0xDE);

    dispatcher.ResetStatistics(1);
    EXPECT_EQ(dispatcher.Statistics(1).exchanges, 0U);
    EXPECT_EQ(dispatcher.Statistics(1).rejectedByVerdict[0xDE], 0U);
    EXPECT_EQ(dispatcher.Statistics(1).roundTripBuckets, decltype(s.roundTripBuckets){});
}

// Exchanges of every outcome, with a trace hook set, allocate nothing once
// the line is set up.
TEST_F(DispatcherWithOneLine, ExchangesUseNoHeap) {
    if (!test::kAllocationsCounted) {
        GTEST_SKIP() << "allocations are not counted under this sanitizer";
    }
    std::size_t traced = 0;
    // The hook only counts; storing events in vectors, as the test above does, could itself
    // allocate during the measurement.
    dispatcher.SetTraceHook([&traced](const TraceEvent&) { ++traced; });
    Bytes noisy{0x01, 0x02};
    noisy.insert(noisy.end(), kReply.begin(), kReply.end());
    Bytes corrupt = kReply;
    corrupt.back() = static_cast<std::uint8_t>(corrupt.back() + 1);
    const std::vector<PtyResponder::Response> answers = {
        {kReply}, {noisy}, {corrupt}, {Bytes(kReply.begin(), kReply.begin() + 4)}, {}, {kReply}};
    // The index wraps, so twelve requests run through the six answers twice.
    far.Serve(
        [answers](const Bytes&, std::size_t index) { return answers.at(index % answers.size()); });

    std::array<std::uint8_t, 32> body{};
    std::vector<std::int32_t> codes;
    // Room for all codes is reserved beforehand, so push_back cannot allocate while allocations
    // are being counted.
    codes.reserve(2 * answers.size());
    ASSERT_EQ(Exchange(body), 0);  // first use of the line
    const std::uint64_t before = test::ThreadAllocations();
    // Starting at 1 accounts for the warm-up exchange, which used answer 0; eleven exchanges are
    // measured.
    for (std::size_t i = 1; i < 2 * answers.size(); ++i) {
        codes.push_back(Exchange(body));
    }
    EXPECT_EQ(test::ThreadAllocations() - before, 0U);
    // The warm-up is traced too: 12 exchanges with 2 events each give 24, which is 4 * 6.
    EXPECT_EQ(traced, 4 * answers.size());
    // Answers 0, 1 and 5 succeed, so two rounds give 6, less the warm-up whose code was not
    // stored.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 5);
}

}  // namespace
}  // namespace vm30::station
