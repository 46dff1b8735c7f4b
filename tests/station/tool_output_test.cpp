// What the tool prints is what went over the line: presets, prices and
// totals as their fields carried them (rounding said), the state a stop
// left, exit statuses where the thing asked for failed, --version, and
// every --json shape parsed.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/CaseName.h"
#include "support/ProcessRunner.h"
#include "support/SimulatorProcess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using Result = vm30::test::ProcessResult;

// Runs the built vm30 tool as a child process and holds its standard output, standard error and
// exit status against fixed text or parsed JSON. Tool launches a fresh process per call, so
// whatever must last from one call to the next lives in a SimulatorProcess whose link is passed as
// the port. SilentLine gives the tests a terminal without replies, or one that no process has
// open. The JSON tests parse what was printed, and ExpectFigure and ExpectState check the objects
// that several commands have in common.
Result Tool(const std::vector<std::string>& args) {
    return vm30::test::RunProcess(vm30::test::BuildPath("tool/vm30"), args);
}

struct SentCase {
    std::vector<std::string> args;
    std::string printed;  // the whole of standard output
    std::string traced;   // the request as the trace explains it
};

void PrintTo(const SentCase& c, std::ostream* out) { *out << vm30::test::CaseName(c.args); }

class SentTest : public ::testing::TestWithParam<SentCase> {};

TEST_P(SentTest, PrintsWhatTheFrameCarried) {
    // The trace goes to standard error, so standard output can still be compared whole.
    std::vector<std::string> args = {"--trace"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const Result r = Tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, GetParam().printed);
    EXPECT_THAT(r.err, HasSubstr(GetParam().traced));
}

// Cases come in two kinds: a value the field cannot hold, where the text must name both the figure
// sent and the one typed (10.7 goes out as 11), and one that fits (10, 52.99), where no rounding
// may be mentioned. With --config 0x40 the amount has no decimals and 12.5 goes out as 12, not 13.
INSTANTIATE_TEST_SUITE_P(
    Fields, SentTest,
    ::testing::Values(
        SentCase{{"preset-volume", "1", "10.7"},
                 "dispenser 1: preset 11 l sent (10.7 rounded to whole litres, as the field "
                 "holds)\n",
                 "volume preset to dispenser 1: 11 l"},
        SentCase{{"preset-volume", "1", "10"},
                 "dispenser 1: preset 10 l sent\n",
                 "volume preset to dispenser 1: 10 l"},
        SentCase{{"preset-amount", "1", "12.344"},
                 "dispenser 1: preset 12.34 sent (12.344 rounded to the amount scale)\n",
                 "money preset to dispenser 1: amount 12.34"},
        SentCase{{"--config", "0x40", "preset-amount", "1", "12.5"},
                 "dispenser 1: preset 12 sent (12.5 rounded to the amount scale)\n",
                 "amount 12"},
        SentCase{{"price", "1", "1", "0", "52.999"},
                 "dispenser 1, nozzle 1, level 0: price 53.00 sent (52.999 rounded to the price "
                 "scale)\n",
                 "price 53.00"},
        SentCase{{"price", "1", "1", "0", "52.99"},
                 "dispenser 1, nozzle 1, level 0: price 52.99 sent\n",
                 "price 52.99"},
        SentCase{{"set-total", "1", "1", "12.34"},
                 "dispenser 1, nozzle 1: volume total 12.3 sent (12.34 rounded to one decimal, "
                 "as the field holds)\n",
                 "first counter 12.3"}),
    [](const auto& param) { return vm30::test::CaseName(param.param.args); });

