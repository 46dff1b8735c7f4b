// The serial dispatcher's line options and its cancelling, reached through
// vm30c: each option must change what an exchange on a simulated line does,
// and a cancel from another thread or a signal handler must end an exchange
// that is waiting.
// CTest labels: threads
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "capi_fixture.h"

namespace vm30::capitest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::int32_t kChannel = 1;
constexpr std::int32_t kDispenser = 3;

// A simulated line of dispensers 1..4 and a driver on it through the kit's
// serial dispatcher with the options a case gives.
class SimulatedStation {
public:
    explicit SimulatedStation(const vm30c_serial_options& options) {
        vm30c_simulator_options sim{};
        EXPECT_EQ(vm30c_simulator_default_options(&sim), VM30C_OK);
        sim.dispensers = 0x0000000F;
        EXPECT_EQ(vm30c_simulator_line(&sim, &line), VM30C_OK);
        const char* path = nullptr;
        EXPECT_EQ(vm30c_simulator_device_path(line, &path), VM30C_OK);
        EXPECT_EQ(vm30c_serial_dispatcher(&path, 1, &options, &dispatcher), VM30C_OK);
        EXPECT_EQ(vm30c_open_module(VM30_MODULE_PATH, &module), VM30C_OK);
        EXPECT_EQ(vm30c_create(module, sim.config, 0, dispatcher, &driver), VM30C_OK);
        std::int32_t result = -1;
        EXPECT_EQ(vm30c_open_channel(driver, kChannel, &result), VM30C_OK);
        EXPECT_EQ(result, 0);
    }
    ~SimulatedStation() {
        EXPECT_EQ(vm30c_destroy(driver), VM30C_OK);
        EXPECT_EQ(vm30c_close_module(module), VM30C_OK);
        EXPECT_EQ(vm30c_destroy_dispatcher(dispatcher), VM30C_OK);
        EXPECT_EQ(vm30c_simulator_close(line), VM30C_OK);
    }
    SimulatedStation(const SimulatedStation&) = delete;
    SimulatedStation& operator=(const SimulatedStation&) = delete;
    SimulatedStation(SimulatedStation&&) = delete;
    SimulatedStation& operator=(SimulatedStation&&) = delete;

    // The status of a state request to the dispenser, and its failure code.
    std::pair<vm30c_status, std::int32_t> AskState() const {
        std::uint8_t code = 0;
        const vm30c_status status = vm30c_get_state_code(driver, kChannel, kDispenser, &code);
        return {status, status == VM30C_OK ? 0 : LastError(driver).failure};
    }

    vm30c_simulator* line = nullptr;
    vm30c_dispatcher* dispatcher = nullptr;
    vm30c_module* module = nullptr;
    vm30c_driver* driver = nullptr;
};

vm30c_serial_options Options(std::uint8_t replyAddress, std::uint8_t echo) {
    vm30c_serial_options options{};
    EXPECT_EQ(vm30c_serial_default_options(&options), VM30C_OK);
    options.response_timeout_ms = 200;
    options.reply_address = replyAddress;
    options.echo = echo;
    return options;
}

struct OptionCase {
    const char* name;
    std::uint8_t replyAddress;
    std::uint8_t echo;
    // What the line does: its adapter echoes, the dispenser's replies claim
    // another address, the dispenser is mute.
    bool adapterEchoes;
    bool foreignAddress;
    bool mute;
    // A stop command (its acknowledgement has the length of the request)
    // rather than a state request.
    bool stop;
    vm30c_status status;
    std::int32_t failure;
};

void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

const OptionCase kOptionCases[] = {
    // The dispenser answers as dispenser 4: not the answer, unless the check
    // is off for a line whose dispensers do not repeat their address.
    {"ForeignReplyByDefault", VM30C_REPLY_ADDRESS_DEFAULT, VM30C_ECHO_DEFAULT, false, true, false,
     false, VM30C_E_SERIAL_IO, VM30C_FAILURE_FOREIGN_REPLY},
    {"ForeignReplyWithTheCheckOn", VM30C_REPLY_ADDRESS_ON, VM30C_ECHO_DEFAULT, false, true, false,
     false, VM30C_E_SERIAL_IO, VM30C_FAILURE_FOREIGN_REPLY},
    {"ForeignReplyWithTheCheckOff", VM30C_REPLY_ADDRESS_OFF, VM30C_ECHO_DEFAULT, false, true, false,
     false, VM30C_OK, 0},
    // Behind an echoing adapter a mute dispenser's stop must not be taken
    // as acknowledged by the echo of its own request; with echo handling off
    // it is (what a line that truly does not echo needs).
    {"EchoOfAStopToAMuteDispenserByDefault", VM30C_REPLY_ADDRESS_DEFAULT, VM30C_ECHO_DEFAULT, true,
     false, true, true, VM30C_E_SERIAL_IO, VM30C_FAILURE_NO_REPLY},
    {"EchoOfAStopToAMuteDispenserEchoAuto", VM30C_REPLY_ADDRESS_DEFAULT, VM30C_ECHO_AUTO, true,
     false, true, true, VM30C_E_SERIAL_IO, VM30C_FAILURE_NO_REPLY},
    {"EchoOfAStopToAMuteDispenserEchoOn", VM30C_REPLY_ADDRESS_DEFAULT, VM30C_ECHO_ON, true, false,
     true, true, VM30C_E_SERIAL_IO, VM30C_FAILURE_NO_REPLY},
    {"EchoOfAStopToAMuteDispenserEchoOff", VM30C_REPLY_ADDRESS_DEFAULT, VM30C_ECHO_OFF, true, false,
     true, true, VM30C_OK, 0},
    {"StopBehindAnEchoEchoOn", VM30C_REPLY_ADDRESS_DEFAULT, VM30C_ECHO_ON, true, false, false, true,
     VM30C_OK, 0},
};

class LineOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(LineOption, ReachesTheDispatcher) {
    const OptionCase& c = GetParam();
    SimulatedStation station(Options(c.replyAddress, c.echo));
    ASSERT_EQ(vm30c_simulator_set_adapter(station.line, c.adapterEchoes ? 1 : 0, 0), VM30C_OK);
    if (c.foreignAddress) {
        ASSERT_EQ(vm30c_simulator_set_fault(station.line, kDispenser, VM30C_FAULT_FOREIGN_ADDRESS,
                                            -1, 4, 0),
                  VM30C_OK);
    }
    if (c.mute) {
        ASSERT_EQ(vm30c_simulator_set_fault(station.line, kDispenser, VM30C_FAULT_SILENT, -1, 0, 0),
                  VM30C_OK);
    }
    std::pair<vm30c_status, std::int32_t> outcome;
    if (c.stop) {
        const vm30c_status status = vm30c_stop_dispenser(station.driver, kChannel, kDispenser);
        outcome = {status, status == VM30C_OK ? 0 : LastError(station.driver).failure};
    } else {
        outcome = station.AskState();
    }
    EXPECT_EQ(outcome.first, c.status) << LastError(station.driver).message_utf8;
    EXPECT_EQ(outcome.second, c.failure) << vm30c_failure_text(outcome.second);
}

INSTANTIATE_TEST_SUITE_P(Options, LineOption, ::testing::ValuesIn(kOptionCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A dispenser whose reply is 30 s late: the exchange waits, unless cancelled.
class CancelTest : public ::testing::Test {
protected:
    static vm30c_serial_options Patient() {
        vm30c_serial_options options{};
        EXPECT_EQ(vm30c_serial_default_options(&options), VM30C_OK);
        options.response_timeout_ms = 30000;
        options.retries = 3;  // a cancelled exchange is not retried
        return options;
    }
    void SetUp() override {
        ASSERT_EQ(
            vm30c_simulator_set_fault(station_.line, kDispenser, VM30C_FAULT_SILENT, -1, 0, 0),
            VM30C_OK);
    }

    // Asks the mute dispenser; the status, failure and time it took.
    struct Outcome {
        vm30c_status status;
        std::int32_t failure;
        Clock::duration took;
    };
    Outcome AskMute() const {
        const auto start = Clock::now();
        const auto [status, failure] = station_.AskState();
        return {status, failure, Clock::now() - start};
    }

    // Cancelled after the exchange has begun to wait: far below the
    // response timeout, and generous for a loaded machine (the promised
    // latency is measured by the dispatcher's benchmark).
    static constexpr auto kBound = std::chrono::seconds(10);
    static constexpr auto kDelay = milliseconds(300);

    SimulatedStation station_{Patient()};
};

TEST_F(CancelTest, FromAnotherThreadEndsTheWaitingExchange) {
    std::thread canceller([this] {
        std::this_thread::sleep_for(kDelay);
        EXPECT_EQ(vm30c_dispatcher_cancel(station_.dispatcher), VM30C_OK);
    });
    const Outcome outcome = AskMute();
    canceller.join();
    EXPECT_EQ(outcome.status, VM30C_E_SERIAL_IO);
    EXPECT_EQ(outcome.failure, VM30C_FAILURE_CANCELLED);
    EXPECT_LT(outcome.took, kBound);
    EXPECT_STREQ(vm30c_failure_text(outcome.failure), "exchange cancelled");

    // Every later exchange is refused at once, even to a dispenser that
    // answers, until resumed.
    std::uint8_t code = 0;
    EXPECT_EQ(vm30c_get_state_code(station_.driver, kChannel, 2, &code), VM30C_E_SERIAL_IO);
    EXPECT_EQ(LastError(station_.driver).failure, VM30C_FAILURE_CANCELLED);
    ASSERT_EQ(vm30c_dispatcher_resume(station_.dispatcher), VM30C_OK);
    EXPECT_EQ(vm30c_get_state_code(station_.driver, kChannel, 2, &code), VM30C_OK);
}

vm30c_dispatcher* signalled = nullptr;
std::atomic<int> handlerStatus{-1};

extern "C" void CancelOnSignal(int /*signal*/) {
    handlerStatus = vm30c_dispatcher_cancel(signalled);
}

// SIGUSR1 delivered to the thread in the exchange, whose handler cancels.
TEST_F(CancelTest, FromASignalHandlerEndsTheWaitingExchange) {
    signalled = station_.dispatcher;
    struct sigaction action {};
    action.sa_handler = CancelOnSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t exchanging = pthread_self();
    std::thread sender([exchanging] {
        std::this_thread::sleep_for(kDelay);
        pthread_kill(exchanging, SIGUSR1);
    });
    const Outcome outcome = AskMute();
    sender.join();
    ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);
    EXPECT_EQ(handlerStatus.load(), VM30C_OK);
    EXPECT_EQ(outcome.status, VM30C_E_SERIAL_IO);
    EXPECT_EQ(outcome.failure, VM30C_FAILURE_CANCELLED);
    EXPECT_LT(outcome.took, kBound);
    std::uint8_t cancelled = 0;
    ASSERT_EQ(vm30c_dispatcher_is_cancelled(station_.dispatcher, &cancelled), VM30C_OK);
    EXPECT_EQ(cancelled, 1);
}

}  // namespace
}  // namespace vm30::capitest
