// The frame exchange: request frames and checksums, the order of the
// dispatcher calls, the result and the stored link state on every path,
// the reply received in place, and the channel set-up with its callback.
#include <gtest/gtest.h>

#include <algorithm>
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
using test::Step;
using Bytes = std::vector<std::uint8_t>;

// Lies inside the link state table, which covers channels 1..20, so an exchange on it has an entry
// to store into.
constexpr std::uint8_t kChannel = 4;

class ExchangeTest : public ::testing::Test {
protected:
    // Declared before the driver, which is built with its address: members are constructed in
    // order of declaration and destroyed in reverse, so the dispatcher outlives the driver.
    // googletest builds a new fixture for each test, so scripts and link states do not carry over.
    ScriptedDispatcher port;
    internal::LocalDriver driver{0x00, 0, &port};

    // Runs one exchange of `body` with a buffer of exactly the size the
    // exchange may touch; returns the result and leaves the buffer in `after`.
    std::int32_t Run(const Bytes& body, std::uint8_t replyLength, Bytes* after = nullptr,
                     std::uint8_t channel = kChannel) {
        // The reply is written over the request, so the larger length counts: a 3-byte body with a
        // 5-byte reply needs 5, a 10-byte body with the same reply needs 10. With nothing to
        // spare, a memory checker can report an access past the end.
        const std::size_t size = std::max<std::size_t>(body.size(), replyLength);
        const auto buffer = std::make_unique<std::uint8_t[]>(size);
        std::copy(body.begin(), body.end(), buffer.get());
        // If Exchange raises, the lines below do not run: `after` and lastBuffer keep their
        // earlier values, and the unique_ptr releases the buffer.
        const std::int32_t result = driver.Exchange(
            channel, buffer.get(), static_cast<std::uint8_t>(body.size()), replyLength);
        if (after != nullptr) {
            after->assign(buffer.get(), buffer.get() + size);
        }
        // The array is freed on return, so this address serves for comparison with the pointers
        // the dispatcher recorded and must not be read through.
        lastBuffer = buffer.get();
        return result;
    }

    const std::uint8_t* lastBuffer = nullptr;
};

struct FrameCase {
    const char* name;
    Bytes body;
    Bytes frame;
};

