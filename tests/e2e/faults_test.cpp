// Line faults end to end: each fault the simulator produces must surface as
// the command's ESerialIO with the dispatcher's failure code, within the
// dispatcher's timeouts, with the readouts left at zero; a fault that the
// link layer can absorb must not surface at all; and once a fault clears
// the next exchange succeeds.
//
// CTest labels: threads
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "dispatcher/FailureCodes.h"
#include "runtime/Win1251.h"
#include "tests/e2e/StationFixture.h"

namespace vm30::e2e {
namespace {

using station::Code;
using station::Failure;
using SteadyClock = std::chrono::steady_clock;

// One host operation and the message it raises when its exchange fails.
struct Operation {
    // Appears only in failure reports, to tell which operation of the loop went wrong.
    const char* name;
    // Runs the operation against dispenser 7, the one the tests put the fault on. Its results are
    // discarded, as only the error matters.
    std::function<void(TVM30&)> call;
    // Compared byte for byte with the error's message, so Russian texts are held in Windows-1251
    // and not in UTF-8.
    std::string message;
};

// Built on the first call and then shared by all fault cases. The order is part of the table:
// operations that start or stop a delivery must stay at the end.
const std::vector<Operation>& Operations() {
    static const std::vector<Operation> operations = {
        {"state",
         [](TVM30& d) {
             DispenserState s{};
             d.GetState(kChannel, 7, 0, s);
         },
         "Can't GetSost"},
        {"preset volume", [](TVM30& d) { d.PresetVolume(kChannel, 7, 0, 0, 10.0); },
         Win1251<u8"Ошибка задания отпуска по литрам">},
        {"preset amount", [](TVM30& d) { d.PresetAmount(kChannel, 7, 0, 0, 100.0); },
         Win1251<u8"Ошибка задания отпуска по сумме">},
        {"price", [](TVM30& d) { d.SetPrice(kChannel, 7, 1, 0, 0, 10.0); },
         Win1251<u8"Ошибка задания цены">},
        {"price level 0", [](TVM30& d) { d.SelectPriceLevel(kChannel, 7, 0); }, "Can't Set Prix 1"},
        {"price level 1", [](TVM30& d) { d.SelectPriceLevel(kChannel, 7, 1); }, "Can't Set Prix 2"},
        {"read delivery",
         [](TVM30& d) {
             double money = 0.0;
             d.ReadDelivery(kChannel, 7, money);
         },
         Win1251<u8"Ошибка запроса данных транзакции">},
        {"read totals",
         [](TVM30& d) {
             // Totals raise the same message as the delivery read, so only the operation name
             // tells the two apart in a report.
             double first = 0.0;
             double second = 0.0;
             d.ReadTotals(kChannel, 7, 1, first, second, 0, 0);
         },
         Win1251<u8"Ошибка запроса данных транзакции">},
        {"set total", [](TVM30& d) { d.SetTotal(kChannel, 7, 1, 100.0, 0, 0, 0); },
         Win1251<u8"Ошибка установки суммарного счетчика">},
        // Last: a damaged reply still means the dispenser acted, and one in a
        // delivery refuses presets.
        {"start", [](TVM30& d) { d.StartDispenser(kChannel, 7, 0); }, "Can't START POMP"},
        {"stop", [](TVM30& d) { d.StopDispenser(kChannel, 7, 0); }, "Can't STOP POMP"},
    };
    return operations;
}

struct FaultCase {
    const char* name;
    // Holds the kind, the number of replies affected, a byte count used for noise, and a delay. A
    // count of -1 keeps the fault on until it is cleared.
    sim::Fault fault;
    std::int32_t failure;  // the dispatcher's code behind the ESerialIO

