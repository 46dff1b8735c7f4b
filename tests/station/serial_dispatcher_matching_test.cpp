// What a real dispenser line does to the serial dispatcher, over a real
// pseudo-terminal: a late reply that lands in the next exchange, a reply
// from another address, an adapter that echoes every request, noise with a
// start byte ahead of the reply. None of them may pass as the answer to the
// request just sent.
//
// CTest labels: threads
#include <gmock/gmock.h>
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
using std::chrono::milliseconds;

const Bytes kFromEight = StateReply({0x08, 0x08, 0x08}, 0x08);
const Bytes kToEight = {0x08, kStateCommand, 0x00};

std::int32_t TransferFrame(SerialDispatcher& dispatcher, const Bytes& body,
                           std::array<std::uint8_t, 32>& reply, std::uint8_t replyLength) {
    const Bytes frame = test::RequestFrame(body);
    return dispatcher.Transfer(1, frame.data(), static_cast<std::uint8_t>(frame.size()),
                               reply.data(), replyLength);
}

Bytes Head(const std::array<std::uint8_t, 32>& reply, std::size_t count) {
    return {reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(count)};
}

// --- Late and foreign replies ------------------------------------------------------

// Dispenser 7 answers after its response timeout; its reply reaches the line
// during the exchange with dispenser 8 and has the length asked for.
TEST_F(DispatcherWithOneLine, LateReplyIsNotBookedUnderTheNextDispenser) {
    far.Serve([](const Bytes& request, std::size_t) {
        return request[1] == 0x07 ? PtyResponder::Response{kReply, 170ms}
                                  : PtyResponder::Response{kFromEight, 60ms};
    });
    std::array<std::uint8_t, 32> reply{};
    EXPECT_EQ(TransferFrame(dispatcher, kBody, reply, kReplyLength), Code(Failure::NoReply));
    ASSERT_EQ(TransferFrame(dispatcher, kToEight, reply, kReplyLength), 0);
    EXPECT_EQ(Head(reply, kReplyLength), kFromEight) << "dispenser 7's reply booked under 8";
    EXPECT_EQ(dispatcher.Statistics(1).foreign, 1U);
}

TEST_F(DispatcherWithOneLine, OnlyAForeignReplyFailsAndNamesTheCheck) {
    far.ServeAlways({kFromEight});
    std::vector<TraceEvent> events;
    dispatcher.SetTraceHook([&events](const TraceEvent& e) { events.push_back(e); });
    std::array<std::uint8_t, 32> body{};
    EXPECT_EQ(Exchange(body), Code(Failure::ForeignReply));
    EXPECT_THAT(dispatcher.DescribeFailure(1, Code(Failure::ForeignReply)),
                ::testing::HasSubstr("reply-address off"));
    const LineStatistics s = dispatcher.Statistics(1);
    EXPECT_EQ(s.foreign, 1U);
    EXPECT_EQ(s.foreignOnly, 1U);
    EXPECT_EQ(s.rejected, 1U);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1].failure, Code(Failure::ForeignReply));
    EXPECT_EQ(events[1].count, kReplyLength) << "the foreign reply is shown in the trace";

    // A line whose dispensers do not repeat their address.
    LineOptions options = kQuick;
    options.replyAddress = false;
    dispatcher.SetOptions(1, options);
    EXPECT_EQ(Exchange(body), 0);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + kReplyLength), kFromEight);
}

