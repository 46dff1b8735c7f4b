// The live commands in a terminal window of a given width: no line drawn
// is wider than the terminal (so none wraps), lines are redrawn in place
// with no stale ones left (checked on tmux's screen), a resize is followed,
// colours show on a terminal only and never with NO_COLOR, and a pipe
// gets plain quarter-step lines.
//
// CTest labels: threads
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ProcessRunner.h"
#include "support/PtyRunner.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using vm30::test::BuildPath;
using vm30::test::PtyRun;

const fs::path kTool = BuildPath("tool/vm30");

// Characters of the longest stretch drawn without a line break or a
// carriage return, escape sequences taking no room (UTF-8 counted by
// characters). Beyond the terminal's width, the terminal wraps it.
int WidestDrawn(const std::string& drawn) {
    const std::string plain = std::regex_replace(drawn, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "");
    int widest = 0;
    int run = 0;
    for (const char c : plain) {
        if (c == '\n' || c == '\r') {
            run = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) {
            widest = std::max(widest, ++run);
        }
    }
    return widest;
}

struct WidthCase {
    std::vector<std::string> args;
    int columns;
    std::string shows;  // text the run must have drawn
    // The live part lies between these (empty: all of it); the steps
    // around it are plain lines that may wrap as any text does.
    std::string from;
    std::string to;
};

void PrintTo(const WidthCase& c, std::ostream* out) {
    *out << c.columns << " columns:";
    for (const auto& a : c.args) {
        *out << " " << a;
    }
}

class LiveWidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(LiveWidthTest, NoLineIsWiderThanTheTerminal) {
    const WidthCase& c = GetParam();
    PtyRun run(kTool, c.args, c.columns);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.Wait(30s));
    EXPECT_EQ(run.Status(), 0) << run.Error();
    EXPECT_THAT(run.Output(), HasSubstr(c.shows));
    const std::string& out = run.Output();
    const auto begin = c.from.empty() ? 0 : out.find(c.from);
    ASSERT_NE(begin, std::string::npos) << out;
    const auto end = c.to.empty() ? out.size() : out.find(c.to, begin);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string live = out.substr(begin + c.from.size(), end - begin - c.from.size());
    EXPECT_THAT(live, HasSubstr("\x1b[2K")) << "nothing was drawn live";
    EXPECT_LT(WidestDrawn(live), c.columns) << out;
}

const std::vector<std::string> kFastDemo = {"--sim-time-factor", "50", "demo"};
const std::vector<std::string> kWatch = {
    "--sim-time-factor", "20", "watch", "1", "2", "--start", "--count", "6", "--interval", "50"};

INSTANTIATE_TEST_SUITE_P(Terminals, LiveWidthTest,
                         ::testing::Values(WidthCase{kFastDemo, 80, "100%", "delivering:", "4. "},
                                           WidthCase{kFastDemo, 40, "money read 500.00",
                                                     "delivering:", "4. "},
                                           WidthCase{kWatch, 80, "dispenser 2: ", "", ""},
                                           WidthCase{kWatch, 40, "low latency", "", ""},
                                           WidthCase{kWatch, 132, "dispenser 1: ", "", ""}));

// The whole redraws in what was drawn: each begins where the cursor goes
// back up over the lines before. What comes before the first is the end of
// a redraw, and left out.
std::vector<std::string> Redraws(const std::string& drawn) {
    std::vector<std::string> redraws;
    const std::regex up("\x1b\\[[0-9]+A");
    std::size_t from = std::string::npos;
    for (auto it = std::sregex_iterator(drawn.begin(), drawn.end(), up);
         it != std::sregex_iterator(); ++it) {
        const auto at = static_cast<std::size_t>(it->position());
        if (from != std::string::npos) {
            redraws.push_back(drawn.substr(from, at - from));
        }
        from = at;
    }
    if (from != std::string::npos) {
        redraws.push_back(drawn.substr(from));
    }
    return redraws;
}

TEST(LiveResizeTest, LinesFollowTheNewWidth) {
    PtyRun run(kTool, {"watch", "1", "--count", "40", "--interval", "20"}, 120);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitFor("low latency", 10s));
    EXPECT_GT(WidestDrawn(run.Output()), 60) << "the statistics took the wide terminal";
    const std::size_t resizedAt = run.Output().size();
    run.Resize(30);
    ASSERT_TRUE(run.Wait(10s));
    // What was drawn before the resize may still have been on its way, and
    // the redraw under way when the signal came may finish at the old width;
    // from the first redraw at the new width on, every one fits it.
    const auto redraws = Redraws(run.Output().substr(resizedAt));
    const auto narrow = std::find_if(redraws.begin(), redraws.end(),
                                     [](const std::string& r) { return WidestDrawn(r) < 30; });
    ASSERT_NE(narrow, redraws.end()) << "no redraw at the new width";
    for (auto it = narrow; it != redraws.end(); ++it) {
        EXPECT_LT(WidestDrawn(*it), 30) << *it;
    }
    EXPECT_GE(redraws.end() - narrow, 5) << "hardly any redraws after the resize";
}

struct ColourCase {
    const char* name;
    std::vector<std::string> env;
    bool colours;
};

void PrintTo(const ColourCase& c, std::ostream* out) { *out << c.name; }

class ColourTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourTest, ColoursOnATerminalUnlessNoColor) {
    PtyRun run(kTool, {"watch", "4", "--start", "--count", "2", "--interval", "20"}, 80, 24,
               GetParam().env);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.Wait(10s));
    ASSERT_THAT(run.Output(), HasSubstr("fuelling"));
    const bool coloured = run.Output().find("\x1b[32mfuelling\x1b[0m") != std::string::npos;
    EXPECT_EQ(coloured, GetParam().colours) << run.Output();
    EXPECT_EQ(std::regex_search(run.Output(), std::regex("\x1b\\[3[0-9]m")), GetParam().colours);
}

INSTANTIATE_TEST_SUITE_P(Environments, ColourTest,
                         ::testing::Values(ColourCase{"plain", {}, true},
                                           ColourCase{"NO_COLOR_set", {"NO_COLOR=1"}, false},
                                           ColourCase{"NO_COLOR_empty", {"NO_COLOR="}, true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(PipeTest, PlainQuarterStepLinesWithoutEscapes) {
    const auto r = vm30::test::RunProcess(kTool, {"--sim-time-factor", "50", "demo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
    EXPECT_THAT(r.out, Not(HasSubstr("\r")));
    const auto bars = std::count(r.out.begin(), r.out.end(), '[');
    EXPECT_GE(bars, 2);
    EXPECT_LE(bars, 6) << "one line a quarter, and the last: " << r.out;
}

// tmux is a real terminal: what it shows at the end is what a user saw.
class TmuxScreen {
public:
    TmuxScreen(int columns, int rows, const std::string& command)
        : socket_(fs::temp_directory_path() /
                  ("vm30-tmux-" + std::to_string(::getpid()) + "-" + std::to_string(columns))) {
        started_ = vm30::test::RunProcess(
                       "/usr/bin/tmux",
                       {"-S", socket_.string(), "new-session", "-d", "-x", std::to_string(columns),
                        "-y", std::to_string(rows), command + "; echo DONE; sleep 30"})
                       .status == 0;
    }
    TmuxScreen(const TmuxScreen&) = delete;
    TmuxScreen& operator=(const TmuxScreen&) = delete;
    TmuxScreen(TmuxScreen&&) = delete;
    TmuxScreen& operator=(TmuxScreen&&) = delete;
    ~TmuxScreen() {
        vm30::test::RunProcess("/usr/bin/tmux", {"-S", socket_.string(), "kill-server"});
        fs::remove(socket_);
    }
    [[nodiscard]] bool Started() const { return started_; }
    // The screen once DONE shows, row by row.
    std::vector<std::string> Screen() {
        std::string text;
        for (int i = 0; i < 300 && text.find("DONE") == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
            text = vm30::test::RunProcess("/usr/bin/tmux",
                                          {"-S", socket_.string(), "capture-pane", "-p"})
                       .out;
        }
        std::vector<std::string> rows;
        std::istringstream in(text);
        for (std::string row; std::getline(in, row);) {
            rows.push_back(row);
        }
        return rows;
    }

private:
    fs::path socket_;
    bool started_ = false;
};

TEST(TmuxTest, WatchRedrawsInPlaceInAnEightyColumnTerminal) {
    if (!fs::exists("/usr/bin/tmux")) {
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    }
    TmuxScreen tmux(80, 24,
                    "TERM=xterm " + kTool.string() +
                        " watch 1 2 3 --start --count 15 --interval 30 2>/dev/null");
    ASSERT_TRUE(tmux.Started());
    const auto rows = tmux.Screen();
    int dispenserRows = 0;
    int lineRows = 0;
    for (const auto& row : rows) {
        dispenserRows += row.starts_with("dispenser 1: ") ? 1 : 0;
        lineRows += row.starts_with("line: ") ? 1 : 0;
        // Every row is one of the watch's own lines or empty: a wrapped
        // line would show its tail as a row of its own.
        const bool known = row.empty() || row.starts_with("dispenser ") ||
                           row.starts_with("line: ") || row.starts_with("DONE") ||
                           std::isdigit(static_cast<unsigned char>(row[0])) != 0 ||
                           row.starts_with("round trip") || row.starts_with("max ") ||
                           row.starts_with("low latency");
        EXPECT_TRUE(known) << "row: '" << row << "'";
    }
    EXPECT_EQ(dispenserRows, 1) << "stale lines were left on the screen";
    EXPECT_EQ(lineRows, 1);
}

// More dispensers than rows: the area stays in place, the ones that do not
// fit counted on one row; a scrolling area would leave each row many times.
TEST(TmuxTest, WatchOfMoreDispensersThanRowsStaysInPlace) {
    if (!fs::exists("/usr/bin/tmux")) {
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    }
    TmuxScreen tmux(
        80, 10, "TERM=xterm " + kTool.string() + " watch 1-32 --count 6 --interval 30 2>/dev/null");
    ASSERT_TRUE(tmux.Started());
    const auto rows = tmux.Screen();
    std::map<std::string, int> seen;
    int rest = 0;
    int lineRows = 0;
    for (const auto& row : rows) {
        if (row.starts_with("dispenser ")) {
            ++seen[row.substr(0, row.find(':'))];
        }
        rest += row.starts_with("+ 26 more dispensers: 26 idle") ? 1 : 0;
        lineRows += row.starts_with("line: ") ? 1 : 0;
    }
    EXPECT_EQ(rest, 1);
    EXPECT_EQ(lineRows, 1);
    EXPECT_FALSE(seen.empty());
    for (const auto& [name, count] : seen) {
        EXPECT_EQ(count, 1) << name << " shown again: the area scrolled";
    }
}

}  // namespace