// Parentheses matter here: they select count copies of value, while braces would be taken as a
// list of two elements.
Bytes Repeated(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// Sized up front: GCC 12 for i686 warns falsely on a range insert here.
Bytes WithFrame(const Bytes& body, std::uint8_t checksum) {
    // Filling with 0xAA puts the start byte in place; the copy then covers the middle and the last
    // byte takes the checksum. The checksum is passed in rather than computed, so the expectation
    // does not repeat the arithmetic under test.
    Bytes frame(body.size() + 2, 0xAA);
    std::copy(body.begin(), body.end(), frame.begin() + 1);
    frame.back() = checksum;
    return frame;
}

// The checksum makes the body bytes and itself add up to 0 modulo 256; the leading 0xAA is left
// out of the sum. For 12 02 00 the sum is 0x14 and the checksum 0x100 - 0x14 = 0xEC. For 253 bytes
// of FF the sum is 64515, which is 3 modulo 256, giving 0xFD.
std::vector<FrameCase> FrameCases() {
    return {
        {"start dispenser 12", {0x12, 0x02, 0x00}, {0xAA, 0x12, 0x02, 0x00, 0xEC}},
        {"volume preset",
         {0x01, 0x06, 0x02, 0x50, 0x12},
         {0xAA, 0x01, 0x06, 0x02, 0x50, 0x12, 0x95}},
        {"sum of 256 gives checksum 0", {0x80, 0x80}, {0xAA, 0x80, 0x80, 0x00}},
        {"single zero byte", {0x00}, {0xAA, 0x00, 0x00}},
        {"single FF", {0xFF}, {0xAA, 0xFF, 0x01}},
        {"empty body", {}, {0xAA, 0x00}},
        {"longest body, 253 x 01", Repeated(253, 0x01), WithFrame(Repeated(253, 0x01), 0x03)},
        {"longest body, 253 x FF", Repeated(253, 0xFF), WithFrame(Repeated(253, 0xFF), 0xFD)},
    };
}

TEST_F(ExchangeTest, BuildsTheRequestFrame) {
    for (const auto& c : FrameCases()) {
        SCOPED_TRACE(c.name);
        // The record grows with every exchange; without this, calls[1] would stay the first case's
        // transfer and the count of 1 would fail from the second case on.
        port.calls.clear();
        Run(c.body, 5);
        ASSERT_EQ(port.TransferCount(), 1U);
        // Index 0 is the validator registration, which precedes the transfer.
        const auto& transfer = port.calls[1];
        EXPECT_EQ(transfer.frameLength, c.body.size() + 2);
        EXPECT_EQ(transfer.Frame(), c.frame);
        // The frame is the driver's own; the reply goes to the caller's body.
        EXPECT_NE(transfer.framePointer, lastBuffer);
        EXPECT_EQ(transfer.replyBuffer, lastBuffer);
        EXPECT_EQ(transfer.replyLength, 5);
    }
}

// A frame of 256 bytes or more has no 8-bit length; nothing is sent and no
// byte outside the frame buffer is written.
TEST_F(ExchangeTest, RejectsBodiesLongerThan253Bytes) {
    // 253 body bytes plus start byte and checksum give 255, the largest 8-bit length; 254 would
    // give 256, which wraps to 0.
    for (const std::size_t length : {254U, 255U}) {
        port.calls.clear();
        EXPECT_THROW(Run(Repeated(length, 0x01), 5), Exception) << length;
        // The length has to be checked before the validator is registered, since even that call
        // would be recorded here.
        EXPECT_TRUE(port.calls.empty()) << length;
    }
}

TEST_F(ExchangeTest, CallsSetValidatorTransferGetLinkStateForItsChannel) {
    EXPECT_EQ(Run({0x07, 0x02, 0x00}, 5), 0);
    EXPECT_EQ(port.Ops(), (std::vector<Op>{Op::SetValidator, Op::Transfer, Op::GetLinkState}));
    for (const auto& call : port.calls) {
        EXPECT_EQ(call.channel, kChannel);
    }
    // The validator handed over is bound to this very driver object, not to a copy.
    EXPECT_EQ(port.calls[0].boundObject, &driver);
}

// The validator is renewed before every transfer, never withdrawn.
TEST_F(ExchangeTest, RegistersTheValidatorBeforeEveryTransfer) {
    Run({0x07, 0x02, 0x00}, 5);
    // Another channel shows that the registration follows the channel of the exchange at hand;
    // entry 3 of the record is this exchange's first call.
    Run({0x07, 0x03, 0x00}, 5, nullptr, 9);
    EXPECT_EQ(port.Ops(), (std::vector<Op>{Op::SetValidator, Op::Transfer, Op::GetLinkState,
                                           Op::SetValidator, Op::Transfer, Op::GetLinkState}));
    EXPECT_EQ(port.calls[3].channel, 9);
    EXPECT_EQ(port.calls[3].boundObject, &driver);
}

// The dispatcher judges the reply with the registered validator while the
// transfer is under way.
TEST_F(ExchangeTest, ValidatorRunsInsideTheTransfer) {
    Step step;
    // Two data bytes make a reply of 5 + 2 = 7 bytes. The bytes between 0xAA and the checksum, 21
    // 05 02 10 20, add up to 0x58, so the checksum is 0x100 - 0x58 = 0xA8.
    step.reply = Bytes{0xAA, 0x21, 0x05, 0x02, 0x10, 0x20, 0xA8};
    step.callValidator = true;
    port.script.push_back(step);
    Bytes after;
    EXPECT_EQ(Run({0x21, 0x05, 0x00}, 7, &after), 0);
    // The validator itself asks for the link state and then reports its verdict, which accounts
    // for the third and fourth calls. The last GetLinkState is Exchange's own, after the transfer
    // has returned.
    EXPECT_EQ(port.Ops(), (std::vector<Op>{Op::SetValidator, Op::Transfer, Op::GetLinkState,
                                           Op::SetReplyStatus, Op::GetLinkState}));
    EXPECT_EQ(port.Verdicts(), Bytes{0x00});
    EXPECT_EQ(port.lastValidatorResult, true);
    // Received in place: reply position k is body position k.
    EXPECT_EQ(after, (Bytes{0xAA, 0x21, 0x05, 0x02, 0x10, 0x20, 0xA8}));
}

TEST_F(ExchangeTest, ReplyOverwritesTheBodyFromItsFirstByte) {
    // A longer request than reply: the reply covers only its own length.
    port.QueueData({});
    Bytes after;
    Run({0x01, 0x50, 0x07, 1, 2, 3, 4, 5, 6, 7}, 5, &after);
    EXPECT_EQ(after, (Bytes{0xAA, 0x01, 0x00, 0x00, 0xFF, 3, 4, 5, 6, 7}));
    // A shorter request than reply: the buffer holds the whole reply.
    port.QueueData({0x11, 0x22, 0x33});
    // Three data bytes give 5 + 3 = 8 reply bytes for a 3-byte body. The sum 01 + 00 + 03 + 11 +
    // 22 + 33 is 0x6A, so the checksum is 0x100 - 0x6A = 0x96.
    Run({0x07, 0x0F, 0x00}, 8, &after);
    EXPECT_EQ(after, (Bytes{0xAA, 0x01, 0x00, 0x03, 0x11, 0x22, 0x33, 0x96}));
}

struct PathCase {
    const char* name;
    Raise transferRaise;
    std::int32_t transferResult;
    std::uint8_t linkState;
    Raise linkStateRaise;
    // What GetLastFailure returns. It is 99 in the cases that must not call it, so a result taken
    // from it by mistake would stand out.
    std::int32_t lastFailure;
    std::int32_t expectedResult;
    std::vector<Op> expectedOps;
    int expectedEntry;  // -1: unchanged

    // googletest finds this by argument-dependent lookup when it prints a parameter; without it
    // the failure text would show the raw bytes of the struct.
    friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

constexpr int kUnchanged = -1;
// Differs from the initial entry 1 and from the scripted link states 0, 1 and 2, so an untouched
// entry can be told from one that was reset or stored.
constexpr std::uint8_t kPreviousEntry = 5;

class ExchangePaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(ExchangePaths, ResultCallsAndStoredLinkState) {
    const PathCase& c = GetParam();
    ScriptedDispatcher port;
    internal::LocalDriver driver(0x00, 0, &port);
    driver.SetLinkStateOf(kChannel, kPreviousEntry);
    Step step;
    step.raise = c.transferRaise;
    step.result = c.transferResult;
    port.script.push_back(step);
    port.linkState = c.linkState;
    port.linkStateRaise = c.linkStateRaise;
    port.lastFailure = c.lastFailure;

    // Three request bytes, but room for the five-byte reply that is received in place.
    std::uint8_t body[5] = {0x07, 0x02, 0x00};
    EXPECT_EQ(driver.Exchange(kChannel, body, 3, 5), c.expectedResult);
    EXPECT_EQ(port.Ops(), c.expectedOps);
    for (const auto& call : port.calls) {
        EXPECT_EQ(call.channel, kChannel);
    }
    EXPECT_EQ(driver.GetLinkStateOf(kChannel),
              c.expectedEntry == kUnchanged ? kPreviousEntry : c.expectedEntry);
    // No other channel's entry moves.
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        if (channel != kChannel) {
            // Entries start at 1 when the driver is constructed.
            EXPECT_EQ(driver.GetLinkStateOf(static_cast<std::uint8_t>(channel)), 1);
        }
    }
}

// GetLastFailure is called only after a consumed exception. If the transfer raised, GetLinkState
// is skipped; if GetLinkState raised, both appear in the record.
const std::vector<Op> kNormal{Op::SetValidator, Op::Transfer, Op::GetLinkState};
const std::vector<Op> kTransferRaised{Op::SetValidator, Op::Transfer, Op::GetLastFailure};
const std::vector<Op> kLinkStateRaised{Op::SetValidator, Op::Transfer, Op::GetLinkState,
                                       Op::GetLastFailure};

// Without an exception the transfer's code is the result and the link state is stored, even when
// the transfer failed: code 7 with link state 0 returns 7 and stores 0. After a consumed exception
// the result is whatever GetLastFailure returns, so 44 replaces the transfer's 7, a last failure
// of 0 comes back as 0, and nothing is stored. The name field becomes part of the test name, so it
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Exchange, ExchangePaths,
    ::testing::Values(
        PathCase{"Success", Raise::Nothing, 0, 1, Raise::Nothing, 99, 0, kNormal, 1},
        PathCase{"FailureCodeWithLinkDown", Raise::Nothing, 7, 0, Raise::Nothing, 99, 7, kNormal,
                 0},
        PathCase{"SuccessWithLinkState2", Raise::Nothing, 0, 2, Raise::Nothing, 99, 0, kNormal, 2},
        PathCase{"NegativeCodePassedOn", Raise::Nothing, -5, 1, Raise::Nothing, 99, -5, kNormal, 1},
        PathCase{"TransferRaisesException", Raise::DriverException, 0, 2, Raise::Nothing, 42, 42,
                 kTransferRaised, kUnchanged},
        PathCase{"TransferRaisesDescendant", Raise::DerivedException, 0, 2, Raise::Nothing, 43, 43,
                 kTransferRaised, kUnchanged},
        PathCase{"LastFailureZeroPassedOn", Raise::DriverException, 0, 2, Raise::Nothing, 0, 0,
                 kTransferRaised, kUnchanged},
        PathCase{"LinkStateRaisesException", Raise::Nothing, 7, 2, Raise::DriverException, 44, 44,
                 kLinkStateRaised, kUnchanged},
        PathCase{"LinkStateRaisesDescendant", Raise::Nothing, 0, 2, Raise::DerivedException, 45, 45,
                 kLinkStateRaised, kUnchanged}),
    [](const ::testing::TestParamInfo<PathCase>& param) { return std::string(param.param.name); });

