// The collect-and-judge step on its own, fed byte streams as a line would
// deliver them after a request: reply matching by address, the adapter's
// echo (stripped, learned, or taken as a reply where the line does not
// echo, and a copy in doubt settled by what the line turns out to be),
// resynchronisation after a candidate set aside, and what each outcome
// leaves in the reply buffer.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "dispatcher/ReplyCollector.h"
#include "support/Frames.h"

namespace vm30::station {
namespace {

using test::Bytes;

// The driver's rule: positions 1..end sum to 0, else verdict 0xDE.
std::int32_t ChecksumJudge(void*, const std::uint8_t* reply, std::uint8_t count,
                           std::int16_t& verdict) {
    std::uint8_t sum = 0;
    for (std::uint8_t i = 1; i < count; ++i) {
        sum = static_cast<std::uint8_t>(sum + reply[i]);
    }
    verdict = sum == 0 ? 0x00 : 0xDE;
    return sum == 0 ? 0 : RejectedCode(0xDE);
}

struct Skipped {
    SkipReason reason;
    Bytes bytes;
};

void RecordSkipped(void* context, SkipReason reason, const std::uint8_t* bytes, std::size_t count,
                   std::int32_t) {
    static_cast<std::vector<Skipped>*>(context)->push_back({reason, Bytes(bytes, bytes + count)});
}

const Bytes kState = test::RequestFrame({0x07, 0x0F, 0x00});  // AA 07 0F 00 F2
const Bytes kStart = test::RequestFrame({0x07, 0x02, 0x00});  // AA 07 02 00 F7
const Bytes kPrice = test::RequestFrame({0x07, 0x26, 0x02, 0x12, 0x34});
const Bytes kStateReply = test::ReplyFrame(0x07, 0x8F, {0x01, 0x02, 0x03});
const Bytes kStateFrom8 = test::ReplyFrame(0x08, 0x8F, {0x09, 0x09, 0x09});
const Bytes kAck = test::ReplyFrame(0x07, 0x82, {});
const Bytes kPriceAck = test::ReplyFrame(0x07, 0xA6, {});

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes Corrupt(Bytes frame) {
    frame.back() = static_cast<std::uint8_t>(frame.back() + 1);
    return frame;
}

struct CollectCase {
    std::string name;
    Bytes request;
    Bytes expectedReply;  // its length is the reply length asked for
    ReplyRules rules;
    std::vector<Bytes> chunks;
    std::int32_t code;
    Bytes visible;  // what the reply buffer shows
    std::size_t noise;
    std::uint32_t echoes;
    std::uint32_t foreign;
    LineEcho learned;
    std::vector<SkipReason> skipped;
    // What the line turned out to be, given to Decide after Finish;
    // inDoubt: the collector asked for it.
    LineEcho decided = LineEcho::Unknown;
    bool inDoubt = false;
};

void PrintTo(const CollectCase& c, std::ostream* os) { *os << c.name; }

constexpr ReplyRules kDefault{};
constexpr ReplyRules kNoAddress{false, EchoMode::Auto, LineEcho::Unknown};
constexpr ReplyRules kEchoOff{true, EchoMode::Off, LineEcho::Unknown};
constexpr ReplyRules kEchoOn{true, EchoMode::On, LineEcho::Silent};
constexpr ReplyRules kKnownSilent{true, EchoMode::Auto, LineEcho::Silent};
constexpr ReplyRules kKnownEcho{true, EchoMode::Auto, LineEcho::Echoes};

constexpr auto kOk = 0;
const std::int32_t kNoReply = Code(Failure::NoReply);
const std::int32_t kForeign = Code(Failure::ForeignReply);
const std::int32_t kShort = Code(Failure::ShortReply);
using R = SkipReason;
using E = LineEcho;

const std::vector<CollectCase> kCases = {
    {"plain_reply",
     kState,
     kStateReply,
     kDefault,
     {{kStateReply}},
     kOk,
     kStateReply,
     0,
     0,
     0,
     E::Silent,
     {}},
    // Reply matching.
    {"foreign_reply_alone_is_not_the_answer",
     kState,
     kStateReply,
     kDefault,
     {{kStateFrom8}},
     kForeign,
     kStateFrom8,
     0,
     0,
     1,
     E::Unknown,
     {}},
    {"foreign_reply_then_the_own_one",
     kState,
     kStateReply,
     kDefault,
     {{kStateFrom8}, {kStateReply}},
     kOk,
     kStateReply,
     0,
     0,
     1,
     E::Silent,
     {R::Foreign}},
    {"foreign_reply_accepted_with_the_check_off",
     kState,
     kStateReply,
     kNoAddress,
     {{kStateFrom8}},
     kOk,
     kStateFrom8,
     0,
     0,
     0,
     E::Silent,
     {}},
    // A garbled frame from another address is the validator's to refuse.
    {"garbled_other_address_is_rejected_not_foreign",
     kState,
     kStateReply,
     kDefault,
     {{Corrupt(kStateFrom8)}},
     RejectedCode(0xDE),
     Corrupt(kStateFrom8),
     0,
     0,
     0,
     E::Unknown,
     {}},
    // Resynchronisation.
    {"noise_start_byte_before_the_reply",
     kState,
     kStateReply,
     kDefault,
     {{Join({{0xAA, 0x00}, kStateReply})}},
     kOk,
     kStateReply,
     0,
     0,
     0,
     E::Silent,
     {R::WrongLength}},
    {"noise_start_byte_alone_then_the_reply",
     kState,
     kStateReply,
     kDefault,
     {{0xAA}, kStateReply},
     kOk,
     kStateReply,
     0,
     0,
     0,
     E::Silent,
     {R::WrongLength}},
    {"bad_checksum_then_a_good_reply",
     kState,
     kStateReply,
     kDefault,
     {{Join({Corrupt(kStateReply), {0x13}, kStateReply})}},
     kOk,
     kStateReply,
     1,
     0,
     0,
     E::Silent,
     {R::Rejected}},
    {"late_no_data_reply_then_the_real_one",
     kState,
     kStateReply,
     kDefault,
     {{Join({kAck, kStateReply})}},
     kOk,
     kStateReply,
     0,
     0,
     0,
     E::Silent,
     {R::WrongLength}},
    {"late_no_data_reply_then_the_start_of_the_real_one",
     kState,
     kStateReply,
     kDefault,
     {{Join({kAck, Bytes(kStateReply.begin(), kStateReply.begin() + 3)})}},
     kShort,
     Bytes(kStateReply.begin(), kStateReply.begin() + 3),
     0,
     0,
     0,
     E::Unknown,
     {R::WrongLength}},
    {"rejected_reply_stays_visible",
     kState,
     kStateReply,
     kDefault,
     {{Corrupt(kStateReply)}},
     RejectedCode(0xDE),
     Corrupt(kStateReply),
     0,
     0,
     0,
     E::Unknown,
     {}},
    // Echo, learned with no flag.
    {"echo_then_reply_is_learned",
     kState,
     kStateReply,
     kDefault,
     {{kState}, {kStateReply}},
     kOk,
     kStateReply,
     0,
     1,
     0,
     E::Echoes,
     {R::Echo}},
    {"echo_and_reply_in_one_chunk",
     kState,
     kStateReply,
     kDefault,
     {{Join({kState, kStateReply})}},
     kOk,
     kStateReply,
     0,
     1,
     0,
     E::Echoes,
     {R::Echo}},
    {"echo_of_start_then_its_ack",
     kStart,
     kAck,
     kDefault,
     {{Join({kStart, kAck})}},
     kOk,
     kAck,
     0,
     1,
     0,
     E::Echoes,
     {R::Echo}},
    // A copy of the length asked for, alone, on a line not known yet: the
    // echo ahead of a mute dispenser, or an acknowledgement that repeats
    // the request. It stays in doubt until the line is known.
    {"copy_alone_on_an_unknown_line_stays_in_doubt",
     kStart,
     kAck,
     kDefault,
     {{kStart}},
     kNoReply,
     {},
     0,
     0,
     0,
     E::Unknown,
     {},
     E::Unknown,
     true},
    {"copy_in_doubt_where_the_line_echoes_was_the_echo",
     kStart,
     kAck,
     kDefault,
     {{kStart}},
     kNoReply,
     {},
     0,
     1,
     0,
     E::Echoes,
     {R::Echo},
     E::Echoes,
     true},
    {"copy_in_doubt_where_the_line_does_not_echo_is_the_reply",
     kStart,
     kAck,
     kDefault,
     {{kStart}},
     kOk,
     kStart,
     0,
     0,
     0,
     E::Silent,
     {},
     E::Silent,
     true},
    {"noise_with_start_byte_then_a_copy_in_doubt_that_is_the_reply",
     kStart,
     kAck,
     kDefault,
     {{Join({{0xAA, 0x00}, kStart})}},
     kOk,
     kStart,
     0,
     0,
     0,
     E::Silent,
     {R::WrongLength},
     E::Silent,
     true},
    {"copy_in_doubt_then_a_frame_was_the_echo",
     kStart,
     kAck,
     kDefault,
     {{kStart}, {kAck}},
     kOk,
     kAck,
     0,
     1,
     0,
     E::Echoes,
     {R::Echo}},
    // An adapter sends a request back once: a second copy is the reply.
    {"echo_then_an_acknowledgement_that_repeats_the_request",
     kStart,
     kAck,
     kDefault,
     {{kStart}, {kStart}},
     kOk,
     kStart,
     0,
     1,
     0,
     E::Echoes,
     {R::Echo}},
    {"echo_and_repeating_acknowledgement_on_a_line_known_to_echo",
     kStart,
     kAck,
     kKnownEcho,
     {{Join({kStart, kStart})}},
     kOk,
     kStart,
     0,
     1,
     0,
     E::Echoes,
     {R::Echo}},
    {"echo_on_then_a_repeating_acknowledgement",
     kStart,
     kAck,
     kEchoOn,
     {{Join({kStart, kStart})}},
     kOk,
     kStart,
     0,
     1,
     0,
     E::Echoes,
     {R::Echo}},
    {"copy_alone_on_a_line_known_to_echo_is_no_reply",
     kStart,
     kAck,
     kKnownEcho,
     {{kStart}},
     kNoReply,
     {},
     0,
     1,
     0,
     E::Echoes,
     {R::Echo}},
    // A reply with data is never a copy of its request.
    {"copy_of_a_state_request_alone_is_its_echo",
     kState,
     kStateReply,
     kDefault,
     {{kState}},
     kNoReply,
     {},
     0,
     1,
     0,
     E::Echoes,
     {R::Echo}},
    {"copy_on_a_line_known_silent_is_the_reply",
     kStart,
     kAck,
     kKnownSilent,
     {{kStart}},
     kOk,
     kStart,
     0,
     0,
     0,
     E::Silent,
     {}},
    // However soon it comes: a pseudo-terminal has no wire time.
    {"copy_on_a_line_known_silent_is_the_reply_whatever_follows",
     kStart,
     kAck,
     kKnownSilent,
     {{Join({kStart, kAck})}},
     kOk,
     kStart,
     0,
     0,
     0,
     E::Silent,
     {}},
    {"noise_with_start_byte_then_a_copy_on_a_silent_line",
     kStart,
     kAck,
     kKnownSilent,
     {{Join({{0xAA, 0x00}, kStart})}},
     kOk,
     kStart,
     0,
     0,
     0,
     E::Silent,
     {R::WrongLength}},
    {"copy_with_echo_off_is_the_reply",
     kStart,
     kAck,
     kEchoOff,
     {{kStart}},
     kOk,
     kStart,
     0,
     0,
     0,
     E::Unknown,
     {}},
    {"echo_on_strips_even_on_a_silent_line",
     kStart,
     kAck,
     kEchoOn,
     {{kStart}},
     kNoReply,
     {},
     0,
     1,
     0,
     E::Echoes,
     {R::Echo}},
    {"reply_without_echo_teaches_silent",
     kStart,
     kAck,
     kKnownEcho,
     {{kAck}},
     kOk,
     kAck,
     0,
     0,
     0,
     E::Silent,
     {}},
    // The echo of a longer request is no reply of another length.
    {"echo_of_a_price_then_its_ack",
     kPrice,
     kPriceAck,
     kDefault,
     {{Bytes(kPrice.begin(), kPrice.begin() + 3)},
      {Bytes(kPrice.begin() + 3, kPrice.end())},
      {kPriceAck}},
     kOk,
     kPriceAck,
     0,
     1,
     0,
     E::Echoes,
     {R::Echo}},
    {"echo_of_a_price_alone_is_no_reply",
     kPrice,
     kPriceAck,
     kDefault,
     {{kPrice}},
     kNoReply,
     {},
     0,
     1,
     0,
     E::Echoes,
     {R::Echo}},
    {"noise_with_start_byte_before_the_echo",
     kStart,
     kAck,
     kDefault,
     {{Join({{0xAA, 0x00}, kStart, kAck})}},
     kOk,
     kAck,
     0,
     1,
     0,
     E::Echoes,
     {R::WrongLength, R::Echo}},
    {"echo_cut_short_is_a_short_reply",
     kPrice,
     kPriceAck,
     kDefault,
     {{Bytes(kPrice.begin(), kPrice.begin() + 4)}},
     kShort,
     Bytes(kPrice.begin(), kPrice.begin() + 4),
     0,
     0,
     0,
     E::Unknown,
     {}},
};

class ReplyCollectorCases : public ::testing::TestWithParam<CollectCase> {};

TEST_P(ReplyCollectorCases, SortsTheStream) {
    const CollectCase& c = GetParam();
    std::array<std::uint8_t, 32> reply{};
    std::vector<Skipped> skipped;
    const auto length = static_cast<std::uint8_t>(c.expectedReply.size());
    ReplyCollector collector(c.request.data(), static_cast<std::uint8_t>(c.request.size()),
                             reply.data(), length, c.rules,
                             ReplyCollector::Hooks{&ChecksumJudge, &RecordSkipped, &skipped});
    for (const Bytes& chunk : c.chunks) {
        EXPECT_GT(collector.Wanted(), 0U);
        collector.Feed(chunk.data(), chunk.size());
    }
    collector.Finish();
    EXPECT_EQ(collector.CopyInDoubt(), c.inDoubt);
    collector.Decide(c.decided);
    EXPECT_FALSE(collector.CopyInDoubt() && c.decided != LineEcho::Unknown);
    EXPECT_EQ(collector.Outcome(), c.code);
    EXPECT_EQ(collector.Accepted(), c.code == 0);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + collector.Visible()), c.visible);
    EXPECT_EQ(collector.NoiseDiscarded(), c.noise);
    EXPECT_EQ(collector.Echoes(), c.echoes);
    EXPECT_EQ(collector.Foreign(), c.foreign);
    EXPECT_EQ(collector.Learned(), c.learned);
    std::vector<SkipReason> reasons;
    for (const Skipped& s : skipped) {
        reasons.push_back(s.reason);
        if (s.reason == SkipReason::Echo) {
            EXPECT_EQ(s.bytes, c.request) << "an echo is reported with the request's bytes";
        }
    }
    EXPECT_EQ(reasons, c.skipped);
    if (c.code == 0) {
        EXPECT_EQ(collector.Wanted(), 0U);
        EXPECT_EQ(collector.Verdict(), 0x00);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReplyCollectorCases, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return param.param.name; });

