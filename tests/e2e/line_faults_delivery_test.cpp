// Line faults end to end, in the middle of a running delivery: the driver
// module over the serial dispatcher and a pseudo-terminal to the simulated
// dispensers. Each fault has its expected outcome (success, or ESerialIO
// with the command's message and the dispatcher's failure code), reached
// within the dispatcher's timeouts; after the fault clears the next
// exchanges succeed, the delivery reads on with the dispenser's own figures,
// and when it ends the money reads as the preset and the totals have grown
// by exactly what was delivered.
//
// CTest labels: threads
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "driver/Messages.h"
#include "protocol/PumpStates.h"
#include "simulator/Clock.h"
#include "tests/support/StationRig.h"

namespace vm30::test {
namespace {

using namespace std::chrono_literals;
using station::Code;
using station::Failure;
using std::chrono::milliseconds;

constexpr std::uint8_t kConfig = 0x49;  // PriceScale 10, AmountScale 100
constexpr int kChannel = 2;
constexpr int kDispenser = 7;
constexpr int kNeighbour = 8;  // on the same line
constexpr double kPrice = 1.50;
constexpr double kPreset = 60.00;  // 40 litres at 40 l/min: one simulated minute
constexpr double kTotalBefore = 1000.0;

constexpr milliseconds kResponseTimeout = 150ms;
constexpr milliseconds kByteTimeout = 20ms;
// What a busy machine may add to a bound; far below any timeout a hung
// exchange would show.
constexpr milliseconds kSlack = 400ms;

struct FaultCase;

class LineFaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override {
        sim::LineConfig config = sim::LineConfig::FromDriverConfig(kConfig);
        config.dispensers = {kDispenser, kNeighbour};
        sim::PtyOptions pty;
        pty.linkPath = (std::filesystem::temp_directory_path() /
                        ("vm30-line-fault-" + std::to_string(::getpid()) + "-" +
                         std::to_string(reinterpret_cast<std::uintptr_t>(this))))
                           .string();
        line_ = std::make_unique<SimulatedLine>(config, clock_, pty);
        station::LineOptions options;
        options.responseTimeout = kResponseTimeout;
        options.byteTimeout = kByteTimeout;
        port_ = std::make_unique<station::SerialDispatcher>(options);
        ASSERT_EQ(port_->AssignLine(kChannel, line_->server.DevicePath()), 0);
        driver_ = module_.Create(kConfig, *port_);
        ASSERT_EQ(driver_->OpenChannel(kChannel), 0);

        driver_->SetTotal(kChannel, kDispenser, 1, kTotalBefore, 0, 0, 0);
        driver_->SetPrice(kChannel, kDispenser, 1, 0, 0, kPrice);
        driver_->PresetAmount(kChannel, kDispenser, 0, 0, kPreset);
        driver_->StartDispenser(kChannel, kDispenser, 0);
        clock_.Advance(5s);
        ExpectReadsOn("before the fault");
    }

    void TearDown() override {
        driver_.reset();
        port_.reset();
        line_.reset();
    }

    [[nodiscard]] sim::DispenserView View() const { return *line_->line.View(kDispenser); }