// Errors that Exchange does not consume reach the caller unchanged, with the
// link state entry as it was.
struct PassCase {
    const char* name;
    Raise setValidator;
    Raise transfer;
    Raise linkState;
    Raise lastFailure;
    bool foreign;  // the error that arrives is not of the driver's family
    std::vector<Op> expectedOps;

    friend void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }
};

class ExchangePassesErrors : public ::testing::TestWithParam<PassCase> {};

TEST_P(ExchangePassesErrors, ToTheCaller) {
    const PassCase& c = GetParam();
    ScriptedDispatcher port;
    internal::LocalDriver driver(0x00, 0, &port);
    driver.SetLinkStateOf(kChannel, kPreviousEntry);
    Step step;
    step.raise = c.transfer;
    port.script.push_back(step);
    port.setValidatorRaise = c.setValidator;
    port.linkStateRaise = c.linkState;
    port.lastFailureRaise = c.lastFailure;
    // Differs from the stored 5, so an entry written on an error path would show.
    port.linkState = 2;

    std::uint8_t body[5] = {0x07, 0x02, 0x00};
    if (c.foreign) {
        EXPECT_THROW(driver.Exchange(kChannel, body, 3, 5), std::runtime_error);
    } else {
        EXPECT_THROW(driver.Exchange(kChannel, body, 3, 5), Exception);
    }
    EXPECT_EQ(port.Ops(), c.expectedOps);
    EXPECT_EQ(driver.GetLinkStateOf(kChannel), kPreviousEntry);
}

