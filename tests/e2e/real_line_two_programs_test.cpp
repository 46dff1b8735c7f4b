// The faults of a real dispenser line across programs: the vm30 tool run as
// separate processes, one after the other or side by side, on one
// pseudo-terminal that this test serves with simulated dispensers at line
// speed. A late reply outlives the program that asked; a second program
// opens the port a first one is using; an interrupt arrives in the middle
// of a long exchange.
//
// CTest labels: threads
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/SerialDispatcher.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/StationRig.h"

extern char** environ;

namespace vm30::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint8_t kConfig = 0x49;
constexpr int kMute = 12;

// The tool started in the background; its output goes to files.
class Background {
public:
    explicit Background(const std::vector<std::string>& args)
        : out_(Temp("out")), err_(Temp("err")) {
        std::vector<std::string> storage = {BuildPath("tool/vm30").string()};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv = vm30::test::ArgvOf(storage);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove(out_);
        fs::remove(err_);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    Background(Background&&) = delete;
    Background& operator=(Background&&) = delete;

    void Signal(int signal) const { ::kill(pid_, signal); }

    // What it has printed so far.
    [[nodiscard]] std::string Output() const { return ReadWholeFile(out_); }

    // Waits up to `limit`; the result has exited false when it did not end.
    ProcessResult Wait(std::chrono::milliseconds limit) {
        ProcessResult result;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                result.out = ReadWholeFile(out_);
                return result;
            }
            std::this_thread::sleep_for(2ms);
        }
        pid_ = -1;
        result.exited = WIFEXITED(status);
        result.status = result.exited ? WEXITSTATUS(status) : -1;
        result.out = ReadWholeFile(out_);
        result.err = ReadWholeFile(err_);
        return result;
    }

private:
    static fs::path Temp(const char* what) {
        static int counter = 0;
        return fs::temp_directory_path() / ("vm30-two-programs-" + std::to_string(::getpid()) +
                                            "-" + std::to_string(counter++) + "." + what);
    }

    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
};

class TwoProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::LineConfig config = sim::LineConfig::FromDriverConfig(kConfig);
        config.dispensers = {7, 8, kMute};
        sim::PtyOptions pty;
        pty.pace = true;
        line_ = std::make_unique<SimulatedLine>(config, clock_, pty);
        // Two finished deliveries with figures of their own, set up by a
        // program that has gone before the test's programs start.
        station::LineOptions patient;  // a busy machine must not fail the set-up
        patient.responseTimeout = 1000ms;
        patient.retries = 3;
        station::SerialDispatcher port(patient);
        port.AssignLine(1, Device());
        const auto driver = module_.Create(kConfig, port);
        ASSERT_EQ(driver->OpenChannel(1), 0);
        driver->SetPrice(1, 7, 1, 0, 0, 1.50);
        driver->PresetVolume(1, 7, 0, 0, 2.0);
        driver->StartDispenser(1, 7, 0);
        driver->SetPrice(1, 8, 1, 0, 0, 2.00);
        driver->PresetVolume(1, 8, 0, 0, 5.0);
        driver->StartDispenser(1, 8, 0);
        clock_.Advance(60s);
        line_->line.SetFault(kMute, {sim::FaultKind::Silent, -1, 0, {}, 0});
    }

    [[nodiscard]] std::string Device() const { return line_->server.DevicePath(); }

    // The tool on this line, to its end.
    [[nodiscard]] ProcessResult Tool(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--port", Device()});
        return RunProcess(BuildPath("tool/vm30"), args);
    }
    [[nodiscard]] std::unique_ptr<Background> Start(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--port", Device()});
        return std::make_unique<Background>(args);
    }

    sim::ManualClock clock_;
    LoadedModule module_;
    std::unique_ptr<SimulatedLine> line_;
};

constexpr const char* kSeven = "dispenser 7: volume 2.000 l, money 3.00";
constexpr const char* kEight = "dispenser 8: volume 5.000 l, money 10.00";