    // The readout matches what the dispenser has metered by now.
    void ExpectReadsOn(const std::string& when) {
        SCOPED_TRACE(when);
        double money = -1;
        const double volume = driver_->ReadDelivery(kChannel, kDispenser, money);
        const auto view = View();
        EXPECT_GT(view.volume, 0U);
        EXPECT_NEAR(volume, Litres(view.volume), 1e-9);
        const double metered = static_cast<double>(view.money) / 100.0;
        EXPECT_NEAR(money, std::fabs(metered - kPreset) < 0.11 ? kPreset : metered, 1e-9);
        EXPECT_EQ(driver_->GetLinkStateOf(kChannel), 1);
    }

public:
    // A pseudo-terminal's far side written by someone else: what the
    // dispensers hear besides the requests.
    void NoiseTowardsDispensers(const std::vector<std::uint8_t>& burst) const {
        const int fd = ::open(line_->server.DevicePath().c_str(), O_WRONLY | O_NOCTTY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
        ::close(fd);
        std::this_thread::sleep_for(50ms);  // the simulator has read it
    }

    sim::ManualClock clock_;
    LoadedModule module_;
    std::unique_ptr<SimulatedLine> line_;
    std::unique_ptr<station::SerialDispatcher> port_;
    std::unique_ptr<TVM30> driver_;
};

struct FaultCase {
    const char* name = "";
    std::function<void(LineFaultTest&)> apply;
    std::function<void(LineFaultTest&)> clear;
    bool fails = false;             // the exchanges during the fault raise ESerialIO
    bool neighbourAnswers = false;  // a dispenser's fault leaves the other on the line alone
    // The channel's link state the driver keeps meanwhile: a reply that
    // fails leaves the line up (1); a line that has gone is down (0).
    std::uint8_t linkStateDuring = 1;
    std::vector<std::int32_t> codes;  // failure codes the dispatcher may report
    milliseconds atLeast{0};          // how long each exchange takes
    milliseconds atMost{0};
    // A reply held back past the timeout still goes out: wait for it (and
    // its bytes) after each exchange, so that it cannot pass for the reply
    // to the next request.
    milliseconds settle{0};
    milliseconds settlePerByte{0};
    // What the fault leaves to see once the exchanges are done.
    std::function<void(LineFaultTest&)> observe = [](LineFaultTest&) {};
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

sim::Fault Make(sim::FaultKind kind, int bytes = 0, milliseconds delay = 0ms) {
    sim::Fault fault;
    fault.kind = kind;
    fault.bytes = bytes;
    fault.delay = delay;
    return fault;
}

std::function<void(LineFaultTest&)> DispenserFault(const sim::Fault& fault) {
    return [fault](LineFaultTest& test) { test.line_->line.SetFault(kDispenser, fault); };
}

void ClearFaults(LineFaultTest& test) { test.line_->line.ClearFaults(); }

// A burst with start bytes and plausible headers in it; the simulator's
// receiver must find the driver's next request behind it.
const std::vector<std::uint8_t> kBurst = {0xAA, 0x07, 0x01, 0x05, 0x13, 0xAA, 0xFF,
                                          0x00, 0xAA, 0x07, 0x0F, 0xAA, 0x55, 0xAA};

const FaultCase kCases[] = {
    {.name = "SilentDispenser",
     .apply = DispenserFault(Make(sim::FaultKind::Silent)),
     .clear = ClearFaults,
     .fails = true,
     .neighbourAnswers = true,
     .codes = {Code(Failure::NoReply)},
     .atLeast = kResponseTimeout,
     .atMost = kResponseTimeout + kSlack},
    {.name = "GarbledFrame",
     .apply = DispenserFault(Make(sim::FaultKind::BadChecksum)),
     .clear = ClearFaults,
     .fails = true,
     .neighbourAnswers = true,
     .codes = {station::RejectedCode(0xDE)},
     .atLeast = 0ms,
     .atMost = kSlack},
    {.name = "ShortFrame",
     .apply = DispenserFault(Make(sim::FaultKind::ShortReply, 3)),
     .clear = ClearFaults,
     .fails = true,
     .neighbourAnswers = true,
     .codes = {Code(Failure::ShortReply)},
     .atLeast = kByteTimeout,
     .atMost = kByteTimeout + kSlack},
    {.name = "BytesSlowerThanTheByteTimeout",
     .apply = DispenserFault(Make(sim::FaultKind::SlowBytes, 0, 5 * kByteTimeout)),
     .clear = ClearFaults,
     .fails = true,
     .neighbourAnswers = true,
     .codes = {Code(Failure::ShortReply)},
     .atLeast = kByteTimeout,
     .atMost = kByteTimeout + kSlack,
     .settle = 300ms,
     .settlePerByte = 5 * kByteTimeout},
    {.name = "ReplyLaterThanTheResponseTimeout",
     .apply = DispenserFault(Make(sim::FaultKind::SlowReply, 0, 3 * kResponseTimeout)),
     .clear = ClearFaults,
     .fails = true,
     .neighbourAnswers = true,
     .codes = {Code(Failure::NoReply)},
     .atLeast = kResponseTimeout,
     .atMost = kResponseTimeout + kSlack,
     .settle = 3 * kResponseTimeout + 300ms},
    {.name = "SlowReplyWithinTheResponseTimeout",
     .apply = DispenserFault(Make(sim::FaultKind::SlowReply, 0, kResponseTimeout / 2)),
     .clear = ClearFaults,
     .fails = false,
     .neighbourAnswers = true,
     .codes = {},
     .atLeast = kResponseTimeout / 2,
     .atMost = kResponseTimeout + kSlack},
    {.name = "NoiseBeforeTheReply",
     .apply = DispenserFault(Make(sim::FaultKind::NoiseBeforeStart, 7)),
     .clear = ClearFaults,
     .fails = false,
     .neighbourAnswers = true,
     .codes = {},
     .atLeast = 0ms,
     .atMost = kSlack,
     .observe =
         [](LineFaultTest& test) {
             // Seven bytes before each of the three replies of dispenser 7
             // (two probes and a readout), dropped by the dispatcher.
             EXPECT_EQ(test.port_->Statistics(kChannel).noiseBytes, 21U);
         }},
    {.name = "NoiseBurstTowardsTheDispensers",
     .apply = [](LineFaultTest& test) { test.NoiseTowardsDispensers(kBurst); },
     .clear = [](LineFaultTest& test) { test.NoiseTowardsDispensers(kBurst); },
     .fails = false,
     .codes = {},
     .atLeast = 0ms,
     .atMost = kSlack,
     .observe =
         [](LineFaultTest& test) {
             EXPECT_GE(test.line_->line.ParserCounters().noiseBytes, kBurst.size());
         }},
    {.name = "LineDisappearsAndComesBack",
     .apply = [](LineFaultTest& test) { test.line_->server.DropLine(); },
     .clear = [](LineFaultTest& test) { test.line_->server.RestoreLine(); },
     .fails = true,
     .linkStateDuring = 0,
     .codes = {Code(Failure::IoError), Code(Failure::LineNotOpen)},
     .atLeast = 0ms,
     .atMost = kSlack},
};

TEST_P(LineFaultTest, DeliveryReadsOnAfterTheFaultClears) {
    const FaultCase& fault = GetParam();
    fault.apply(*this);

    // Two different commands during the fault, each with its own message;
    // the delivery goes on at the dispenser meanwhile.
    struct Probe {
        const char* message;
        int replyLength;
        std::function<void()> call;
    };
    double money = 0;
    DispenserState state{};
    const Probe probes[] = {
        {text::kCantGetState, 8, [&] { driver_->GetState(kChannel, kDispenser, 0, state); }},
        {text::kReadFailed, 20, [&] { driver_->ReadDelivery(kChannel, kDispenser, money); }},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.message);
        clock_.Advance(5s);
        const auto started = std::chrono::steady_clock::now();
        bool raised = false;
        try {
            probe.call();
        } catch (const ESerialIO& error) {
            raised = true;
            EXPECT_EQ(error.Message(), probe.message);
        }
        const auto took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_EQ(raised, fault.fails);
        if (fault.fails) {
            EXPECT_NE(
                std::find(fault.codes.begin(), fault.codes.end(), port_->GetLastFailure(kChannel)),
                fault.codes.end())
                << "failure code " << port_->GetLastFailure(kChannel);
        }
        EXPECT_GE(took, fault.atLeast - 5ms);
        EXPECT_LE(took, fault.atMost);
        EXPECT_EQ(driver_->GetLinkStateOf(kChannel), fault.linkStateDuring);
        std::this_thread::sleep_for(fault.settle + probe.replyLength * fault.settlePerByte);
    }
    if (!fault.fails) {
        ExpectReadsOn("during the fault");
    }
    if (fault.neighbourAnswers) {
        DispenserState neighbour{};
        EXPECT_NO_THROW(driver_->GetState(kChannel, kNeighbour, 0, neighbour));
    }
    fault.observe(*this);