// The first attempt's reply comes just after its response timeout, while
// the line is still busy with noise; without the drain it would be taken
// for the retry's reply.
TEST_F(DispatcherWithOneLine, LateReplyIsDrainedBeforeTheRetry) {
    LineOptions options = kQuick;
    options.retries = 1;
    // The drain's cap is the byte timeout; a loaded machine stretches the
    // noise below, and the cap must not be what ends the drain here.
    options.byteTimeout = 400ms;
    dispatcher.SetOptions(1, options);
    const Bytes fresh = StateReply({0x0A, 0x0B, 0x0C});
    far.Serve([this, fresh](const Bytes&, std::size_t index) {
        if (index > 0) {
            return PtyResponder::Response{fresh, 30ms};
        }
        // Noise without a start byte every 3 ms for 150 ms, then the reply.
        const auto until = std::chrono::steady_clock::now() + 150ms;
        while (std::chrono::steady_clock::now() < until) {
            far.Send({0x55});
            std::this_thread::sleep_for(3ms);
        }
        return PtyResponder::Response{kReply};
    });
    std::array<std::uint8_t, 32> body{};
    ASSERT_EQ(Exchange(body), 0);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + kReplyLength), fresh)
        << "the first attempt's late reply was taken for the retry's";
    const LineStatistics s = dispatcher.Statistics(1);
    EXPECT_EQ(s.retries, 1U);
    EXPECT_GE(s.staleBytes, kReply.size());
}

// --- Resynchronisation ---------------------------------------------------------------

struct StreamCase {
    std::string name;
    Bytes answer;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes Corrupt(Bytes frame) {
    frame.back() = static_cast<std::uint8_t>(frame.back() ^ 0x40U);
    return frame;
}

const std::vector<StreamCase> kStreams = {
    {"noise_start_byte_before_the_reply", Join({{0xAA, 0x00}, kReply})},
    {"noise_start_bytes_and_garbage", Join({{0xAA, 0xAA, 0x13, 0xAA, 0x07}, kReply})},
    {"bad_checksum_then_the_reply", Join({Corrupt(kReply), kReply})},
    {"foreign_then_the_reply", Join({kFromEight, kReply})},
};

class SerialDispatcherResync : public DispatcherWithOneLine,
                               public ::testing::WithParamInterface<StreamCase> {};

// Also with a retry to spare: the first attempt must find the reply itself.
TEST_P(SerialDispatcherResync, FindsTheReplyBehindARejectedCandidate) {
    LineOptions options = kQuick;
    options.retries = 1;
    dispatcher.SetOptions(1, options);
    far.ServeAlways({GetParam().answer});
    std::array<std::uint8_t, 32> body{};
    ASSERT_EQ(Exchange(body), 0);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + kReplyLength), kReply);
    EXPECT_EQ(far.Requests().size(), 1U) << "the request was sent again";
    EXPECT_GE(dispatcher.Statistics(1).resyncs, 1U);
}

INSTANTIATE_TEST_SUITE_P(Streams, SerialDispatcherResync, ::testing::ValuesIn(kStreams),
                         [](const auto& param) { return param.param.name; });

// --- Echo ----------------------------------------------------------------------------

const Bytes kStartBody = {0x07, 0x02, 0x00};  // start: a reply without data
const Bytes kStartAck = test::ReplyFrame(0x07, 0x82, {});
const Bytes kPriceBody = {0x07, 0x26, 0x02, 0x12, 0x34};
const Bytes kPriceAck = test::ReplyFrame(0x07, 0xA6, {});
constexpr std::uint8_t kAckLength = frame::lengths::kPlainReply;

struct EchoCase {
    std::string name;
    Bytes body;
    std::uint8_t replyLength;
    Bytes answer;  // after the echo; empty: the dispenser is mute
    EchoMode echo;
    std::uint8_t retries;
    std::int32_t code;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

const std::vector<EchoCase> kEchoes = {
    {"start_acknowledged", kStartBody, kAckLength, kStartAck, EchoMode::Auto, 0, 0},
    {"start_to_a_mute_dispenser",
     kStartBody,
     kAckLength,
     {},
     EchoMode::Auto,
     0,
     Code(Failure::NoReply)},
    {"start_to_a_mute_dispenser_echo_on",
     kStartBody,
     kAckLength,
     {},
     EchoMode::On,
     0,
     Code(Failure::NoReply)},
    {"state_reply", kBody, kReplyLength, kReply, EchoMode::Auto, 0, 0},
    {"price_acknowledged_once", kPriceBody, kAckLength, kPriceAck, EchoMode::Auto, 1, 0},
    {"price_to_a_mute_dispenser",
     kPriceBody,
     kAckLength,
     {},
     EchoMode::Auto,
     0,
     Code(Failure::NoReply)},
};

std::size_t CountOf(const std::vector<Bytes>& requests, const Bytes& frame) {
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), frame));
}

