// What the serial dispatcher makes of a reply over a real pseudo-terminal:
// each outcome of one exchange (accepted, noise, silence, cut short, too
// slow, rejected) with the code, verdict and reply bytes the caller sees,
// and what it hands the validator.
//
// CTest labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "runtime/Exception.h"
#include "tests/station/serial_dispatcher_fixture.h"

namespace vm30::station {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// --- Outcomes of one exchange ------------------------------------------------

struct OutcomeCase {
    std::string name;
    PtyResponder::Response answer;
    std::uint8_t replyLength;
    std::int32_t code;
    std::uint8_t collected;  // reply bytes the buffer must hold
    std::int16_t verdict;    // reported by the driver's validator, -1 for none
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

const std::vector<OutcomeCase> kOutcomes = {
    {"accepted", {kReply}, kReplyLength, 0, kReplyLength, 0x00},
    {"noise_before_start_byte",
     {[] {
         Bytes b{0x00, 0x55, 0xFF, 0x13};
         b.insert(b.end(), kReply.begin(), kReply.end());
         return b;
     }()},
     kReplyLength,
     0,
     kReplyLength,
     0x00},
    // Bytes a terminal in cooked mode would translate, swallow or act on.
    {"control_bytes_arrive_unchanged",
     {StateReply({0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0x04, 0x1A, 0x00, 0xFF})},
     15,
     0,
     15,
     0x00},
    {"silent", {}, kReplyLength, Code(Failure::NoReply), 0, -1},
    {"noise_but_no_start_byte", {{0x01, 0x02, 0x55}}, kReplyLength, Code(Failure::NoReply), 0, -1},
    {"cut_short",
     {Bytes(kReply.begin(), kReply.begin() + 4)},
     kReplyLength,
     Code(Failure::ShortReply),
     4,
     -1},
    {"second_half_slower_than_byte_timeout",
     {kReply, milliseconds{0}, 3, milliseconds{250}},
     kReplyLength,
     Code(Failure::ShortReply),
     3,
     -1},
    {"second_half_within_byte_timeout",
     {kReply, milliseconds{0}, 3, milliseconds{30}},
     kReplyLength,
     0,
     kReplyLength,
     0x00},
    {"late_but_within_response_timeout",
     {kReply, milliseconds{60}},
     kReplyLength,
     0,
     kReplyLength,
     0x00},
    {"bad_checksum",
     {[] {
         Bytes b = kReply;
         b.back() = static_cast<std::uint8_t>(b.back() + 1);
         return b;
     }()},
     kReplyLength,
     RejectedCode(0xDE),
     kReplyLength,
     0xDE},
    // A late no-data reply ahead of the real one: see the collector's cases
    // (serial_dispatcher_collector_test.cpp), which also check the buffer.
    // Three bytes are too few for the driver to judge.
    {"too_few_bytes_to_judge", {kReply}, 3, RejectedCode(0xF6), 3, 0xF6},
};

class SerialDispatcherOutcomes : public DispatcherWithOneLine,
                                 public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(SerialDispatcherOutcomes, ResultVerdictAndReplyBytes) {
    const OutcomeCase& c = GetParam();
    far.ServeAlways(c.answer);

    std::array<std::uint8_t, 32> body{};
    body.fill(0xEE);
    EXPECT_EQ(Exchange(body, c.replyLength), c.code);
    EXPECT_EQ(dispatcher.GetLastFailure(1), c.code);
    EXPECT_EQ(dispatcher.LastVerdict(1), c.verdict);
    // A timeout or a bad reply is not a dead line: the validator must still
    // be allowed to judge the next reply.
    EXPECT_EQ(dispatcher.GetLinkState(1), 1);
    EXPECT_EQ(driver.GetLinkStateOf(1), 1);

    const Bytes expectedReply = [&] {
        Bytes sent = c.answer.bytes;
        const auto start = std::find(sent.begin(), sent.end(), 0xAA);
        return Bytes(start, start + std::min<std::ptrdiff_t>(c.collected, sent.end() - start));
    }();
    EXPECT_EQ(Bytes(body.begin(), body.begin() + c.collected), expectedReply);
    const std::size_t untouchedFrom = std::max<std::size_t>(c.collected, kBody.size());
    EXPECT_TRUE(std::all_of(body.begin() + static_cast<std::ptrdiff_t>(untouchedFrom), body.end(),
                            [](std::uint8_t b) { return b == 0xEE; }))
        << "nothing written past the collected reply";

    ASSERT_EQ(far.Requests().size(), 1U) << "no retries by default";
    EXPECT_EQ(far.Requests()[0], test::RequestFrame(kBody));
}

INSTANTIATE_TEST_SUITE_P(Replies, SerialDispatcherOutcomes, ::testing::ValuesIn(kOutcomes),
                         [](const auto& param) { return param.param.name; });

// --- What the dispatcher hands the validator ------------------------------------

struct RecordingValidator {
    bool accept = true;
    std::int16_t verdict = -1;  // reported through SetReplyStatus, -1: none
    PortDispatcher* port = nullptr;
    std::vector<Bytes> judged;
    std::vector<std::uint8_t> linkStates;

