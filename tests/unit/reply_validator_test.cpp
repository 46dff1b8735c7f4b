// The reply validator that the driver registers with the dispatcher: one
// verdict code per judged reply, in the order of its conditions, and no
// byte read at or past the received count. Every reply is handed over in a
// heap buffer of exactly the received count, so a sanitizer build catches
// any read beyond it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/LocalDriver.h"
#include "driver/VM30.h"
#include "support/ObjectBytes.h"
#include "support/ScriptedDispatcher.h"

namespace vm30 {
namespace {

using test::ObjectBytes;
using test::Op;
using test::Raise;
using test::ScriptedDispatcher;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kAccepted = 0x00;
constexpr std::uint8_t kBadChecksum = 0xDE;
constexpr std::uint8_t kBadStart = 0xDF;
constexpr std::uint8_t kNoLink = 0xF6;

// A reply frame AA 01 00 L with L zero data bytes and a checksum that holds.
Bytes LongFrame(std::uint8_t dataLength) {
    return test::ReplyFrame(0x01, 0x00, Bytes(dataLength, 0x00));
}

// The first `count` bytes of a longer frame: the rest was never received.
Bytes Cut(Bytes frame, std::size_t count) {
    frame.resize(count);
    return frame;
}

struct VerdictCase {
    const char* name;
    Bytes received;  // the received count is its size
    std::uint8_t linkState;
    std::uint8_t verdict;

    friend void PrintTo(const VerdictCase& c, std::ostream* os) {
        *os << c.name << ": " << c.received.size() << " bytes, link state " << int{c.linkState}
            << ", verdict " << int{c.verdict};
    }
};

class ReplyValidatorTest : public ::testing::TestWithParam<VerdictCase> {
protected:
    ScriptedDispatcher port;
    internal::LocalDriver driver{0x00, 0, &port};

    void SetUp() override {
        std::uint8_t body[5] = {0x01, 0x02, 0x00};
        driver.Exchange(1, body, 3, 5);
        ASSERT_TRUE(port.validator);
        ASSERT_EQ(port.validator.Object(), &driver);
        port.calls.clear();
    }

