// The vm30 tool against bad command lines, generated over every command
// and every argument it takes: non-numbers, out-of-range and non-finite
// values, missing and surplus arguments, unknown commands and options, and
// devices that are missing, not terminals or unreadable. Each must end in
// exactly one line on stderr that says what is wrong, nothing on stdout,
// and a non-zero exit status: no crash, no "terminate called", no stack
// dump, no sanitizer report.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/CaseName.h"
#include "support/ProcessRunner.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using Result = vm30::test::ProcessResult;

// Runs the tool with no input, optionally as another user; kills it if it
// has not ended after `limit`.
Result RunTool(const std::vector<std::string>& args, uid_t asUser = 0,
               std::chrono::seconds limit = 20s) {
    return vm30::test::RunProcess(vm30::test::BuildPath("tool/vm30"), args, asUser, limit);
}

struct BadLine {
    std::vector<std::string> args;
    std::string mentions;  // text the one line must contain (the bad value, say)
};

void PrintTo(const BadLine& line, std::ostream* out) {
    *out << "vm30";
    for (const auto& arg : line.args) {
        *out << " '" << arg << "'";
    }
}

void ExpectOneClearLine(const Result& r, const std::string& mentions) {
    EXPECT_TRUE(r.exited) << "killed or hung; stderr: " << r.err;
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 126) << "could not start the tool";
    EXPECT_NE(r.status, 127) << "could not start the tool";
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_THAT(r.err, StartsWith("vm30: "));
    for (const char* sign : {"terminate called", "Aborted", "Sanitizer", "runtime error",
                             "Segmentation", "what():", "#0 ", "core dumped"}) {
        EXPECT_THAT(r.err, Not(HasSubstr(sign)));
    }
    EXPECT_THAT(r.err, HasSubstr(mentions));
}

// Every command with its arguments, each given a good value; each bad
// value below is put in each place in turn.
enum class Kind { Dispenser, Nozzle, Level, Real };

struct Command {
    std::string name;
    std::vector<Kind> args;
};

const std::vector<Command> kCommands = {
    {"state", {Kind::Dispenser}},
    {"start", {Kind::Dispenser}},
    {"stop", {Kind::Dispenser}},
    {"read", {Kind::Dispenser}},
    {"preset-volume", {Kind::Dispenser, Kind::Real}},
    {"preset-amount", {Kind::Dispenser, Kind::Real}},
    {"totals", {Kind::Dispenser, Kind::Nozzle}},
    {"set-total", {Kind::Dispenser, Kind::Nozzle, Kind::Real}},
    {"price", {Kind::Dispenser, Kind::Nozzle, Kind::Level, Kind::Real}},
    {"price-level", {Kind::Dispenser, Kind::Level}},
};

std::string Good(Kind kind) {
    switch (kind) {
        case Kind::Dispenser:
            return "7";
        case Kind::Nozzle:
            return "1";
        case Kind::Level:
            return "0";
        case Kind::Real:
            return "1.5";
    }
    return "";
}

std::vector<std::string> Bad(Kind kind) {
    std::vector<std::string> values = {"abc", "12x", "", "0x", "--"};
    if (kind == Kind::Real) {
        values.insert(values.end(), {"nan", "-nan", "inf", "-inf", "1e400", "1,5"});
    } else {
        values.insert(values.end(), {"1.5", "-1", "99999999999999999999", "-99999999999999999999"});
    }
    switch (kind) {
        case Kind::Dispenser:
            values.insert(values.end(), {"0", "33", "255", "256"});
            break;
        case Kind::Nozzle:
            values.insert(values.end(), {"0", "7"});
            break;
        case Kind::Level:
            values.insert(values.end(), {"2", "-2147483648"});
            break;
        case Kind::Real:
            break;
    }
    return values;
}

std::vector<BadLine> BadArguments() {
    std::vector<BadLine> lines;
    for (const Command& command : kCommands) {
        for (std::size_t slot = 0; slot < command.args.size(); ++slot) {
            for (const std::string& value : Bad(command.args[slot])) {
                BadLine line{{command.name}, value};
                for (std::size_t i = 0; i < command.args.size(); ++i) {
                    line.args.push_back(i == slot ? value : Good(command.args[i]));
                }
                // "--" ends the options, and "-nan" or "-inf" read as an
                // option: either way the argument is missing. An empty
                // value is quoted as ''.
                if (value == "--" || value == "-nan" || value == "-inf") {
                    line.mentions = "required";
                } else if (value.empty()) {
                    line.mentions = "''";
                }
                lines.push_back(line);
            }
        }
        // One argument short, one too many.
        BadLine shorter{{command.name}, "required"};
        for (std::size_t i = 0; i + 1 < command.args.size(); ++i) {
            shorter.args.push_back(Good(command.args[i]));
        }
        lines.push_back(shorter);
        BadLine longer{{command.name}, "not expected"};
        for (const Kind kind : command.args) {
            longer.args.push_back(Good(kind));
        }
        longer.args.push_back("1");
        lines.push_back(longer);
    }
    return lines;
}

