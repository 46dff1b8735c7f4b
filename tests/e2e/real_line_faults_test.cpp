// The faults of a real dispenser line, end to end in one process: the
// module loaded by name over the serial dispatcher, and a pseudo-terminal to
// simulated dispensers whose replies and adapter behave as real ones do (a
// late reply, an echoing RS-485 converter, noise with start bytes, a reply
// from another address, a second program on the port, a paced line).
// Every case here is a wrong answer reported as success, or a failure where
// the line works, of a dispatcher that takes the first frame of the right
// length for the answer.
//
// CTest labels: threads
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "dispatcher/SerialDispatcher.h"
#include "simulator/Clock.h"
#include "tests/support/StationRig.h"

namespace vm30::test {
namespace {

using namespace std::chrono_literals;
using station::Code;
using station::Failure;
using std::chrono::milliseconds;

constexpr std::uint8_t kConfig = 0x49;  // price scale 10, amount scale 100
constexpr std::uint8_t kChannel = 4;
constexpr milliseconds kResponseTimeout = 150ms;
constexpr milliseconds kByteTimeout = 20ms;
constexpr int kMute = 12;    // on the line, but its fault keeps it silent
constexpr int kAbsent = 20;  // not on the line at all

// Dispensers with a finished delivery each, told apart by their figures.
struct Delivery {
    int dispenser;
    double price;
    double litres;
};
constexpr Delivery kDeliveries[] = {{7, 1.50, 2.0}, {8, 2.00, 5.0}, {9, 3.00, 3.0}};

class RealLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::LineConfig config = sim::LineConfig::FromDriverConfig(kConfig);
        config.dispensers = {7, 8, 9, kMute};
        sim::PtyOptions pty;
        pty.pace = Paced();
        line_ = std::make_unique<SimulatedLine>(config, clock_, pty);
        {
            // The deliveries are set up patiently: a busy machine must not
            // fail a test before its fault is applied.
            station::LineOptions patient;
            patient.responseTimeout = 1000ms;
            patient.retries = 3;
            station::SerialDispatcher setUp(patient);
            ASSERT_EQ(setUp.AssignLine(kChannel, line_->server.DevicePath()), 0);
            const auto driver = module_.Create(kConfig, setUp);
            ASSERT_EQ(driver->OpenChannel(kChannel), 0);
            for (const auto& d : kDeliveries) {
                driver->SetPrice(kChannel, d.dispenser, 1, 0, 0, d.price);
                driver->PresetVolume(kChannel, d.dispenser, 0, 0, d.litres);
                driver->StartDispenser(kChannel, d.dispenser, 0);
            }
        }
        clock_.Advance(60s);  // every delivery has reached its preset
        port_ = OpenPort(0);
        driver_ = module_.Create(kConfig, *port_);
        ASSERT_EQ(driver_->OpenChannel(kChannel), 0);
        line_->line.SetFault(kMute, {sim::FaultKind::Silent, -1, 0, {}, 0});
    }

    [[nodiscard]] virtual bool Paced() const { return false; }

    std::unique_ptr<station::SerialDispatcher> OpenPort(std::uint8_t retries) const {
        station::LineOptions options;
        options.responseTimeout = kResponseTimeout;
        options.byteTimeout = kByteTimeout;
        options.retries = retries;
        auto port = std::make_unique<station::SerialDispatcher>(options);
        EXPECT_EQ(port->AssignLine(kChannel, line_->server.DevicePath()), 0);
        return port;
    }

    // A driver on a dispatcher with `retries`, on the same line.
    void Reopen(std::uint8_t retries) {
        driver_.reset();
        port_ = OpenPort(retries);
        driver_ = module_.Create(kConfig, *port_);
        ASSERT_EQ(driver_->OpenChannel(kChannel), 0);
    }

    void SetAdapter(bool echo, milliseconds latency = 0ms) {
        line_->server.SetAdapter({echo, latency});
    }