class SerialDispatcherEcho : public DispatcherWithOneLine,
                             public ::testing::WithParamInterface<EchoCase> {};

// An RS-485 adapter that sends every request back before the dispenser
// answers (20 ms later), with no flag set.
TEST_P(SerialDispatcherEcho, EchoIsNeverTheAnswer) {
    const EchoCase& c = GetParam();
    LineOptions options = kQuick;
    // The echo must be in before the response timeout even when a loaded
    // machine holds the far end back.
    options.responseTimeout = 400ms;
    options.echo = c.echo;
    options.retries = c.retries;
    dispatcher.SetOptions(1, options);
    far.Serve([this, answer = c.answer](const Bytes& request, std::size_t) {
        far.Send(request);
        return PtyResponder::Response{answer, 20ms};
    });
    std::array<std::uint8_t, 32> reply{};
    EXPECT_EQ(TransferFrame(dispatcher, c.body, reply, c.replyLength), c.code);
    if (c.code == 0) {
        EXPECT_EQ(Head(reply, c.replyLength), c.answer);
    }
    const std::size_t attempts = c.code == 0 ? 1U : 1U + c.retries;
    EXPECT_EQ(CountOf(far.Requests(), test::RequestFrame(c.body)), attempts)
        << "the dispenser got the command again";
    const LineStatistics s = dispatcher.Statistics(1);
    EXPECT_EQ(s.echoes, attempts);
    EXPECT_EQ(s.echo, LineEcho::Echoes);
}

INSTANTIATE_TEST_SUITE_P(Adapter, SerialDispatcherEcho, ::testing::ValuesIn(kEchoes),
                         [](const auto& param) { return param.param.name; });

// A plain acknowledgement can repeat the request byte for byte; on a line
// that does not echo it is the reply.
TEST_F(DispatcherWithOneLine, AcknowledgementLikeTheRequestIsAReplyWhereNothingEchoes) {
    const Bytes startFrame = test::RequestFrame(kStartBody);
    far.Serve([startFrame](const Bytes& request, std::size_t) {
        return request == startFrame ? PtyResponder::Response{startFrame, 30ms}
                                     : PtyResponder::Response{kReply};
    });
    std::array<std::uint8_t, 32> reply{};
    ASSERT_EQ(TransferFrame(dispatcher, kBody, reply, kReplyLength), 0);
    EXPECT_EQ(dispatcher.Statistics(1).echo, LineEcho::Silent);
    EXPECT_EQ(TransferFrame(dispatcher, kStartBody, reply, kAckLength), 0);
    EXPECT_EQ(Head(reply, kAckLength), startFrame);

    // Where a person has said the line does not echo, from the first exchange.
    SerialDispatcher fresh(LineOptions{kQuick.responseTimeout, kQuick.byteTimeout,
                                       kQuick.writeTimeout, 0, true, EchoMode::Off});
    ASSERT_EQ(fresh.AssignLine(1, far.Path()), 0);
    dispatcher.CloseLine(1);  // the port is for one program at a time
    ASSERT_EQ(fresh.Configure(1, 11, 4800), 0);
    EXPECT_EQ(TransferFrame(fresh, kStartBody, reply, kAckLength), 0);
    EXPECT_EQ(fresh.Statistics(1).echoes, 0U);
}

// --- Acknowledgements that repeat the request ------------------------------------

enum class Ack : std::uint8_t { Copy, Flagged, Mute };