// A collector for the case's request and reply that only judges checksums.
ReplyCollector PlainCollector(const CollectCase& c, std::array<std::uint8_t, 32>& reply) {
    return {c.request.data(), static_cast<std::uint8_t>(c.request.size()),
            reply.data(),     static_cast<std::uint8_t>(c.expectedReply.size()),
            c.rules,          ReplyCollector::Hooks{&ChecksumJudge, nullptr, nullptr}};
}

// Every case again, with the stream cut into single bytes: the outcome must
// not depend on how the line hands the bytes over.
TEST_P(ReplyCollectorCases, SameOutcomeByteByByte) {
    const CollectCase& c = GetParam();
    std::array<std::uint8_t, 32> reply{};
    ReplyCollector collector = PlainCollector(c, reply);
    for (const Bytes& chunk : c.chunks) {
        for (const std::uint8_t byte : chunk) {
            collector.Feed(&byte, 1);
        }
    }
    collector.Finish();
    collector.Decide(c.decided);
    EXPECT_EQ(collector.Outcome(), c.code);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + collector.Visible()), c.visible);
}

// The line's wait for Awaited() bytes must end no later than the byte at
// which the collection takes its next step (a reply accepted, an echo
// stripped, a candidate set aside, the end of what was in progress): a count
// too high would hold a complete reply until the byte timeout.
TEST_P(ReplyCollectorCases, AwaitsNoByteBeyondTheNextStep) {
    const CollectCase& c = GetParam();
    std::array<std::uint8_t, 32> reply{};
    ReplyCollector collector = PlainCollector(c, reply);
    struct Point {
        std::size_t awaited;
        std::tuple<bool, bool, std::uint32_t, std::uint32_t> state;
    };
    const auto now = [&] {
        return Point{collector.Awaited(),
                     {collector.Accepted(), collector.InProgress(), collector.Echoes(),
                      collector.SetAside()}};
    };
    std::vector<Point> points{now()};
    for (const Bytes& chunk : c.chunks) {
        for (const std::uint8_t byte : chunk) {
            collector.Feed(&byte, 1);
            points.push_back(now());
        }
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].awaited == 0, std::get<0>(points[i].state)) << "after " << i;
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            if (points[j].state != points[i].state) {
                EXPECT_LE(i + points[i].awaited, j) << "after " << i << " bytes";
                break;
            }
        }
    }
}