// Dispenser 7 answers 600 ms late, after the program that asked has given
// up and gone; the next program, with a longer response timeout, asks
// dispenser 8 meanwhile.
TEST_F(TwoProgramsTest, LateReplyOfAProgramThatHasGoneIsNotTheNextOnesAnswer) {
    line_->line.SetFault(7, {sim::FaultKind::SlowReply, 1, 0, 600ms, 0});
    const auto first = Tool({"--response-timeout", "150", "read", "7"});
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    EXPECT_THAT(first.err, HasSubstr("no reply"));
    const auto second = Tool({"--response-timeout", "1500", "read", "8"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr(kEight));
    // And the line is in step again for everyone after.
    const auto third = Tool({"read", "7"});
    EXPECT_THAT(third.out, HasSubstr(kSeven)) << third.err;
}

TEST_F(TwoProgramsTest, BehindAnEchoingAdapterAMuteDispenserFails) {
    line_->server.SetAdapter({true, 0ms});
    for (const char* command : {"start", "stop"}) {
        const auto r = Tool({command, std::to_string(kMute)});
        EXPECT_EQ(r.status, 1) << command << ": " << r.out;
        EXPECT_THAT(r.err, HasSubstr("no reply")) << command;
    }
    const auto read = Tool({"read", "7"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_THAT(read.out, HasSubstr(kSeven));
}

TEST_F(TwoProgramsTest, NoiseWithAStartByteBeforeTheReply) {
    line_->line.SetFault(8, {sim::FaultKind::NoiseWithStartBytes, -1, 4, {}, 0});
    const auto r = Tool({"read", "8"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(kEight));
}

// A watch polls; a state request of another program meanwhile is refused
// with one line, and the watch loses no reply to it.
TEST_F(TwoProgramsTest, SecondProgramOnThePortIsRefusedAndTheFirstUndisturbed) {
    auto watch = Start({"watch", "--count", "40", "--interval", "10", "7"});
    std::this_thread::sleep_for(500ms);  // the watch has the port
    const auto second = Tool({"state", "7"});
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_THAT(second.err, HasSubstr(Device() + " is in use by another program"));
    EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
    const auto watched = watch->Wait(30s);
    ASSERT_TRUE(watched.exited) << watched.out;
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_THAT(watched.out, Not(HasSubstr("Input/output error")));
    EXPECT_THAT(watched.out, HasSubstr("dispenser 7: finished, volume 2.000 l, money 3.00"));
    EXPECT_THAT(watched.out, HasSubstr("line: 80 exchanges, 80 accepted, 0 timeouts"));
}

TEST_F(TwoProgramsTest, TraceSaysWhetherTheLineTookLowLatency) {
    line_->server.SetAdapter({false, 16ms});
    const auto r = Tool({"--trace", "state", "7"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A pseudo-terminal has no serial driver to ask. The trace is on
    // standard error.
    EXPECT_THAT(r.err, HasSubstr("line set up: low latency not supported by the device"));
}

// The watch's statistics line gives the wake-ups per exchange; at line speed
// a reply's bytes come 2 ms apart, and the count must not follow them.
TEST_F(TwoProgramsTest, WatchShowsAFewWakeUpsPerExchange) {
    const auto r = Tool({"watch", "--count", "10", "--interval", "10", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(r.out, match, std::regex(R"(([0-9.]+) wake-ups per exchange)")))
        << r.out;
    EXPECT_LE(std::stod(match[1].str()), 5.0) << r.out;
}

// An interrupt during a 5 s response timeout with two retries ends the
// exchange at once, not 15 s later.
TEST_F(TwoProgramsTest, InterruptEndsAWaitingExchangeAtOnce) {
    auto watch =
        Start({"--response-timeout", "5000", "--retries", "2", "watch", std::to_string(kMute)});
    std::this_thread::sleep_for(700ms);  // well inside the first attempt
    const auto signalled = std::chrono::steady_clock::now();
    watch->Signal(SIGINT);
    const auto r = watch->Wait(20s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(r.exited) << r.out;
    // 100 ms for the exchange, and what a busy machine adds to a process's end.
    EXPECT_LT(took, 600ms);
    // Until interrupted, an interrupt is how a watch ends; the poll it cut
    // short is not drawn, and a mute dispenser that never answered fails it.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("watch: dispenser 12 did not answer once"));
}

}  // namespace
}  // namespace vm30::test