    static bool Judge(void* object, std::uint8_t channel, const std::uint8_t* received,
                      std::uint32_t, const std::uint8_t& receivedCount, std::uint32_t) {
        auto& self = *static_cast<RecordingValidator*>(object);
        self.judged.emplace_back(received, received + receivedCount);
        self.linkStates.push_back(self.port->GetLinkState(channel));
        if (self.verdict >= 0) {
            self.port->SetReplyStatus(channel, static_cast<std::uint8_t>(self.verdict));
        }
        return self.accept;
    }
};

struct ValidatorCase {
    std::string name;
    bool accept;
    std::int16_t verdict;
    std::int32_t code;
};

void PrintTo(const ValidatorCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ValidatorCase> kValidators = {
    {"accepts", true, 0x00, 0},
    {"rejects_with_verdict", false, 0x42, RejectedCode(0x42)},
    {"rejects_without_verdict", false, -1, Code(Failure::RejectedWithoutVerdict)},
    // The boolean decides; a verdict code of 0 with false is still a rejection.
    {"rejects_with_verdict_zero", false, 0x00, RejectedCode(0x00)},
};

class SerialDispatcherValidator : public DispatcherWithOneLine,
                                  public ::testing::WithParamInterface<ValidatorCase> {};

TEST_P(SerialDispatcherValidator, JudgesTheCompleteReplyOnceFromItsStartByte) {
    const ValidatorCase& c = GetParam();
    Bytes noisy{0x31, 0x32};
    noisy.insert(noisy.end(), kReply.begin(), kReply.end());
    far.ServeAlways({noisy});
    RecordingValidator validator{c.accept, c.verdict, &dispatcher, {}, {}};
    dispatcher.SetValidator(1, ReplyValidator(&RecordingValidator::Judge, &validator));

    const Bytes frame = test::RequestFrame(kBody);
    std::array<std::uint8_t, 32> reply{};
    EXPECT_EQ(dispatcher.Transfer(1, frame.data(), static_cast<std::uint8_t>(frame.size()),
                                  reply.data(), kReplyLength),
              c.code);
    ASSERT_EQ(validator.judged.size(), 1U);
    EXPECT_EQ(validator.judged[0], kReply);
    EXPECT_EQ(validator.linkStates, std::vector<std::uint8_t>{1})
        << "the validator must see the line as up while it judges";
    EXPECT_EQ(dispatcher.Statistics(1).accepted, c.accept ? 1U : 0U);
    EXPECT_EQ(dispatcher.Statistics(1).rejectedWithoutVerdict,
              !c.accept && c.verdict < 0 ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, SerialDispatcherValidator, ::testing::ValuesIn(kValidators),
                         [](const auto& param) { return param.param.name; });

TEST_F(DispatcherWithOneLine, ValidatorIsNotCalledWithoutACompleteReply) {
    far.Serve([](const Bytes&, std::size_t index) {
        return index == 0 ? PtyResponder::Response{}
                          : PtyResponder::Response{Bytes(kReply.begin(), kReply.begin() + 4)};
    });
    RecordingValidator validator{true, 0, &dispatcher, {}, {}};
    dispatcher.SetValidator(1, ReplyValidator(&RecordingValidator::Judge, &validator));
    const Bytes frame = test::RequestFrame(kBody);
    std::array<std::uint8_t, 32> reply{};
    const auto length = static_cast<std::uint8_t>(frame.size());
    EXPECT_EQ(dispatcher.Transfer(1, frame.data(), length, reply.data(), kReplyLength),
              Code(Failure::NoReply));
    EXPECT_EQ(dispatcher.Transfer(1, frame.data(), length, reply.data(), kReplyLength),
              Code(Failure::ShortReply));
    EXPECT_TRUE(validator.judged.empty());
}

// An error raised by the validator reaches the caller, and GetLastFailure
// then gives a code the driver can report.
TEST_F(DispatcherWithOneLine, ErrorRaisedByTheValidatorLeavesAFailureCode) {
    far.ServeAlways({kReply});
    struct Raising {
        static bool Judge(void*, std::uint8_t, const std::uint8_t*, std::uint32_t,
                          const std::uint8_t&, std::uint32_t) {
            throw Exception("validator failed");
        }
    };
    dispatcher.SetValidator(1, ReplyValidator(&Raising::Judge, nullptr));
    const Bytes frame = test::RequestFrame(kBody);
    std::array<std::uint8_t, 32> reply{};
    EXPECT_THROW(dispatcher.Transfer(1, frame.data(), static_cast<std::uint8_t>(frame.size()),
                                     reply.data(), kReplyLength),
                 Exception);
    EXPECT_EQ(dispatcher.GetLastFailure(1), Code(Failure::CallbackRaised));

    // The channel's lock was released: the next exchange goes through.
    dispatcher.SetValidator(1, ReplyValidator{});
    EXPECT_EQ(dispatcher.Transfer(1, frame.data(), static_cast<std::uint8_t>(frame.size()),
                                  reply.data(), kReplyLength),
              0);
}

TEST_F(DispatcherWithOneLine, ReplyLengthZeroSendsWithoutWaiting) {
    far.ServeAlways({});
    const Bytes frame = test::RequestFrame(kBody);
    const auto start = Clock::now();
    EXPECT_EQ(
        dispatcher.Transfer(1, frame.data(), static_cast<std::uint8_t>(frame.size()), nullptr, 0),
        0);
    EXPECT_LT(Clock::now() - start, kQuick.responseTimeout);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(far.Requests(), std::vector<Bytes>{frame});
}

}  // namespace
}  // namespace vm30::station