// What is still wanted never asks the line for a byte past the reply when
// no echo can come, and covers the echo while one may.
TEST(ReplyCollector, WantsTheRestOfEchoAndReply) {
    std::array<std::uint8_t, 8> reply{};
    ReplyCollector echoing(kState.data(), 5, reply.data(), 8, kDefault, {});
    EXPECT_EQ(echoing.Wanted(), 5U + 8U);
    echoing.Feed(kState.data(), 2);
    EXPECT_EQ(echoing.Wanted(), 3U + 8U);
    EXPECT_TRUE(echoing.InProgress());
    echoing.Feed(kState.data() + 2, 3);
    EXPECT_EQ(echoing.Wanted(), 8U);
    EXPECT_FALSE(echoing.InProgress());

    ReplyCollector plain(kState.data(), 5, reply.data(), 8, kEchoOff, {});
    EXPECT_EQ(plain.Wanted(), 8U);
    plain.Feed(kStateReply.data(), 3);
    EXPECT_EQ(plain.Wanted(), 5U);
    plain.Feed(kStateReply.data() + 3, 5);
    EXPECT_EQ(plain.Wanted(), 0U);
    EXPECT_TRUE(plain.Accepted()) << "without a judge a checked reply is accepted";
}

}  // namespace
}  // namespace vm30::station
