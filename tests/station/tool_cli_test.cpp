// The vm30 tool run as a user runs it, as a separate process: the demo's
// delivery, frame decoding, tracing, help, and bad command lines that must
// end in one clear line and a non-zero exit status.
//
// CTest labels: threads
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/CaseName.h"
#include "support/ProcessRunner.h"

// Starts the built vm30 tool as a child process and checks its exit status, standard output and
// standard error. Tool passes the arguments through Run to RunProcess, and the tests read the
// Result that comes back; two tables feed the parameterized tests for frame decoding and for bad
// command lines. One test also spawns the simulator program directly, since it has to keep running
// while several tool runs talk to it, and hands it this environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using Result = vm30::test::ProcessResult;
using vm30::test::BuildPath;
using vm30::test::ReadWholeFile;

// Only builds the path; creating and removing the file is up to the caller. The process id keeps
// test processes that run at the same time from sharing a file.
fs::path TempFile(const std::string& name) {
    return fs::temp_directory_path() /
           ("vm30-tool-test-" + std::to_string(::getpid()) + "-" + name);
}

// The 0 asks for no change of user; a program still running after the limit is killed.
Result Run(const fs::path& program, const std::vector<std::string>& args,
           std::chrono::seconds limit = 30s) {
    return vm30::test::RunProcess(program, args, 0, limit);
}

Result Tool(const std::vector<std::string>& args) { return Run(BuildPath("tool/vm30"), args); }