// Exchange consumes the driver's own exceptions from the transfer and from GetLinkState, but not
// from SetValidator or GetLastFailure. A foreign exception from the transfer or GetLinkState ends
// the exchange at once, without a call of GetLastFailure.
INSTANTIATE_TEST_SUITE_P(
    Exchange, ExchangePassesErrors,
    ::testing::Values(PassCase{"SetValidatorRaisesException",
                               Raise::DriverException,
                               Raise::Nothing,
                               Raise::Nothing,
                               Raise::Nothing,
                               false,
                               {Op::SetValidator}},
                      PassCase{"SetValidatorRaisesForeign",
                               Raise::ForeignObject,
                               Raise::Nothing,
                               Raise::Nothing,
                               Raise::Nothing,
                               true,
                               {Op::SetValidator}},
                      PassCase{"TransferRaisesForeign",
                               Raise::Nothing,
                               Raise::ForeignObject,
                               Raise::Nothing,
                               Raise::Nothing,
                               true,
                               {Op::SetValidator, Op::Transfer}},
                      PassCase{"LinkStateRaisesForeign",
                               Raise::Nothing,
                               Raise::Nothing,
                               Raise::ForeignObject,
                               Raise::Nothing,
                               true,
                               {Op::SetValidator, Op::Transfer, Op::GetLinkState}},
                      PassCase{"LastFailureRaisesException",
                               Raise::Nothing,
                               Raise::DriverException,
                               Raise::Nothing,
                               Raise::DriverException,
                               false,
                               {Op::SetValidator, Op::Transfer, Op::GetLastFailure}},
                      PassCase{
                          "LastFailureRaisesForeign",
                          Raise::Nothing,
                          Raise::Nothing,
                          Raise::DriverException,
                          Raise::ForeignObject,
                          true,
                          {Op::SetValidator, Op::Transfer, Op::GetLinkState, Op::GetLastFailure}}),
    [](const ::testing::TestParamInfo<PassCase>& param) { return std::string(param.param.name); });