    friend void PrintTo(const FaultCase& c, std::ostream* os) {
        *os << c.name << ", failure code " << c.failure;
    }
};

class FaultTest : public StationTest, public ::testing::WithParamInterface<FaultCase> {};

// Runs every operation of the table under one lasting fault and checks three things for each: the
// message, the time taken and the dispatcher's failure code.
TEST_P(FaultTest, EveryCommandRaisesItsMessageWithinTheTimeouts) {
    const auto& c = GetParam();
    line_->SetFault(7, c.fault);
    for (const auto& op : Operations()) {
        const auto start = SteadyClock::now();
        try {
            op.call(Driver());
            // Records the failure without leaving the loop, so the remaining operations are still
            // tried.
            ADD_FAILURE() << op.name << ": no error";
        } catch (const ESerialIO& error) {
            EXPECT_EQ(error.Message(), op.message) << op.name;
        }
        // The limit is 80 + 30 + 150 = 260 ms. It is measured on the real clock, because the
        // dispatcher's timeouts don't follow the manual clock of the simulated delivery.
        const auto took = SteadyClock::now() - start;
        // Response timeout, the wire time of the request, and some slack.
        EXPECT_LT(took, kResponseTimeout + kByteTimeout + 150ms) << op.name;
        // Must be read before the next exchange, since the code describes the latest one: a
        // successful exchange sets it back to 0, as the end of this test shows.
        EXPECT_EQ(dispatcher_->GetLastFailure(kChannel), c.failure) << op.name;
    }
    // Another dispenser on the same line is not affected.
    DispenserState state{};
    // The fault on 7 is still active here. GetState raises an error when its exchange fails, so
    // simply returning is the check.
    Driver().GetState(kChannel, 12, 0, state);
    line_->ClearFaults();
    Driver().GetState(kChannel, 7, 0, state);
    EXPECT_EQ(dispatcher_->GetLastFailure(kChannel), 0);
}

// All three use a count of -1, because the fault has to last through the eleven operations of the
// table.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultTest,
    ::testing::Values(
        FaultCase{"silent", {sim::FaultKind::Silent, -1, 0, {}}, Code(Failure::NoReply)},
        FaultCase{
            "bad_checksum", {sim::FaultKind::BadChecksum, -1, 0, {}}, station::RejectedCode(0xDE)},
        FaultCase{
            "short_reply", {sim::FaultKind::ShortReply, -1, 0, {}}, Code(Failure::ShortReply)}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

TEST_F(StationTest, ReadoutsAreZeroAfterAFailedExchange) {
    Driver().SetPrice(kChannel, 7, 1, 0, 0, 40.0);
    Driver().StartDispenser(kChannel, 7, 0);
    Run(3s);
    // With a count of 1 only the next reply is lost, so the second read succeeds without clearing
    // the fault.
    line_->SetFault(7, sim::Fault{sim::FaultKind::Silent, 1, 0, {}});
    // Starting from -1 shows that the driver zeroes both readouts even though the call ends in an
    // exception; a caller can't mistake old figures for new ones.
    double volume = -1.0;
    double money = -1.0;
    EXPECT_THROW(Driver().ReadDeliveryPair(kChannel, 7, volume, money), ESerialIO);
    EXPECT_EQ(volume, 0.0);
    EXPECT_EQ(money, 0.0);
    // The fault was counted; the delivery reads on with its figures intact.
    Driver().ReadDeliveryPair(kChannel, 7, volume, money);
    // The clock hasn't moved since the 3 s run, so the figures are still 40 / 60 x 3 = 2 litres
    // and 2 x 40.00 = 80.00.
    EXPECT_DOUBLE_EQ(volume, 2.0);
    EXPECT_DOUBLE_EQ(money, 80.0);
}

TEST_F(StationTest, NoiseBeforeTheStartByteIsAbsorbed) {
    // Puts four noise bytes in front of each reply for the whole test.
    line_->SetFault(7, sim::Fault{sim::FaultKind::NoiseBeforeStart, -1, 4, {}});
    Driver().SetPrice(kChannel, 7, 1, 0, 0, 40.0);
    Driver().StartDispenser(kChannel, 7, 0);
    Run(3s);
    double money = 0.0;
    EXPECT_DOUBLE_EQ(Driver().ReadDelivery(kChannel, 7, money), 2.0);
    EXPECT_DOUBLE_EQ(money, 80.0);
    // Three operations with at least one reply each give 3 x 4 = 12 noise bytes; more exchanges
    // would only raise the count.
    EXPECT_GE(dispatcher_->Statistics(kChannel).noiseBytes, 12U);
}

struct SlowCase {
    const char* name;
    sim::FaultKind kind;
    std::chrono::milliseconds delay;
    std::int32_t failure;

    friend void PrintTo(const SlowCase& c, std::ostream* os) {
        *os << c.name << " by " << c.delay.count() << " ms, failure code " << c.failure;
    }
};

class SlowTest : public StationTest, public ::testing::WithParamInterface<SlowCase> {
protected:
    // Waits until the late reply is out, so that it cannot be taken for the
    // answer to the next request.
    void WaitForQuietLine() {
        // Watches the simulator's count of sent bytes. Ten polls of 20 ms without a change mean at
        // least 200 ms of silence, and any new byte starts the count again. That is longer than
        // the 60 ms gaps of the slow_bytes case, so the wait can't end in the middle of such a
        // reply.
        auto last = server_->Stats().bytesOut;
        for (int quiet = 0; quiet < 10;) {
            std::this_thread::sleep_for(20ms);
            const auto now = server_->Stats().bytesOut;
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
    }
};

TEST_P(SlowTest, TooSlowAReplyFailsWithinTheTimeouts) {
    const auto& c = GetParam();
    // Only one reply is slowed, so the query after the wait is answered at normal speed.
    line_->SetFault(7, sim::Fault{c.kind, 1, 0, c.delay});
    const auto start = SteadyClock::now();
    DispenserState state{};
    try {
        Driver().GetState(kChannel, 7, 0, state);
        ADD_FAILURE() << "no error";
    } catch (const ESerialIO& error) {
        EXPECT_EQ(error.Message(), "Can't GetSost");
    }
    EXPECT_LT(SteadyClock::now() - start, kResponseTimeout + kByteTimeout + 150ms);
    EXPECT_EQ(dispatcher_->GetLastFailure(kChannel), c.failure);
    WaitForQuietLine();
    EXPECT_NO_THROW(Driver().GetState(kChannel, 7, 0, state));
}

// A reply 200 ms late misses the 80 ms response timeout and counts as none. Bytes 60 ms apart
// arrive in time to begin a reply but overrun the 30 ms byte timeout, so it counts as short.
INSTANTIATE_TEST_SUITE_P(Kinds, SlowTest,
                         ::testing::Values(SlowCase{"slow_reply", sim::FaultKind::SlowReply, 200ms,
                                                    Code(Failure::NoReply)},
                                           SlowCase{"slow_bytes", sim::FaultKind::SlowBytes, 60ms,
                                                    Code(Failure::ShortReply)}),
                         [](const ::testing::TestParamInfo<SlowCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(StationTest, SlowReplyWithinTheResponseTimeoutIsAccepted) {
    // 80 ms / 3 is 26 ms in whole milliseconds, well inside the response timeout.
    line_->SetFault(7, sim::Fault{sim::FaultKind::SlowReply, 1, 0, kResponseTimeout / 3});
    DispenserState state{};
    EXPECT_NO_THROW(Driver().GetState(kChannel, 7, 0, state));
}

TEST_F(StationTest, RetryRidesOutOneLostReply) {
    // Takes the options in use and changes only the retries, so the fixture's short timeouts stay
    // in force.
    station::LineOptions timing = dispatcher_->Options(kChannel);
    timing.retries = 1;
    dispatcher_->SetOptions(kChannel, timing);
    // The damaged reply comes after the dispenser has already started, so the retry sends a second
    // start to a dispenser that is fuelling. It must stay in that state.
    line_->SetFault(7, sim::Fault{sim::FaultKind::BadChecksum, 1, 0, {}});
    EXPECT_NO_THROW(Driver().StartDispenser(kChannel, 7, 0));
    EXPECT_EQ(View(7).state, sim::PumpState::Fuelling);
    EXPECT_EQ(dispatcher_->Statistics(kChannel).retries, 1U);
}

// Takes the line away in the middle of a delivery. Each attempt must fail promptly, and after the
// line returns the driver must carry on without being opened again.
TEST_F(StationTest, LineThatDisappearsFailsUntilItComesBack) {
    Driver().SetPrice(kChannel, 7, 1, 0, 0, 40.0);
    Driver().StartDispenser(kChannel, 7, 0);
    Run(3s);
    server_->DropLine();
    DispenserState state{};
    // Several attempts are made because the failure can be reported in two ways: as an I/O error
    // or as a line that isn't open. Either code is accepted each time.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto start = SteadyClock::now();
        try {
            Driver().GetState(kChannel, 7, 0, state);
            ADD_FAILURE() << "no error with the line gone";
        } catch (const ESerialIO& error) {
            EXPECT_EQ(error.Message(), "Can't GetSost");
        }
        // Tighter than in the other tests, 80 + 150 = 230 ms, since no reply can begin and the
        // byte timeout plays no part.
        EXPECT_LT(SteadyClock::now() - start, kResponseTimeout + 150ms);
        const auto failure = dispatcher_->GetLastFailure(kChannel);
        EXPECT_TRUE(failure == Code(Failure::IoError) || failure == Code(Failure::LineNotOpen))
            << failure;
    }
    EXPECT_EQ(dispatcher_->GetLinkState(kChannel), 0);

    server_->RestoreLine();
    Run(3s);  // the delivery went on at the dispenser meanwhile
    double money = 0.0;
    // 3 s before the drop and 3 s after it make 6 s of flow: 4 litres, and 4 x 40.00 = 160.00.
    // This read is also the first exchange after the line came back.
    EXPECT_DOUBLE_EQ(Driver().ReadDelivery(kChannel, 7, money), 4.0);
    EXPECT_DOUBLE_EQ(money, 160.0);
    EXPECT_EQ(Driver().GetLinkStateOf(kChannel), 1);
    // The test never assigns the line again, so the dispatcher must have reopened it by itself;
    // more than one reopening is allowed.
    EXPECT_GE(dispatcher_->Statistics(kChannel).reopens, 1U);
}

}  // namespace
}  // namespace vm30::e2e