// Counts newlines, so a last line without one is not counted.
int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// 500.01 for 9.436 l is about 52.99 a litre, so even 0.001 l is worth about 0.05. The metered
// money can therefore step over 500.00 without ever showing it, and the two figures checked below
// differ by 0.01.
TEST(ToolTest, DemoReadsTheMoneyAsExactlyThePreset) {
    const Result r = Tool({"demo"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("v2.0#Протокол колонки LORK"));
    EXPECT_THAT(r.out, HasSubstr("2. preset by money: 500.00"));
    // The dispenser itself stopped one metering step past the preset...
    EXPECT_THAT(r.out, HasSubstr("the dispenser's own money figure: 500.01"));
    // ...and the host is shown the amount it asked for.
    EXPECT_THAT(r.out, HasSubstr("delivery read: volume 9.436 l, money 500.00"));
    EXPECT_THAT(r.out, HasSubstr("money read 500.00 == preset 500.00"));
    EXPECT_THAT(r.out, HasSubstr("volume 0.0 -> 9.4, money 0.0 -> 500.0"));
    EXPECT_THAT(r.out, HasSubstr("100%"));
}

TEST(ToolTest, DemoWithAnotherPresetAndScale) {
    // Amount scale 1: the dispenser counts whole money units, so 249.5
    // worth of product already rounds to the preset of 250.
    const Result r = Tool({"--config", "0x40", "--sim-time-factor", "50", "demo", "--price", "10",
                           "--amount", "250"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // 24.950 l at a price of 10 is 249.5, shown as 250; at amount scale 1 the money carries no
    // decimals.
    EXPECT_THAT(r.out, HasSubstr("delivery read: volume 24.950 l, money 250"));
    EXPECT_THAT(r.out, HasSubstr("money read 250 == preset 250"));
}

struct DecodeCase {
    std::vector<std::string> args;
    std::vector<std::string> expected;
    int status = 0;  // 1: the bytes are no well-formed frame
};

// Quotes each argument, so an empty one or one with spaces stays visible in a failure message.
void PrintArgs(const std::vector<std::string>& args, std::ostream* out) {
    *out << "vm30";
    for (const auto& arg : args) {
        *out << " '" << arg << "'";
    }
}

// googletest finds this overload by argument type and uses it to print the parameter of a failed
// case.
void PrintTo(const DecodeCase& c, std::ostream* out) { PrintArgs(c.args, out); }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ExplainsTheFrame) {
    const Result r = Tool(GetParam().args);
    // Malformed bytes give status 1, yet the explanation is still expected on standard output.
    ASSERT_EQ(r.status, GetParam().status) << r.err;
    for (const auto& text : GetParam().expected) {
        EXPECT_THAT(r.out, HasSubstr(text));
    }
}

// The bytes after AA, checksum included, add up to 0 modulo 256: 07 + 0F + 00 + EA = 0x100. The
// fourth byte counts the data bytes, so a reply with 03 there needs 4 + 3 + 1 = 8 bytes, and six
// are reported as cut short. Numbers are decimal digits packed two to a byte, lowest byte first:
// 67 45 reads as 4567, and 00 00 05 as 050000, which is 500.00 at amount scale 100 and 50000 at
// scale 1.
INSTANTIATE_TEST_SUITE_P(
    Frames, DecodeTest,
    ::testing::Values(
        DecodeCase{{"decode", "AA 07 0F 00 EA"},
                   {"request to dispenser 7: state request (code 0x0F)", "checksum 0xEA: holds"}},
        DecodeCase{{"decode", "AA070F00EB"}, {"checksum 0xEB: wrong, should be 0xEA"}, 1},
        DecodeCase{{"decode", "aa", "12", "1c", "02", "67", "45", "24"},
                   {"dispenser 12: price (code 0x1C)", "nozzle 2, price level 0",
                    "price field 4567 = price 45.67 at price scale 10"}},
        DecodeCase{{"decode", "AA 07 05 03 00 00 05 EC"},
                   {"money preset", "field 50000 = amount 500.00 at amount scale 100"}},
        DecodeCase{{"--config", "0", "decode", "AA 07 05 03 00 00 05 EC"},
                   {"field 50000 = amount 50000 at amount scale 1"}},
        DecodeCase{{"decode", "AA 07 24 00 D5"},
                   {"price level (code 0x24)", "select price level 0"}},
        DecodeCase{{"decode", "AA 07 51 07 00 00 00 56 34 12 00 05"},
                   {"counter set", "nozzle 2", "= 12345.6"}},
        // A state reply as the simulator sends it: fuelling goes as wire code 4.
        DecodeCase{
            {"decode", "AA 07 8F 03 0C 01 00 5A"},
            {"reply from dispenser 7 to the state request", "checksum 0x5A: holds",
             "fuelling (wire code 4; the driver reports 0x0B, pump state 3)", "flags: nozzle-out"}},
        DecodeCase{{"decode", "00 FF AA 07 0F 00 EA"}, {"2 noise bytes before the start byte"}},
        DecodeCase{{"decode", "AA 07 0F"}, {"too short for a frame"}, 1},
        DecodeCase{{"decode", "AA 07 8F 03 0C 01"}, {"frame cut short: 6 of 8 bytes"}, 1},
        DecodeCase{{"decode", "07 0F 00 EA"}, {"no start byte 0xAA: not a frame"}, 1}),
    [](const ::testing::TestParamInfo<DecodeCase>& param) {
        // googletest requires unique names within a suite, and these carry no index, so two cases
        // whose arguments reduce to the same name cannot both stand here.
        return vm30::test::CaseName(param.param.args);
    });

// The trace goes to standard error: standard output carries only results.
TEST(ToolTest, TraceShowsEveryFrameSentAndReceived) {
    const Result r = Tool({"--trace", "read", "7"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("-> AA 07 01 00 F8   transaction data request to dispenser 7"));
    // Matches only the start of the reply: its code 0x81 is the request's 0x01 with the top bit
    // set. The data bytes are left open.
    EXPECT_THAT(r.err, HasSubstr("<- AA 07 81 0F"));
    EXPECT_THAT(r.err, HasSubstr("reply from dispenser 7 to transaction data request"));
    // Compares the whole output, so a single trace line on standard output would fail the test.
    EXPECT_EQ(r.out, "dispenser 7: volume 0.000 l, money 0.00\n");
}

TEST(ToolTest, InfoShowsTheDriversTextInTheTerminalsEncoding) {
    const Result r = Tool({"--config", "0xC6", "info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("identification: v2.0#Протокол колонки LORK"));
    EXPECT_THAT(r.out, HasSubstr("price scale 100, amount scale 10, price-mode command on"));
    EXPECT_THAT(r.out, HasSubstr("7=200"));
}

// Lines of the text wider than `columns` (all help text is ASCII).
std::vector<std::string> WiderThan(const std::string& text, std::size_t columns) {
    std::vector<std::string> wide;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > columns) {
            wide.push_back(line);
        }
    }
    return wide;
}

// The top level fits 80 columns and points to the commands' own help;
// each command's help fits a terminal of 80 x 24, however it is asked for.
TEST(ToolTest, HelpForTheToolAndForEachCommand) {
    const Result top = Tool({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_THAT(WiderThan(top.out, 80), ::testing::IsEmpty());
    EXPECT_THAT(top.out, HasSubstr("vm30 help COMMAND"));
    EXPECT_EQ(Tool({"help"}).out, top.out);
    for (const char* command :
         {"info", "open", "state", "start", "stop", "preset-volume", "preset-amount", "read",
          "totals", "set-total", "price", "price-level", "watch", "decode", "ports", "demo"}) {
        EXPECT_THAT(top.out, HasSubstr(command));
        const Result sub = Tool({command, "--help"});
        EXPECT_EQ(sub.status, 0) << command;
        EXPECT_THAT(sub.out, HasSubstr(std::string("Usage:"))) << command;
        EXPECT_THAT(WiderThan(sub.out, 80), ::testing::IsEmpty()) << command;
        EXPECT_LE(Lines(sub.out), 24) << command;
        const Result asked = Tool({"help", command});
        EXPECT_EQ(asked.status, 0) << command;
        EXPECT_THAT(asked.out, HasSubstr("Usage: vm30 " + std::string(command))) << command;
        EXPECT_EQ(Lines(asked.out), Lines(sub.out)) << command;
    }
}

TEST(ToolTest, WatchTakesRangesAsTheSimulatorDoes) {
    const Result r = Tool({"watch", "2-3,5", "3", "7", "--count", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string order;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("dispenser ")) {
            order += line.substr(10, line.find(':') - 10) + " ";
        }
    }
    EXPECT_EQ(order, "2 3 5 7 ") << "each dispenser once, in order";
}

// Not on a terminal: one block a poll, no escape sequences; what the
// watch started it stops at its end.
TEST(ToolTest, WatchShowsStateDeliveryAndLineStatistics) {
    const Result r = Tool({"watch", "3", "5", "--start", "--count", "2", "--interval", "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("dispenser 3: fuelling"));
    EXPECT_THAT(r.out, HasSubstr("dispenser 5: fuelling"));
    // The figure fits two starts plus a state and a delivery request for each of two dispensers in
    // each of two polls: 2 + 2 * 2 * 2 = 10. The stops sent at the end are not in it.
    EXPECT_THAT(r.out, HasSubstr("line: 10 exchanges, 10 accepted, 0 timeouts"));
    EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
    // The first digit must not be 0, so at least 1.00 must have been delivered by one of the
    // polls; without a price the money would stay at 0.00.
    EXPECT_THAT(r.out, ::testing::ContainsRegex("money [1-9][0-9]*\\.[0-9][0-9]\n"))
        << "the nozzles have no price";
    // An exact match: both stops share one line, in the order the dispensers were given, and
    // nothing else may reach standard error.
    EXPECT_EQ(r.err,
              "vm30: stop sent to dispenser 3; it reports suspended; stop sent to dispenser 5; "
              "it reports suspended\n");
}

TEST(ToolTest, WorksAgainstTheSimulatorProgramOnItsDevice) {
    const fs::path link = TempFile("sim-link");
    const fs::path out = TempFile("sim-out");
    pid_t pid = 0;
    // argv holds raw pointers, so the strings live in a named variable that outlasts the spawn.
    std::vector<std::string> storage = {BuildPath("simulator/vm30-sim").string(),
                                        "--no-console",
                                        "--dispensers",
                                        "4",
                                        "--link",
                                        link.string()};
    std::vector<char*> argv = vm30::test::ArgvOf(storage);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the simulator's standard output, descriptor 1, to a file that can be read once it has
    // ended.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The link is the sign that the device is ready. Waits at most 200 * 10 ms = 2 s; if it never
    // appears, the tool runs below fail instead of the test hanging.
    for (int i = 0; i < 200 && !fs::is_symlink(link); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // The three results are only collected here and checked after the simulator has been stopped
    // and reaped, so no failed check can return early and leave it running.
    const Result started = Tool({"--port", link.string(), "start", "4"});
    const Result state = Tool({"--port", link.string(), "state", "4"});
    // Dispenser 5 is within the tool's 1..32 but beyond the four simulated ones, so the request
    // goes out and gets no answer: status 1, not the usage error 2. The short timeout keeps the
    // wait brief.
    const Result absent = Tool({"--port", link.string(), "--response-timeout", "50", "state", "5"});
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(started.status, 0) << started.err;
    // The far side keeps its state between runs of the tool.
    EXPECT_THAT(state.out,
                HasSubstr("dispenser 4: pump state 3 (fuelling, by the station's table"));
    EXPECT_EQ(absent.status, 1);
    EXPECT_THAT(absent.err, HasSubstr("Can't GetSost"));
    EXPECT_THAT(absent.err, HasSubstr("no reply within the response timeout"));
    EXPECT_THAT(ReadWholeFile(out), HasSubstr("vm30-sim: serving on " + link.string()));
    // SIGTERM must lead to an orderly exit with code 0; a process ended by the signal itself would
    // fail WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // symlink_status looks at the link itself. Following it would report a dangling link as absent
    // too and hide that the simulator had left it behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    fs::remove(out);
}

// In the table, status 2 goes with command lines the tool itself turns down, and status 1 with
// failures met later: a refusal by the driver, a line that does not open, a module that does not
// load.
struct BadCase {
    std::vector<std::string> args;
    std::string message;
    int status;
};

void PrintTo(const BadCase& c, std::ostream* out) { PrintArgs(c.args, out); }

class BadCommandLineTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadCommandLineTest, OneClearLineAndNonZeroExit) {
    const auto& c = GetParam();
    const Result r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("vm30: "));
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // The C++ runtime prints this word when an exception goes uncaught.
    EXPECT_THAT(r.err, Not(HasSubstr("terminate")));
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadCommandLineTest,
    ::testing::Values(
        BadCase{{"state", "abc"}, "dispenser: 'abc' is not a whole number", 2},
        BadCase{{"state", "33"}, "dispenser: 33 is outside 1..32", 2},
        BadCase{{"state", "0"}, "outside 1..32", 2},
        BadCase{{"state", "99999999999999999999"}, "outside 1..32", 2},
        BadCase{{"state"}, "dispenser is required", 2},
        BadCase{{"state", "1", "2"}, "not expected", 2},
        BadCase{{"totals", "1", "7"}, "nozzle: 7 is outside 1..6", 2},
        BadCase{{"price", "1", "1", "2", "10"}, "price level: 2 is outside 0..1", 2},
        BadCase{{"preset-amount", "1", "12x"}, "amount: '12x' is not a number", 2},
        BadCase{{"preset-amount", "1", "nan"}, "not a number", 2},
        BadCase{{"preset-volume", "1", "inf"}, "not a number", 2},
        BadCase{{"bogus"}, "unknown command 'bogus'", 2},
        BadCase{{"--bogus", "state", "1"}, "--bogus", 2}, BadCase{{}, "subcommand is required", 2},
        BadCase{{"--config", "300", "info"}, "--config: 300 is outside 0..255", 2},
        BadCase{{"--channel", "21", "state", "1"}, "--channel: 21 is outside 1..20", 2},
        BadCase{{"decode", "AA", "0Z"}, "decode: 'Z' is not a hex digit", 2},
        BadCase{{"decode", "AA0"}, "odd number of hex digits", 2},
        BadCase{{"watch", "0-3"}, "'0-3' is not a dispenser 1..32 or a list", 2},
        BadCase{{"watch", "4-2"}, "'4-2' is not a dispenser", 2},
        BadCase{{"help", "bogus"}, "help: unknown command 'bogus'", 2},
        BadCase{{"demo", "--amount", "lots"}, "--amount: 'lots' is not a number", 2},
        BadCase{{"--port", "/dev/ttyS99", "demo"}, "add --allow-port", 2},
        // The driver's own checks speak in its words, shown in the terminal's encoding.
        BadCase{{"preset-amount", "7", "9000"}, "Отпуск задан на слишком большую сумму", 1},
        BadCase{{"price", "7", "1", "0", "100"}, "Слишком большая цена", 1},
        BadCase{{"--port", "/nonexistent/tty", "state", "1"},
                "channel 1 (/nonexistent/tty): line not open: No such file or directory",
                1},
        BadCase{{"--port", "/dev/null", "state", "1"}, "line not open", 1},
        BadCase{{"--module", "/nonexistent/libVM30.so", "info"}, "does not exist", 1},
        BadCase{{"--module", "/etc/hostname", "info"}, "cannot load the module", 1}),
    [](const ::testing::TestParamInfo<BadCase>& param) {
        return vm30::test::CaseName(param.param.args);
    });

}  // namespace