// The error that GetLastFailure raises is the one that arrives, not the
// transfer's.
TEST_F(ExchangeTest, LastFailureErrorReplacesTheConsumedOne) {
    Step step;
    step.raise = Raise::DriverException;
    port.script.push_back(step);
    // A different kind from the transfer's, with a message of its own, so the check below can tell
    // which of the two arrived.
    port.lastFailureRaise = Raise::DerivedException;
    std::uint8_t body[5] = {0x07, 0x02, 0x00};
    try {
        driver.Exchange(kChannel, body, 3, 5);
        ADD_FAILURE() << "nothing raised";
    } catch (const ESerialIO& e) {
        EXPECT_EQ(e.Message(), "scripted last failure error");
    }
}

// Channels outside 1..20 are exchanged on, but no table entry changes.
TEST_F(ExchangeTest, ChannelsOutsideTheTableStoreNoLinkState) {
    // New entries are 1, so a 0 written to a wrong entry would change the object bytes compared at
    // the end.
    port.linkState = 0;
    const auto before = ObjectBytes(driver);
    // The neighbours of the table on both sides, and the largest channel number a byte can hold.
    for (const std::uint8_t channel : {std::uint8_t{0}, std::uint8_t{21}, std::uint8_t{255}}) {
        port.calls.clear();
        EXPECT_EQ(Run({0x07, 0x02, 0x00}, 5, nullptr, channel), 0);
        EXPECT_EQ(port.Ops(), (std::vector<Op>{Op::SetValidator, Op::Transfer, Op::GetLinkState}));
        for (const auto& call : port.calls) {
            EXPECT_EQ(call.channel, channel);
        }
    }
    EXPECT_EQ(ObjectBytes(driver), before);
}