TEST(VersionTest, ProjectVersionAndTheModulesIdentification) {
    const Result r = Tool({"--version"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the major number is pinned, so a new minor version does not break the test.
    EXPECT_THAT(r.out, ::testing::StartsWith("vm30 2."));
    EXPECT_THAT(r.out, HasSubstr("libVM30.so: v2.0#Протокол колонки LORK\n"));
    const Result missing = Tool({"--module", "/nonexistent/libVM30.so", "--version"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("--version: module /nonexistent/libVM30.so does not exist"));
}

TEST(StateTest, NamesTheTableTheNameComesFrom) {
    const Result r = Tool({"state", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "dispenser 1: pump state 0 (idle, by the station's table: nozzle on its hook, "
              "nothing authorised), status byte 0x00\n");
}

// The state after a stop is what the dispenser reports, on a line that
// keeps its state between runs: a delivery suspended, then stopped again.
TEST(StopTest, ShowsTheDispensersOwnAnswer) {
    // The process id keeps test runs going on at the same time from sharing a link.
    const fs::path link =
        fs::temp_directory_path() / ("vm30-output-" + std::to_string(::getpid()) + "-link");
    vm30::test::SimulatorProcess sim(link);
    ASSERT_TRUE(sim.Serving());
    const std::string port = link.string();
    ASSERT_EQ(Tool({"--port", port, "start", "1"}).status, 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Result stop = Tool({"--port", port, "stop", "1"});
        // A second process asks for the state, so the name expected in the stop's text comes from
        // the dispenser and is not written into the test.
        const Result state = Tool({"--port", port, "state", "1", "--json"});
        ASSERT_EQ(state.status, 0) << state.err;
        const std::string name = Json::parse(state.out)["state"]["name"];
        EXPECT_THAT(stop.out, HasSubstr("dispenser 1: stop acknowledged; it reports " + name))
            << stop.err;
        EXPECT_EQ(stop.status, 0) << stop.err;
    }
}

// A pseudo-terminal nobody answers on.
class SilentLine {
public:
    SilentLine() {
        // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        std::array<char, 128> name{};
        // The steps must run in this order, as the terminal side cannot be opened before grantpt
        // and unlockpt. If one of them fails, path_ stays empty, which callers can check for.
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 &&
            ::ptsname_r(master_, name.data(), name.size()) == 0) {
            path_ = name.data();
        }
    }
    // The object owns the descriptor; a copy would close it a second time.
    SilentLine(const SilentLine&) = delete;
    SilentLine& operator=(const SilentLine&) = delete;
    SilentLine(SilentLine&&) = delete;
    SilentLine& operator=(SilentLine&&) = delete;
    ~SilentLine() { ::close(master_); }
    [[nodiscard]] const std::string& Path() const { return path_; }

private:
    // Held open for the object's lifetime, since the path stops working once the master side is
    // closed.
    int master_ = -1;
    std::string path_;
};

TEST(WatchStatusTest, FailsWhenADispenserNeverAnswered) {
    SilentLine line;
    ASSERT_FALSE(line.Path().empty());
    // Two polls of 20 ms with 10 ms between them keep the test short while still showing that the
    // failure is judged over the whole watch, not on the first lost reply.
    const Result r = Tool({"--port", line.Path(), "--response-timeout", "20", "watch", "1",
                           "--count", "2", "--interval", "10"});
    EXPECT_EQ(r.status, 1);
    // The polls report on standard output; the verdict that makes the exit status 1 is alone on
    // standard error.
    EXPECT_THAT(r.out, HasSubstr("dispenser 1: state: "));
    EXPECT_EQ(r.err, "vm30: watch: dispenser 1 did not answer once\n");
}

// --json: one object per line of standard output, each parsed.
std::vector<Json> JsonLines(const Result& r) {
    std::vector<Json> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // Json::parse throws on anything that is not JSON, so a stray line of plain text on
        // standard output fails the test. No output gives an empty list, which is why callers
        // assert the size before indexing.
        lines.push_back(Json::parse(line));
    }
    return lines;
}

void ExpectFigure(const Json& figure) {
    ASSERT_TRUE(figure.is_object()) << figure;
    // Holds for a non-negative integer literal; a raw figure printed as 50000.0 or as a string
    // would fail.
    EXPECT_TRUE(figure["raw"].is_number_unsigned()) << figure;
    EXPECT_TRUE(figure["scaled"].is_number()) << figure;
}

void ExpectState(const Json& state) {
    ASSERT_TRUE(state.is_object()) << state;
    EXPECT_TRUE(state["code"].is_number_unsigned());
    EXPECT_TRUE(state["name"].is_string());
    EXPECT_TRUE(state["flags"].is_array());
}

TEST(JsonTest, EveryReadCommandGivesOneObjectWithRawAndScaledFigures) {
    const auto info = JsonLines(Tool({"info", "--json"}));
    ASSERT_EQ(info.size(), 1U);
    EXPECT_EQ(info[0]["identification"], "v2.0#Протокол колонки LORK");
    EXPECT_EQ(info[0]["priceScale"], 10);
    EXPECT_EQ(info[0]["amountScale"], 100);
    // JSON object keys are strings, so the option number is looked up as "7".
    EXPECT_EQ(info[0]["options"]["7"], 200);

    const auto state = JsonLines(Tool({"state", "3", "--json"}));
    ASSERT_EQ(state.size(), 1U);
    EXPECT_EQ(state[0]["dispenser"], 3);
    ExpectState(state[0]["state"]);
    EXPECT_EQ(state[0]["state"]["name"], "idle");

    const auto read = JsonLines(Tool({"read", "3", "--json"}));
    ASSERT_EQ(read.size(), 1U);
    ExpectFigure(read[0]["volume"]);
    ExpectFigure(read[0]["money"]);

    const auto totals = JsonLines(Tool({"totals", "3", "1", "--json"}));
    ASSERT_EQ(totals.size(), 1U);
    EXPECT_EQ(totals[0]["nozzle"], 1);
    ExpectFigure(totals[0]["volumeTotal"]);
    ExpectFigure(totals[0]["moneyTotal"]);
}

TEST(JsonTest, WatchGivesJsonLinesPerDispenserAndPoll) {
    // The time factor speeds the simulated delivery up, so that the money has visibly grown
    // between polls 100 ms apart.
    const Result r = Tool({"--sim-time-factor", "50", "watch", "2", "--start", "--count", "3",
                           "--interval", "100", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = JsonLines(r);
    // Three rounds, each giving one object for the dispenser and one for the line.
    ASSERT_EQ(lines.size(), 6U) << r.out;
    // Below any real amount, so that a first poll at 0.00 still counts as a rise.
    double lastMoney = -1;
    for (int round = 1; round <= 3; ++round) {
        const Json& poll = lines[static_cast<std::size_t>(2 * round - 2)];
        const Json& line = lines[static_cast<std::size_t>(2 * round - 1)];
        EXPECT_EQ(poll["round"], round);
        EXPECT_EQ(poll["dispenser"], 2);
        ExpectState(poll["state"]);
        EXPECT_EQ(poll["state"]["name"], "fuelling");
        ExpectFigure(poll["money"]);
        // The raw field carries five decimals more than the amount scale;
        // the driver's figure is it rounded to the scale.
        EXPECT_NEAR(poll["money"]["raw"].get<double>() / 1e7, poll["money"]["scaled"].get<double>(),
                    0.005);
        EXPECT_GT(poll["money"]["scaled"].get<double>(), lastMoney);
        lastMoney = poll["money"]["scaled"];
        // The count runs on through the watch: 3, 5, 7, that is two exchanges a round on top of
        // one made before the first.
        EXPECT_EQ(line["line"]["exchanges"], 1 + 2 * round);
    }
    EXPECT_THAT(r.err, HasSubstr("stop sent to dispenser 2")) << "the JSON stays on stdout";
}

TEST(JsonTest, DecodeGivesFiguresStateAndVerdict) {
    // 07 is the dispenser, 8F is command 0F with the reply bit 80, 03 the data length and 5A the
    // checksum, which brings the sum of the bytes after AA to 0x100.
    const Result state = Tool({"decode", "AA 07 8F 03 0C 01 00 5A", "--json"});
    ASSERT_EQ(state.status, 0);
    const Json s = Json::parse(state.out);
    EXPECT_EQ(s["wellFormed"], true);
    EXPECT_EQ(s["dispenser"], 7);
    EXPECT_EQ(s["reply"], true);
    // Status byte 0C is wire code 4 with the nozzle-out bit 08 set; the tool gives both that code
    // and the station's own number for the same state, here 3.
    EXPECT_EQ(s["state"]["wireCode"], 4);
    EXPECT_EQ(s["state"]["code"], 3);
    EXPECT_EQ(s["state"]["name"], "fuelling");

    // The money is packed decimal with the lowest byte first: 00 00 05 reads as 050000, and raw
    // 50000 over the amount scale of 100 is 500.00.
    const Result preset = Tool({"decode", "AA 07 05 03 00 00 05 EC", "--json"});
    const Json p = Json::parse(preset.out);
    ASSERT_EQ(p["figures"].size(), 1U);
    EXPECT_EQ(p["figures"][0]["name"], "money");
    EXPECT_EQ(p["figures"][0]["raw"], 50000);
    EXPECT_DOUBLE_EQ(p["figures"][0]["scaled"].get<double>(), 500.0);

    // 07 + 0F + 00 is 16 hex, so the checksum would have to be EA; EB is one too high. The exit
    // status is 1, yet the JSON object is still printed for a script to read.
    const Result bad = Tool({"decode", "AA 07 0F 00 EB", "--json"});
    EXPECT_EQ(bad.status, 1);
    const Json b = Json::parse(bad.out);
    EXPECT_EQ(b["wellFormed"], false);
    EXPECT_EQ(b["checksumHolds"], false);
}

// A device named to ports: its driver and the process that holds it.
TEST(PortsTest, SaysWhichProcessHasTheDeviceOpen) {
    const fs::path link =
        fs::temp_directory_path() / ("vm30-ports-" + std::to_string(::getpid()) + "-link");
    vm30::test::SimulatorProcess sim(link);
    ASSERT_TRUE(sim.Serving());
    const Result text = Tool({"ports", link.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("; in use by process "));
    EXPECT_THAT(text.out, HasSubstr("(vm30-sim)"));
    const Result json = Tool({"ports", link.string(), "--json"});
    const Json j = Json::parse(json.out);
    EXPECT_EQ(j["inUse"], true);
    // Presence is all that is asked: a pseudo-terminal is no USB device, and a null value passes
    // as well.
    EXPECT_TRUE(j.contains("driver"));
    EXPECT_TRUE(j.contains("usbVendor"));

    // The test itself holds the master side, so this also shows that an open master does not count
    // as the device being in use.
    SilentLine idle;  // its terminal side open in no process
    const Json free = Json::parse(Tool({"ports", idle.Path(), "--json"}).out);
    EXPECT_EQ(free["inUse"], false);
}

// A listed device names the driver behind it, not the serial core's own
// port and controller devices that newer kernels put in between.
TEST(PortsTest, ListedDevicesNameTheDriverBehindThem) {
    const Result r = Tool({"ports", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Which devices exist depends on the machine, so the ones that could really be checked are
    // counted.
    int withDriver = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const Json port = Json::parse(line);
        const std::string name = fs::path(port["device"].get<std::string>()).filename();
        std::error_code error;
        // With an error_code, read_symlink returns an empty path instead of throwing when the link
        // is absent.
        if (fs::read_symlink(fs::path("/sys/class/tty") / name / "device" / "driver", error)
                .empty()) {
            continue;  // no driver the kernel names
        }
        ++withDriver;
        ASSERT_TRUE(port["driver"].is_string()) << line;
        // "port" and "ctrl" are the names found when the lookup stops at the serial core's devices
        // and does not go on to the hardware driver.
        EXPECT_NE(port["driver"], "port") << line;
        EXPECT_NE(port["driver"], "ctrl") << line;
        EXPECT_NE(port["driver"], "") << line;
    }
    // With no device checked the loop has proved nothing, so the test reports itself skipped
    // instead of passed.
    if (withDriver == 0) {
        GTEST_SKIP() << "no serial device with a kernel driver on this machine";
    }
}

}  // namespace