// Values a driver check refuses once the tool has passed them on: the
// driver's own message is the one line.
const BadLine kRefusedByTheDriver[] = {
    {{"preset-volume", "7", "950.5"}, "Слишком большое количество литров задано на отпуск"},

    {{"preset-amount", "7", "8800.01"}, "Отпуск задан на слишком большую сумму"},

    {{"price", "7", "1", "0", "1000"}, "Слишком большая цена"},

    {{"set-total", "7", "1", "1e12"}, "set total"},
};

// Quantities the tool judges itself, before anything is sent: usage
// errors (exit status 2).
const BadLine kJudgedByTheTool[] = {
    {{"preset-volume", "7", "-3"}, "litres: -3 is negative"},
    {{"preset-volume", "7", "0.4"}, "rounds to 0"},
    {{"preset-volume", "7", "0"}, "a preset of 0 means no limit"},
    {{"preset-amount", "7", "-1"}, "amount: -1 is negative"},
    {{"preset-amount", "7", "0.004"}, "rounds to 0"},
    {{"price", "7", "1", "0", "-5"}, "price: -5 is negative"},
    {{"set-total", "7", "1", "-1"}, "value: -1 is negative"},
    {{"demo", "--amount", "0"}, "above 0"},
    {{"demo", "--price", "0"}, "above 0"},
};

const BadLine kCommandsAndOptions[] = {
    {{"bogus"}, "bogus"},
    {{"State", "7"}, "State"},
    {{}, "required"},
    {{"--bogus", "info"}, "--bogus"},
    {{"-x", "info"}, "-x"},
    {{"state", "7", "--bogus"}, "--bogus"},
    {{"--channel"}, "--channel"},
    {{"--channel", "abc", "info"}, "abc"},
    {{"--channel", "0", "info"}, "--channel"},
    {{"--channel", "21", "info"}, "21"},
    {{"--config", "256", "info"}, "256"},
    {{"--config", "-1", "info"}, "-1"},
    {{"--config", "0x1G", "info"}, "--config"},
    {{"--retries", "-1", "info"}, "--retries"},
    {{"--retries", "many", "info"}, "--retries"},
    {{"--response-timeout", "0", "info"}, "--response-timeout"},
    {{"--byte-timeout", "-5", "info"}, "--byte-timeout"},
    {{"--sim-time-factor", "0", "info"}, "--sim-time-factor"},
    {{"--sim-flow", "abc", "info"}, "--sim-flow"},
    {{"watch"}, "required"},
    {{"watch", "33"}, "33"},
    {{"watch", "7", "--interval", "abc"}, "--interval"},
    {{"watch", "7", "--count", "-1"}, "--count"},
    {{"decode"}, "required"},
    {{"decode", "AA", "0Z"}, "Z"},
    {{"decode", "AAA"}, "hex"},
    {{"demo", "--dispenser", "40"}, "40"},
    {{"demo", "--nozzle", "0"}, "0"},
    {{"demo", "--price", "nan"}, "nan"},
    {{"demo", "--amount", "lots"}, "lots"},
    {{"--module", "/nonexistent/libVM30.so", "info"}, "/nonexistent/libVM30.so"},
    {{"--module", "/etc/hostname", "info"}, "/etc/hostname"},
};

// Devices: missing, a directory, a path through a file, a file that is no
// terminal.
const BadLine kDevices[] = {
    {{"--port", "", "state", "7"}, "empty device path"},
    {{"--port", "/nonexistent/ttyUSB9", "state", "7"}, "/nonexistent/ttyUSB9"},
    {{"--port", "/", "state", "7"}, "Is a directory"},
    {{"--port", "/etc/hostname/tty", "state", "7"}, "Not a directory"},
    {{"--port", "/etc/hostname", "state", "7"}, "/etc/hostname"},
};

class BadArgumentTest : public ::testing::TestWithParam<BadLine> {};