// OpenChannel registers the settings callback, then sets mode 11 at 4800
// bit/s, and hands back what Configure returned; it touches no driver state.
TEST_F(ExchangeTest, OpenChannelRegistersTheCallbackThenConfigures) {
    const auto before = ObjectBytes(driver);
    // Channels 0, 21 and 255 lie outside the link state table, yet they are registered and
    // configured like the others.
    for (const int channel : {3, 1, 20, 0, 21, 255}) {
        // A negative and a large result show that the value is handed back in full and not reduced
        // to a success flag.
        for (const std::int32_t configured : {0, -17, 123456}) {
            SCOPED_TRACE(std::to_string(channel) + "/" + std::to_string(configured));
            port.calls.clear();
            port.configureResult = configured;
            EXPECT_EQ(driver.OpenChannel(channel), configured);
            ASSERT_EQ(port.Ops(), (std::vector<Op>{Op::SetSettingsHandler, Op::Configure}));
            EXPECT_EQ(port.calls[0].channel, channel);
            EXPECT_EQ(port.calls[0].boundObject, &driver);
            EXPECT_EQ(port.calls[1].channel, channel);
            EXPECT_EQ(port.calls[1].mode, 11);
            EXPECT_EQ(port.calls[1].speed, 4800);
        }
    }
    EXPECT_EQ(ObjectBytes(driver), before);
}

TEST_F(ExchangeTest, SettingsCallbackConfiguresAgainAndRegistersNothing) {
    // Needed first: this call hands the dispatcher the callback that the test then invokes itself.
    driver.OpenChannel(3);
    ASSERT_TRUE(port.settingsHandler);
    const auto before = ObjectBytes(driver);
    for (const std::uint8_t channel : {std::uint8_t{3}, std::uint8_t{9}, std::uint8_t{0}}) {
        port.calls.clear();
        // A separate result for each channel (73, 79, 70) shows that the callback returns what
        // this Configure call gave. It must also use its argument, not the channel 3 it was
        // registered for.
        port.configureResult = 70 + channel;
        EXPECT_EQ(port.settingsHandler(channel), 70 + channel);
        ASSERT_EQ(port.Ops(), std::vector<Op>{Op::Configure});
        EXPECT_EQ(port.calls[0].channel, channel);
        EXPECT_EQ(port.calls[0].mode, 11);
        EXPECT_EQ(port.calls[0].speed, 4800);
    }
    EXPECT_EQ(ObjectBytes(driver), before);
}

TEST_F(ExchangeTest, OpenChannelAndCallbackPassDispatcherErrors) {
    port.settingsHandlerRaise = Raise::DriverException;
    // A failed registration must stop OpenChannel before Configure, so a single call is recorded.
    EXPECT_THROW(driver.OpenChannel(3), Exception);
    EXPECT_EQ(port.Ops(), std::vector<Op>{Op::SetSettingsHandler});

    port.settingsHandlerRaise = Raise::Nothing;
    port.configureRaise = Raise::DerivedException;
    port.calls.clear();
    // The registration succeeds this time and is not taken back when Configure raises, which is
    // why port.settingsHandler can be called further down.
    EXPECT_THROW(driver.OpenChannel(3), ESerialIO);
    EXPECT_EQ(port.Ops(), (std::vector<Op>{Op::SetSettingsHandler, Op::Configure}));

    port.configureRaise = Raise::ForeignObject;
    EXPECT_THROW(driver.OpenChannel(3), std::runtime_error);
    // The callback consumes no error either: what Configure raises leaves it just as it leaves
    // OpenChannel.
    EXPECT_THROW(port.settingsHandler(3), std::runtime_error);
    port.configureRaise = Raise::DriverException;
    EXPECT_THROW(port.settingsHandler(3), Exception);
}

}  // namespace
}  // namespace vm30