    // Calls the validator as the dispatcher does, with the bytes in a buffer
    // of exactly the received count.
    bool Judge(std::uint8_t channel, const Bytes& received) {
        const auto count = static_cast<std::uint8_t>(received.size());
        const auto buffer = std::make_unique<std::uint8_t[]>(received.size());
        std::copy(received.begin(), received.end(), buffer.get());
        return port.validator(channel, buffer.get(), 0xDEADBEEF, count, 0x12345678);
    }
};

TEST_P(ReplyValidatorTest, ReportsOneVerdictAndReturnsWhetherAccepted) {
    const VerdictCase& c = GetParam();
    port.linkState = c.linkState;
    const auto before = ObjectBytes(driver);
    const bool accepted = Judge(6, c.received);
    EXPECT_EQ(accepted, c.verdict == kAccepted);
    EXPECT_EQ(port.Verdicts(), Bytes{c.verdict});
    // The link state is asked for first, and the verdict is reported last.
    EXPECT_EQ(port.Ops(), (std::vector<Op>{Op::GetLinkState, Op::SetReplyStatus}));
    for (const auto& call : port.calls) {
        EXPECT_EQ(call.channel, 6);
    }
    EXPECT_EQ(ObjectBytes(driver), before) << "the validator writes no driver state";
}

const Bytes kGood{0xAA, 0x21, 0x05, 0x02, 0x10, 0x20, 0xA8};

INSTANTIATE_TEST_SUITE_P(
    Verdicts, ReplyValidatorTest,
    ::testing::Values(
        VerdictCase{"Accepted", kGood, 1, kAccepted},
        VerdictCase{"BadChecksum", {0xAA, 0x21, 0x05, 0x02, 0x10, 0x20, 0xA9}, 1, kBadChecksum},
        VerdictCase{"BadStart", {0x55, 0x21, 0x05, 0x02, 0x10, 0x20, 0xA8}, 1, kBadStart},
        VerdictCase{
            "BadStartBeforeBadChecksum", {0x55, 0x21, 0x05, 0x02, 0x10, 0x20, 0xA9}, 1, kBadStart},
        VerdictCase{"NoDataAccepted", {0xAA, 0x07, 0x02, 0x00, 0xF7}, 1, kAccepted},
        VerdictCase{"HeaderBytesNotChecked", {0xAA, 0xFF, 0xFF, 0x00, 0x02}, 1, kAccepted},
        VerdictCase{"BytesAfterTheChecksumIgnored",
                    {0xAA, 0x01, 0x02, 0x00, 0xFD, 0xEE, 0xEE},
                    1,
                    kAccepted},
        // Three bytes or fewer are never judged, whatever they hold.
        VerdictCase{"CountThreeStartingWithAA", {0xAA, 0x21, 0x05}, 1, kNoLink},
        VerdictCase{"CountTwo", {0xAA, 0x21}, 1, kNoLink},
        VerdictCase{"CountOne", {0xAA}, 1, kNoLink}, VerdictCase{"CountZero", {}, 1, kNoLink},
        VerdictCase{"CountThreeBadStart", {0x55, 0x00, 0x00}, 1, kNoLink},
        // Only link state 1 lets a reply be judged.
        VerdictCase{"LinkState0", kGood, 0, kNoLink}, VerdictCase{"LinkState2", kGood, 2, kNoLink},
        VerdictCase{"LinkState255", kGood, 255, kNoLink},
        VerdictCase{
            "LinkDownBeforeBadStart", {0x55, 0x21, 0x05, 0x02, 0x10, 0x20, 0xA8}, 0, kNoLink},
        VerdictCase{"LinkDownShortReply", {0xAA, 0x01, 0x00, 0x00}, 7, kNoLink},
        // Declared data running past the received bytes (L + 5 > count):
        // rejected without reading past the count, even where the bytes that
        // did arrive would sum to zero.
        VerdictCase{"CountFourNoChecksum", {0xAA, 0x01, 0xFF, 0x00}, 1, kBadChecksum},
        VerdictCase{"CountFourZeros", {0xAA, 0x00, 0x00, 0x00}, 1, kBadChecksum},
        VerdictCase{"OneByteShort", {0xAA, 0x01, 0x00, 0x02, 0xFD, 0x00}, 1, kBadChecksum},
        VerdictCase{"LengthFFInFullCount", Cut(LongFrame(0xFF), 255), 1, kBadChecksum},
        VerdictCase{"Length251InFullCount", Cut(LongFrame(251), 255), 1, kBadChecksum},
        VerdictCase{"LongestThatFits", LongFrame(250), 1, kAccepted},
        VerdictCase{"LongestThatFitsBadSum", Cut(LongFrame(250), 254), 1, kBadChecksum}),
    [](const ::testing::TestParamInfo<VerdictCase>& param) {
        return std::string(param.param.name);
    });

TEST_F(ReplyValidatorTest, EachCallReportsExactlyOneVerdict) {
    EXPECT_TRUE(Judge(2, kGood));
    EXPECT_FALSE(Judge(2, {0xAA, 0x00}));
    EXPECT_TRUE(Judge(2, kGood));
    EXPECT_EQ(port.Verdicts(), (Bytes{kAccepted, kNoLink, kAccepted}));
}

// The validator raises nothing of its own; what the dispatcher raises inside
// it goes back to the dispatcher.
TEST_F(ReplyValidatorTest, DispatcherErrorsPassBackToTheDispatcher) {
    port.linkStateRaises = true;
    EXPECT_THROW(Judge(2, kGood), Exception);
    EXPECT_TRUE(port.Verdicts().empty());
    port.linkStateRaises = false;

    port.linkStateRaise = Raise::ForeignObject;
    EXPECT_THROW(Judge(2, kGood), std::runtime_error);
    port.linkStateRaise = Raise::Nothing;

    port.replyStatusRaise = Raise::DerivedException;
    EXPECT_THROW(Judge(2, kGood), ESerialIO);
    port.replyStatusRaise = Raise::ForeignObject;
    EXPECT_THROW(Judge(2, {0x55, 0, 0, 0, 0}), std::runtime_error);
}

// Called by the dispatcher during a transfer on a scripted reply: the
// verdict comes from the bytes the dispatcher received, whose count it gives.
TEST_F(ReplyValidatorTest, JudgesWhatTheDispatcherReceivedDuringTheTransfer) {
    struct Case {
        Bytes reply;
        std::uint8_t count;
        std::uint8_t verdict;
    };
    const Case cases[] = {
        {kGood, 7, kAccepted},
        {kGood, 3, kNoLink},
        {kGood, 6, kBadChecksum},
        {{0x00, 0x21, 0x05, 0x02, 0x10, 0x20, 0xA8}, 7, kBadStart},
    };
    for (const auto& c : cases) {
        port.calls.clear();
        test::Step step;
        step.reply = c.reply;
        step.receivedCount = c.count;
        step.callValidator = true;
        port.script.push_back(step);
        std::uint8_t body[7] = {0x21, 0x05, 0x00};
        driver.Exchange(3, body, 3, 7);
        EXPECT_EQ(port.Verdicts(), Bytes{c.verdict});
        EXPECT_EQ(port.lastValidatorResult, c.verdict == kAccepted);
    }
}

}  // namespace
}  // namespace vm30