struct AckCase {
    std::string name;
    bool adapterEchoes;
    Ack ack;
    milliseconds delay;  // of the dispenser's answer
    std::int32_t code;
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

const std::vector<AckCase> kAcks = {
    {"copy_at_once", false, Ack::Copy, 0ms, 0},
    {"copy_late", false, Ack::Copy, 60ms, 0},
    {"flagged_at_once", false, Ack::Flagged, 0ms, 0},
    {"echo_then_copy_at_once", true, Ack::Copy, 0ms, 0},
    {"echo_then_copy_late", true, Ack::Copy, 60ms, 0},
    {"echo_then_flagged", true, Ack::Flagged, 20ms, 0},
    {"echo_then_mute", true, Ack::Mute, 0ms, Code(Failure::NoReply)},
    {"mute_without_echo", false, Ack::Mute, 0ms, Code(Failure::NoReply)},
};

class SerialDispatcherAck : public DispatcherWithOneLine,
                            public ::testing::WithParamInterface<AckCase> {};

// The first exchange on a fresh line is a start, so nothing is known about
// the echo yet; the dispenser answers a state request as ever. The start
// must succeed exactly when the dispenser acknowledged it, be sent once,
// and leave the line's echo learned; a second start goes the same way.
TEST_P(SerialDispatcherAck, FirstStartOnAFreshLineDependsOnNoGuess) {
    const AckCase& c = GetParam();
    LineOptions options = kQuick;
    options.responseTimeout = 400ms;
    dispatcher.SetOptions(1, options);
    const Bytes start = test::RequestFrame(kStartBody);
    far.Serve([this, c, start](const Bytes& request, std::size_t) {
        if (c.adapterEchoes) {
            far.Send(request);
        }
        if (c.ack == Ack::Mute) {
            return PtyResponder::Response{};
        }
        if (request != start) {
            return PtyResponder::Response{kReply};
        }
        return PtyResponder::Response{c.ack == Ack::Copy ? start : kStartAck, c.delay};
    });
    // The bytes are the dispatcher's only during the call: kept as they come.
    std::vector<std::pair<TraceDirection, Bytes>> probes;
    dispatcher.SetTraceHook([&probes](const TraceEvent& e) {
        if (e.probe) {
            probes.emplace_back(e.direction, Bytes(e.bytes, e.bytes + e.count));
        }
    });
    for (int round = 0; round < 2; ++round) {
        std::array<std::uint8_t, 32> reply{};
        EXPECT_EQ(TransferFrame(dispatcher, kStartBody, reply, kAckLength), c.code)
            << "round " << round;
        if (c.code == 0) {
            EXPECT_EQ(Head(reply, kAckLength), c.ack == Ack::Copy ? start : kStartAck);
        }
    }
    EXPECT_EQ(CountOf(far.Requests(), start), 2U) << "a start sent again";
    if (c.ack == Ack::Mute && !c.adapterEchoes) {
        EXPECT_EQ(dispatcher.Statistics(1).echo, LineEcho::Unknown);
        return;
    }
    EXPECT_EQ(dispatcher.Statistics(1).echo, c.adapterEchoes ? LineEcho::Echoes : LineEcho::Silent);
    // Only a lone copy on a line not known yet needs the state request.
    const bool doubt =
        (c.ack == Ack::Copy && !c.adapterEchoes) || (c.ack == Ack::Mute && c.adapterEchoes);
    EXPECT_EQ(probes.size(), doubt ? 2U : 0U) << "one probe, sent and received";
    if (doubt) {
        EXPECT_EQ(probes[0].first, TraceDirection::Sent);
        EXPECT_EQ(probes[0].second, test::RequestFrame({0x07, kStateCommand, 0x00}));
    }
}

INSTANTIATE_TEST_SUITE_P(Dispensers, SerialDispatcherAck, ::testing::ValuesIn(kAcks),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace vm30::station