    [[nodiscard]] sim::DispenserView View(int dispenser) const {
        return *line_->line.View(dispenser);
    }

    // Requests the line has executed for dispensers on it.
    [[nodiscard]] std::uint64_t Executed() const { return line_->line.Counters().requests; }

    // The failure text of the last exchange, as a host would show it.
    [[nodiscard]] std::string LastFailure() const {
        return port_->DescribeFailure(kChannel, port_->GetLastFailure(kChannel));
    }

    sim::ManualClock clock_;
    LoadedModule module_;
    std::unique_ptr<SimulatedLine> line_;
    std::unique_ptr<station::SerialDispatcher> port_;
    std::unique_ptr<TVM30> driver_;
};

class AnswerTest;

// What a row does to the line before the poll.
struct AnswerCase {
    const char* name;
    std::function<void(AnswerTest&)> apply;
    std::uint8_t retries;
    int failures;             // readouts of the poll that must fail
    const char* failureText;  // in the dispatcher's account of each failure
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class AnswerTest : public RealLineTest, public ::testing::WithParamInterface<AnswerCase> {
public:
    void SetFaultOn(int dispenser, sim::FaultKind kind, int count, int bytes = 0,
                    milliseconds delay = 0ms, int replyFrom = 0) {
        line_->line.SetFault(dispenser, {kind, count, bytes, delay, replyFrom});
    }
    void Adapter(bool echo) { SetAdapter(echo); }
};

// Five rounds over the dispensers: each readout that succeeds carries the
// figures of the dispenser asked, never those of another; the failures are
// exactly the row's, each with its reason.
TEST_P(AnswerTest, EveryReadoutIsTheAskedDispensersOwn) {
    const AnswerCase& c = GetParam();
    Reopen(c.retries);
    c.apply(*this);
    int failures = 0;
    for (int round = 0; round < 5; ++round) {
        for (const auto& d : kDeliveries) {
            SCOPED_TRACE("round " + std::to_string(round) + ", dispenser " +
                         std::to_string(d.dispenser));
            double money = -1;
            double volume = -1;
            try {
                volume = driver_->ReadDelivery(kChannel, d.dispenser, money);
            } catch (const ESerialIO&) {
                ++failures;
                EXPECT_NE(LastFailure().find(c.failureText), std::string::npos) << LastFailure();
                continue;
            }
            const auto view = View(d.dispenser);
            EXPECT_DOUBLE_EQ(volume, d.litres);
            EXPECT_DOUBLE_EQ(volume, Litres(view.volume));
            EXPECT_DOUBLE_EQ(money, static_cast<double>(view.money) / 100.0);
        }
    }
    EXPECT_EQ(failures, c.failures);
}

const AnswerCase kAnswerCases[] = {
    // Dispenser 7 answers its first readout 200 ms late, past the 150 ms
    // response timeout: the reply comes in while dispenser 8 is asked.
    {"LateReplyLandsInTheNextExchange",
     [](AnswerTest& t) { t.SetFaultOn(7, sim::FaultKind::SlowReply, 1, 0, 200ms); }, 0, 1,
     "no reply"},
    // Later than both attempts: the retry does not help, and the two
    // replies of dispenser 7 land in dispenser 8's exchange.
    {"LateReplyPastTheRetry",
     [](AnswerTest& t) { t.SetFaultOn(7, sim::FaultKind::SlowReply, 1, 0, 350ms); }, 1, 1,
     "no reply"},
    // Two late replies in a row: the second lands behind the first, and
    // dispenser 8's exchange sees only dispenser 7's reply (no reply, or
    // replies only from another address: either reason will do).
    {"TwoLateRepliesOfTwoDispensers",
     [](AnswerTest& t) {
         t.SetFaultOn(7, sim::FaultKind::SlowReply, 1, 0, 200ms);
         t.SetFaultOn(8, sim::FaultKind::SlowReply, 1, 0, 200ms);
     },
     0, 2, ""},
    {"EchoingAdapter", [](AnswerTest& t) { t.Adapter(true); }, 0, 0, ""},
    {"EchoingAdapterWithARetry", [](AnswerTest& t) { t.Adapter(true); }, 1, 0, ""},
    // AA 00 before each reply: a start byte that begins no frame.
    {"NoiseWithAStartByteBeforeEveryReply",
     [](AnswerTest& t) {
         t.SetFaultOn(7, sim::FaultKind::NoiseWithStartBytes, -1);
         t.SetFaultOn(8, sim::FaultKind::NoiseWithStartBytes, -1, 5);
     },
     0, 0, ""},
    {"NoiseWithAStartByteAndARetry",
     [](AnswerTest& t) { t.SetFaultOn(9, sim::FaultKind::NoiseWithStartBytes, -1, 3); }, 1, 0, ""},
    {"NoiseWithAStartByteBehindAnEcho",
     [](AnswerTest& t) {
         t.Adapter(true);
         t.SetFaultOn(8, sim::FaultKind::NoiseWithStartBytes, -1);
     },
     0, 0, ""},
    // Dispenser 9's replies claim to come from dispenser 8: not the answer,
    // and the account of the failure names the option that turns the
    // check off.
    {"ReplyFromAnotherAddress",
     [](AnswerTest& t) { t.SetFaultOn(9, sim::FaultKind::ForeignAddress, -1, 0, 0ms, 8); }, 0, 5,
     "reply-address"},
};

INSTANTIATE_TEST_SUITE_P(Faults, AnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& param) {
                             return std::string(param.param.name);
                         });