// Numbered as well: "" and "--" read alike once made a name.
std::string NameOf(const ::testing::TestParamInfo<BadLine>& param) {
    return std::to_string(param.index) + "_" + vm30::test::CaseName(param.param.args);
}

TEST_P(BadArgumentTest, OneClearLineAndNonZeroExit) {
    ExpectOneClearLine(RunTool(GetParam().args), GetParam().mentions);
}

INSTANTIATE_TEST_SUITE_P(EveryArgumentOfEveryCommand, BadArgumentTest,
                         ::testing::ValuesIn(BadArguments()), NameOf);
INSTANTIATE_TEST_SUITE_P(RefusedByTheDriver, BadArgumentTest,
                         ::testing::ValuesIn(kRefusedByTheDriver), NameOf);
INSTANTIATE_TEST_SUITE_P(JudgedByTheTool, BadArgumentTest, ::testing::ValuesIn(kJudgedByTheTool),
                         NameOf);

TEST(UsageErrorTest, QuantitiesTheToolJudgesExitWithStatus2) {
    for (const BadLine& line : kJudgedByTheTool) {
        EXPECT_EQ(RunTool(line.args).status, 2) << line.args.front();
    }
}

INSTANTIATE_TEST_SUITE_P(CommandsAndOptions, BadArgumentTest,
                         ::testing::ValuesIn(kCommandsAndOptions), NameOf);
INSTANTIATE_TEST_SUITE_P(Devices, BadArgumentTest, ::testing::ValuesIn(kDevices), NameOf);

// The tool and the module copied to a fresh folder that user `asUser` can
// enter, so that a run as that user does not depend on where the checkout
// lies (a checkout under a 0700 folder cannot be reached). Empty, with
// `why` said, when the copy cannot be run as that user.
struct ToolCopy {
    fs::path folder;
    std::string why;
    ~ToolCopy() {
        if (!folder.empty()) {
            fs::remove_all(folder);
        }
    }
    ToolCopy() = default;
    ToolCopy(const ToolCopy&) = delete;
    ToolCopy& operator=(const ToolCopy&) = delete;
    ToolCopy(ToolCopy&&) = delete;
    ToolCopy& operator=(ToolCopy&&) = delete;

    [[nodiscard]] fs::path Tool() const { return folder / "vm30"; }
    [[nodiscard]] fs::path Module() const { return folder / fs::path(VM30_MODULE_PATH).filename(); }
};

void CopyToolFor(uid_t asUser, ToolCopy& copy) {
    std::string pattern = (fs::temp_directory_path() / "vm30-tool-copy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        copy.why = "cannot make a folder under " + fs::temp_directory_path().string();
        return;
    }
    copy.folder = pattern;
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    std::error_code error;
    fs::permissions(copy.folder, open, error);
    fs::copy_file(vm30::test::BuildPath("tool/vm30"), copy.Tool(), error);
    fs::copy_file(VM30_MODULE_PATH, copy.Module(), error);
    fs::permissions(copy.Tool(), open, error);
    fs::permissions(copy.Module(), open, error);
    // The folders above it must let that user through too.
    const Result probe = vm30::test::RunProcess(copy.Tool(), {"--help"}, asUser);
    if (error || probe.status != 0) {
        copy.why = "user " + std::to_string(asUser) + " cannot run the tool copied to " +
                   copy.folder.string() + " (exit " + std::to_string(probe.status) + ")";
    }
}

// A terminal the user may not open: run the tool as a user without access
// to it (as root, root's own device kept at 0600, and a copy of the tool
// that user can reach; otherwise one's own device at 0000).
TEST(BadDeviceTest, UnreadableDeviceIsOneClearLine) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::array<char, 128> name{};
    ASSERT_EQ(::ptsname_r(master, name.data(), name.size()), 0);
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::chmod(name.data(), root ? 0600 : 0000), 0);
    Result r;
    if (root) {
        const uid_t nobody = 65534;
        ToolCopy copy;
        CopyToolFor(nobody, copy);
        if (!copy.why.empty()) {
            ::close(master);
            GTEST_SKIP() << copy.why;
        }
        r = vm30::test::RunProcess(
            copy.Tool(), {"--module", copy.Module().string(), "--port", name.data(), "state", "7"},
            nobody, 20s);
    } else {
        r = RunTool({"--port", name.data(), "state", "7"});
    }
    ::close(master);
    ExpectOneClearLine(r, "Permission denied");
}

}  // namespace
