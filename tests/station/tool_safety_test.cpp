// The tool never leaves a dispenser delivering by accident: whatever ends
// a command that started one (Ctrl-C typed on its terminal, SIGTERM, the
// terminal closed, a lost poll), a stop goes out and the tool says what
// the dispenser then reports; an interrupt before the start sends
// nothing; and an interrupt is acted on at once, also in a long wait.
//
// CTest labels: threads
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "link/FrameLayout.h"
#include "support/Frames.h"
#include "support/ProcessRunner.h"
#include "support/PtyResponder.h"
#include "support/PtyRunner.h"
#include "support/SimulatorProcess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using vm30::test::BuildPath;
using vm30::test::PtyRun;

const fs::path kTool = BuildPath("tool/vm30");

// A delivery slow enough to be interrupted while it runs.
const std::vector<std::string> kSlowDemo = {"--trace", "--sim-time-factor", "1", "demo"};

enum class How { CtrlC, Term, Hangup };

struct SignalCase {
    const char* name;
    How how;
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

void Deliver(PtyRun& run, How how) {
    switch (how) {
        case How::CtrlC:
            run.Type("\x03");  // the terminal's own interrupt key
            break;
        case How::Term:
            run.Signal(SIGTERM);
            break;
        case How::Hangup:
            run.Hangup();
            break;
    }
}

class DemoInterruptedTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(DemoInterruptedTest, StopsTheDispenserAndSaysWhatItReports) {
    const SignalCase& c = GetParam();
    PtyRun run(kTool, kSlowDemo, 80);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitFor("3. started", 10s)) << run.Output() << run.Error();
    ASSERT_TRUE(run.WaitFor("(fuelling)", 5s)) << run.Output();
    Deliver(run, c.how);
    ASSERT_TRUE(run.Wait(5s)) << "still running after the signal";
    const std::string err = run.Error();
    EXPECT_EQ(run.Status(), 128 + c.signal) << err;
    EXPECT_THAT(err, HasSubstr(std::string("vm30: interrupted by ") + c.name +
                               "; stop sent to dispenser 1; it reports suspended"));
    const auto start = err.find("start to dispenser 1");
    const auto stop = err.find("stop to dispenser 1");
    ASSERT_NE(start, std::string::npos) << err;
    EXPECT_NE(stop, std::string::npos) << err;
    EXPECT_GT(stop, start);
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoInterruptedTest,
                         ::testing::Values(SignalCase{"SIGINT", How::CtrlC, SIGINT},
                                           SignalCase{"SIGTERM", How::Term, SIGTERM},
                                           SignalCase{"SIGHUP", How::Hangup, SIGHUP}),
                         [](const auto& param) { return std::string(param.param.name); });

// SIGINT at moments from launch to the start (sent to the process: a key
// typed before the program owns its terminal would only be input): if the
// start went out, a stop follows it; if not, no stop is sent either. Where
// the signal lands between two requests depends on the machine; the test
// below pins one moment down.
TEST(DemoInterruptTest, InterruptAroundTheStartStopsWhatWasStarted) {
    bool sawEarly = false;
    for (const int ms : {0, 2, 4, 6, 8, 12, 20, 40}) {
        SCOPED_TRACE("SIGINT after " + std::to_string(ms) + " ms");
        PtyRun run(kTool, kSlowDemo, 80);
        ASSERT_TRUE(run.Started());
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        run.Signal(SIGINT);
        ASSERT_TRUE(run.Wait(5s));
        const std::string err = run.Error();
        const bool started = err.find("start to dispenser 1") != std::string::npos;
        if (started) {
            EXPECT_THAT(err, HasSubstr("stop to dispenser 1"));
            EXPECT_THAT(err, HasSubstr("stop sent to dispenser 1; it reports"));
        } else {
            sawEarly = sawEarly || err.find("money preset to dispenser 1") == std::string::npos;
            EXPECT_THAT(err, Not(HasSubstr("stop to dispenser 1")));
        }
        // Killed by the signal before the handler was there, or 130.
        EXPECT_TRUE(!run.Exited() || run.Status() == 130) << err;
    }
    EXPECT_TRUE(sawEarly) << "no interrupt came before the preset";
}

// SIGINT while the demo's price request waits for its reply (due in 1 s,
// well within the response timeout): that exchange ends at once, and
// nothing more goes to the dispenser, neither price level, nor preset, nor
// start, nor a stop.
TEST(DemoInterruptTest, InterruptBeforeTheStartSendsNothingMore) {
    constexpr std::uint8_t kPriceNozzle1Level0 = 0x1B;
    const auto codeOf = [](const vm30::test::Bytes& request) {
        return request[1 + vm30::frame::kBodyCommand];
    };
    vm30::test::PtyResponder dispenser;
    dispenser.Serve([&](const vm30::test::Bytes& request, std::size_t) {
        const std::uint8_t code = codeOf(request);
        const std::size_t data = code == 0x0D ? 7 : code == 0x2A ? 6 : 0;  // the totals
        vm30::test::PtyResponder::Response answer{vm30::test::ReplyFrame(
            request[1 + vm30::frame::kBodyAddress], static_cast<std::uint8_t>(code | 0x80),
            vm30::test::Bytes(data, 0))};
        if (code == kPriceNozzle1Level0) {
            answer.delay = 1s;  // the interrupt comes while this is awaited
        }
        return answer;
    });
    PtyRun run(kTool,
               {"--trace", "--port", dispenser.Path(), "--response-timeout", "5000", "demo",
                "--allow-port"},
               80);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForError("price to dispenser 1", 10s)) << run.Error();
    std::this_thread::sleep_for(50ms);  // the exchange is under way
    const auto signalled = PtyRun::Clock::now();
    run.Signal(SIGINT);
    ASSERT_TRUE(run.Wait(5s)) << run.Error();
    // Ended by the interrupt, not by the late reply.
    EXPECT_LT(run.EndedAt() - signalled, 500ms);
    EXPECT_EQ(run.Status(), 130) << run.Error();
    EXPECT_THAT(run.Error(), HasSubstr("vm30: interrupted by SIGINT\n"));
    std::this_thread::sleep_for(100ms);  // what it may still have written
    const auto requests = dispenser.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(codeOf(requests.back()), kPriceNozzle1Level0)
        << "sent after the interrupt; trace: " << run.Error();
}