// Commands whose reply carries no data: behind an echoing adapter the echo
// of the request has the length of their acknowledgement.
struct Command {
    const char* name;
    std::function<void(TVM30&, int dispenser)> call;
};

// Presets first: a dispenser with a delivery under way refuses them.
const Command kCommands[] = {
    {"volume preset", [](TVM30& d, int n) { d.PresetVolume(kChannel, n, 0, 0, 10.0); }},
    {"money preset", [](TVM30& d, int n) { d.PresetAmount(kChannel, n, 0, 0, 20.0); }},
    {"price", [](TVM30& d, int n) { d.SetPrice(kChannel, n, 2, 0, 0, 4.25); }},
    {"price level 1", [](TVM30& d, int n) { d.SelectPriceLevel(kChannel, n, 1); }},
    {"price level 0", [](TVM30& d, int n) { d.SelectPriceLevel(kChannel, n, 0); }},
    {"state",
     [](TVM30& d, int n) {
         DispenserState state{};
         d.GetState(kChannel, static_cast<std::uint8_t>(n), 0, state);
     }},
    {"start", [](TVM30& d, int n) { d.StartDispenser(kChannel, n, 0); }},
    {"stop", [](TVM30& d, int n) { d.StopDispenser(kChannel, n, 0); }},
};

TEST_F(RealLineTest, BehindAnEchoNoDispenserMeansNoReply) {
    SetAdapter(true);
    for (const int dispenser : {kMute, kAbsent}) {
        for (const auto& command : kCommands) {
            SCOPED_TRACE(std::string(command.name) + " to dispenser " + std::to_string(dispenser));
            EXPECT_THROW(command.call(*driver_, dispenser), ESerialIO);
            EXPECT_EQ(port_->GetLastFailure(kChannel), Code(Failure::NoReply)) << LastFailure();
        }
    }
}

TEST_F(RealLineTest, BehindAnEchoEachCommandReachesTheDispenserOnce) {
    SetAdapter(true);
    Reopen(1);
    for (const auto& command : kCommands) {
        SCOPED_TRACE(command.name);
        const auto before = Executed();
        EXPECT_NO_THROW(command.call(*driver_, 8)) << LastFailure();
        EXPECT_EQ(Executed() - before, 1U);
        std::this_thread::sleep_for(2 * kResponseTimeout);  // a duplicate would be in by now
        EXPECT_EQ(Executed() - before, 1U);
    }
    EXPECT_EQ(View(8).nozzles[1].priceField[0], 425);
}