    fault.clear(*this);
    clock_.Advance(5s);
    ExpectReadsOn("after the fault cleared");
    driver_->GetState(kChannel, kDispenser, 0, state);
    EXPECT_EQ(state.PumpState, static_cast<std::uint8_t>(sim::PumpState::Fuelling));

    // The rest of the delivery: it stops at the preset and nothing is lost.
    clock_.Advance(120s);
    double finalMoney = -1;
    const double finalVolume = driver_->ReadDelivery(kChannel, kDispenser, finalMoney);
    driver_->GetState(kChannel, kDispenser, 0, state);
    EXPECT_EQ(state.PumpState, static_cast<std::uint8_t>(sim::PumpState::Finished));
    EXPECT_EQ(finalMoney, kPreset);
    const auto view = View();
    // The dispenser stops at the first metering step whose money reaches
    // the preset: a few millilitres short of preset / price.
    EXPECT_NEAR(finalVolume, Litres(view.volume), 1e-9);
    EXPECT_NEAR(finalVolume, kPreset / kPrice, 0.01);
    EXPECT_EQ(view.nozzles[0].volumeTotal,
              static_cast<std::uint64_t>(kTotalBefore * 1e7) + view.volume);
    double first = -1;
    double second = -1;
    driver_->ReadTotals(kChannel, kDispenser, 1, first, second, 0, 0);
    EXPECT_NEAR(first, FirstCounterReading(view.nozzles[0].volumeTotal), 1e-9);
    EXPECT_NEAR(first, kTotalBefore + finalVolume, 0.1);
    EXPECT_NEAR(second, SecondCounterReading(view.nozzles[0].moneyTotal), 1e-9);
    EXPECT_NEAR(second, kPreset, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Faults, LineFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace vm30::test