TEST(WatchInterruptTest, CtrlCInALongIntervalStopsWhatTheWatchStartedAtOnce) {
    PtyRun run(kTool, {"--trace", "watch", "1", "2", "--start", "--interval", "20000"}, 80);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitFor("line: ", 10s)) << run.Error();
    std::this_thread::sleep_for(100ms);  // well into the 20 s wait
    const auto typed = PtyRun::Clock::now();
    run.Type("\x03");
    ASSERT_TRUE(run.Wait(5s));
    const auto took = run.EndedAt() - typed;
    // Two stops, their state reads and the line's teardown included.
    EXPECT_LT(took, 300ms) << std::chrono::duration<double, std::milli>(took).count() << " ms";
    EXPECT_EQ(run.Status(), 0) << "until interrupted, an interrupt is how a watch ends";
    const std::string err = run.Error();
    EXPECT_THAT(err, HasSubstr("stop sent to dispenser 1; it reports suspended; "
                               "stop sent to dispenser 2; it reports suspended"));
}

// A dispenser that never answers, waited for 20 s: the interrupt ends the
// exchange itself through the dispatcher.
TEST(WatchInterruptTest, CtrlCEndsAnExchangeWaitingForASilentLine) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::array<char, 128> name{};
    ASSERT_EQ(::ptsname_r(master, name.data(), name.size()), 0);
    PtyRun run(kTool,
               {"--trace", "--port", name.data(), "--response-timeout", "20000", "watch", "1",
                "--count", "3"},
               80);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForError("state request to dispenser 1", 10s)) << run.Error();
    std::this_thread::sleep_for(100ms);
    const auto typed = PtyRun::Clock::now();
    run.Type("\x03");
    ASSERT_TRUE(run.Wait(5s)) << "no end 5 s after Ctrl-C; stderr: " << run.Error();
    ::close(master);
    const auto took = run.EndedAt() - typed;
    EXPECT_LT(took, 300ms) << std::chrono::duration<double, std::milli>(took).count() << " ms";
    // Three polls were asked for and not made.
    EXPECT_EQ(run.Status(), 130) << run.Error();
    EXPECT_THAT(run.Error(), HasSubstr("vm30: interrupted by SIGINT"));
}

// Lost replies mid-delivery end the demo with a failure, and the dispenser
// it started is stopped all the same: one lost poll, or a lost poll and a
// lost first stop, which the second stop makes good.
struct LostReplies {
    const char* name;
    const char* fault;
    std::size_t stopsSent;
};

void PrintTo(const LostReplies& c, std::ostream* out) { *out << c.name; }

class DemoFailureTest : public ::testing::TestWithParam<LostReplies> {};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST_P(DemoFailureTest, LostRepliesStillStopTheDispenser) {
    const LostReplies& c = GetParam();
    const fs::path link = fs::temp_directory_path() /
                          ("vm30-safety-" + std::to_string(::getpid()) + "-" + c.name + "-link");
    vm30::test::SimulatorProcess sim(link);
    ASSERT_TRUE(sim.Serving());
    PtyRun run(kTool, {"--trace", "--port", link.string(), "demo", "--allow-port"}, 80);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitFor("(fuelling)", 10s)) << run.Output() << run.Error();
    sim.Console(c.fault);
    ASSERT_TRUE(run.Wait(10s));
    const std::string err = run.Error();
    EXPECT_EQ(run.Status(), 1) << err;
    EXPECT_THAT(err, HasSubstr("no reply within the response timeout"));
    EXPECT_EQ(Count(err, "   stop to dispenser 1\n"), c.stopsSent) << err;
    // Stopped is what the dispenser says: suspended, or finished when the
    // stop came as it ended; never still delivering.
    EXPECT_THAT(err, ::testing::ContainsRegex("; stop sent to dispenser 1; it reports "
                                              "(suspended|finished)\n$"));
    const auto after = vm30::test::RunProcess(kTool, {"--port", link.string(), "state", "1"});
    EXPECT_THAT(after.out, ::testing::ContainsRegex("\\((suspended|finished), by the station's"));
}

INSTANTIATE_TEST_SUITE_P(Faults, DemoFailureTest,
                         ::testing::Values(LostReplies{"LostPoll", "fault 1 silent 1\n", 1},
                                           LostReplies{"LostPollAndFirstStop", "fault 1 silent 2\n",
                                                       2}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