// A second program on the same port, here a second dispatcher in the same
// process: it must be refused, and the first must not lose a reply to it.
TEST_F(RealLineTest, SecondProgramOnThePortIsRefused) {
    station::LineOptions options;
    options.responseTimeout = kResponseTimeout;
    options.byteTimeout = kByteTimeout;
    station::SerialDispatcher second(options);
    second.AssignLine(kChannel, line_->server.DevicePath());
    auto other = module_.Create(kConfig, second);
    EXPECT_NE(other->OpenChannel(kChannel), 0);
    const std::string refusal = second.DescribeFailure(kChannel, second.GetLastFailure(kChannel));
    EXPECT_NE(refusal.find(line_->server.DevicePath() + " is in use by another program"),
              std::string::npos)
        << refusal;
    // The refused program keeps trying, as a watch would; the first is not
    // disturbed.
    for (int round = 0; round < 10; ++round) {
        DispenserState state{};
        EXPECT_THROW(other->GetState(kChannel, 7, 0, state), ESerialIO);
        double money = 0;
        EXPECT_DOUBLE_EQ(driver_->ReadDelivery(kChannel, 7, money), 2.0);
        EXPECT_DOUBLE_EQ(money, 3.0);
        driver_->GetState(kChannel, 8, 0, state);
        EXPECT_EQ(state.PumpState, static_cast<std::uint8_t>(sim::PumpState::Finished));
    }
    // Once the first has gone, the port is free.
    driver_.reset();
    port_.reset();
    EXPECT_EQ(other->OpenChannel(kChannel), 0);
    DispenserState state{};
    EXPECT_NO_THROW(other->GetState(kChannel, 7, 0, state));
}

// Times the calling thread has blocked (a poll or read that slept), as the
// system counts them.
std::uint64_t VoluntarySwitches() {
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stoull(line.substr(line.find(':') + 1));
        }
    }
    ADD_FAILURE() << "no voluntary_ctxt_switches in /proc/thread-self/status";
    return 0;
}

// The line at its real speed: reply bytes come in one by one, 2 ms apart.
class PacedLineTest : public RealLineTest {
    [[nodiscard]] bool Paced() const override { return true; }
};

// One wake-up per reply byte costs CPU a 2-core station polling 20 lines
// does not have: after the first byte the dispatcher waits for the rest of
// the reply's wire time. The system's own count of the caller's sleeps is
// the measure, not the dispatcher's account of itself.
TEST_F(PacedLineTest, AnExchangeWakesTheCallerAFewTimesNotOncePerByte) {
    struct Readout {
        const char* name;
        int replyBytes;
        std::function<void()> call;
        std::uint8_t adapterLatencyMs;
    };
    DispenserState state{};
    double money = 0;
    const Readout readouts[] = {
        {"state", 8, [&] { driver_->GetState(kChannel, 8, 0, state); }, 0},
        {"delivery", 20, [&] { driver_->ReadDelivery(kChannel, 8, money); }, 0},
        {"delivery behind a 1 ms latency timer", 20,
         [&] { driver_->ReadDelivery(kChannel, 8, money); }, 1},
    };
    constexpr int kExchanges = 20;
    for (const auto& readout : readouts) {
        SCOPED_TRACE(readout.name);
        SetAdapter(false, milliseconds(readout.adapterLatencyMs));
        const auto before = VoluntarySwitches();
        for (int i = 0; i < kExchanges; ++i) {
            readout.call();
        }
        const auto perExchange =
            static_cast<double>(VoluntarySwitches() - before) / static_cast<double>(kExchanges);
        // A handful, whatever the reply's length (the goal of 3 is the
        // benchmark's to show); one per byte would be 8 and 20.
        EXPECT_LE(perExchange, 5.0) << "reply of " << readout.replyBytes << " bytes";
    }
}

}  // namespace
}  // namespace vm30::test
