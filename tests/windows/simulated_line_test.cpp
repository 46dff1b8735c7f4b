// The simulated line on Windows, a named pipe served in this process, as
// the serial dispatcher drives it: exchanges, silence, a second opener, and
// the line going away and coming back.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "dispatcher/SerialDispatcher.h"
#include "dispatcher/SerialLine.h"
#include "protocol/SimulatedLine.h"
#include "tests/windows/StateExchange.h"

namespace vm30::station {
namespace {

using namespace windows_test;

constexpr std::uint8_t kChannel = 1;

class PipeLine : public ::testing::Test {
protected:
    void SetUp() override {
        protocol::SimulatedLineOptions options;
        options.dispensers = {1, 2};
        line = protocol::StartSimulatedLine(options);
        ASSERT_EQ(dispatcher.AssignLine(kChannel, line->DevicePath()), 0);
        ASSERT_EQ(dispatcher.Configure(kChannel, 11, 4800), 0)
            << dispatcher.DescribeFailure(kChannel, dispatcher.GetLastFailure(kChannel));
    }

    std::int32_t State(std::uint8_t dispenser, std::vector<std::uint8_t>& reply) {
        const auto frame = StateRequest(dispenser);
        reply.assign(kStateReplyLength, 0);
        return dispatcher.Transfer(kChannel, frame.data(), static_cast<std::uint8_t>(frame.size()),
                                   reply.data(), kStateReplyLength);
    }

    std::unique_ptr<protocol::SimulatedLine> line;
    SerialDispatcher dispatcher;
};

TEST_F(PipeLine, IsANamedPipeThatAnswersEachDispenser) {
    EXPECT_EQ(line->DevicePath().rfind("\\\\.\\pipe\\", 0), 0U) << line->DevicePath();
    for (const std::uint8_t dispenser : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{1}}) {
        SCOPED_TRACE(dispenser);
        std::vector<std::uint8_t> reply;
        ASSERT_EQ(State(dispenser, reply), 0);
        EXPECT_EQ(reply[0], 0xAA);
        EXPECT_EQ(reply[1], dispenser);
    }
}

// Silence is a timeout within the response timeout, not a read that waits
// for ever or an error.
TEST_F(PipeLine, ADispenserThatIsNotThereIsSilence) {
    std::vector<std::uint8_t> reply;
    const auto start = Clock::now();
    EXPECT_EQ(State(3, reply), Code(Failure::NoReply));
    EXPECT_LT(MillisecondsSince(start), 1000);
    EXPECT_EQ(dispatcher.GetLinkState(kChannel), 1);
    ASSERT_EQ(State(2, reply), 0);  // the line still answers
}

// One program at a time, as on a COM port.
TEST_F(PipeLine, ASecondOpenerIsToldTheLineIsInUse) {
    SerialLine second;
    const int error = second.Open(line->DevicePath().c_str());
    EXPECT_NE(error, 0);
    EXPECT_TRUE(SerialLine::IsInUse(error)) << SerialLine::DescribeError(error);
    EXPECT_FALSE(second.IsOpen());
}

// A dropped line fails the exchange at once; once back, the dispatcher
// reopens it by its path and exchanges go on.
TEST_F(PipeLine, ALineThatGoesAwayFailsAndIsReopenedWhenBack) {
    std::vector<std::uint8_t> reply;
    ASSERT_EQ(State(1, reply), 0);
    line->DropLine();
    const auto start = Clock::now();
    const std::int32_t code = State(1, reply);
    EXPECT_TRUE(code == Code(Failure::IoError) || code == Code(Failure::LineNotOpen)) << code;
    EXPECT_LT(MillisecondsSince(start), 1000);
    EXPECT_EQ(State(1, reply), Code(Failure::LineNotOpen));  // the name is gone meanwhile
    line->RestoreLine();
    std::int32_t again = -1;
    for (int attempt = 0; attempt < 20 && again != 0; ++attempt) {
        again = State(1, reply);
    }
    EXPECT_EQ(again, 0);
    EXPECT_EQ(reply[1], 1);
}

}  // namespace
}  // namespace vm30::station
