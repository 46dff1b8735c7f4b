// The vm30-sim program as a station engineer runs it: the sessions shown in
// docs/simulator.md replayed word for word, with every command shown there
// run; bad command lines; a link path it must not take; a console line far
// too long; and the prices a delivery on the embedded line is made at.
//
// CTest labels: threads
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/CaseName.h"
#include "support/ProcessRunner.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Three parent_path calls climb from tests/station/simulator_program_test.cpp to the project root,
// so moving this file to another depth breaks the lookup. The source tree must also still be where
// it was compiled.
const fs::path kDocs = fs::path(__FILE__).parent_path().parent_path().parent_path() / "docs";

// Splits on whitespace and knows nothing of shell quoting, so a documented command cannot hold an
// argument with a space in it. A blank line gives an empty vector, on which the callers'
// words.front() would be undefined.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// A running vm30-sim with its standard input and output on pipes.
class Simulator {
public:
    explicit Simulator(const std::vector<std::string>& args) {
        std::array<int, 2> in{};
        std::array<int, 2> out{};
        // Close-on-exec keeps the parent's pipe ends out of the started program, which would
        // otherwise hold the write end of its own input and not see it end. The dup2 copies on 0,
        // 1 and 2 do not carry the flag and survive the exec.
        if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        std::vector<std::string> storage = {vm30::test::BuildPath("simulator/vm30-sim").string()};
        storage.insert(storage.end(), args.begin(), args.end());
        // Built before the fork, so that the child has nothing left to do but system calls.
        std::vector<char*> argv = vm30::test::ArgvOf(storage);
        pid_ = ::fork();
        // Standard error joins standard output on one pipe, so an error message at startup turns
        // up in Line() where the greeting was expected. When execv fails, _exit ends the child
        // without running the exit handlers it copied from the test program.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // With the parent's copies of the child's ends closed, a read here reports end of file
        // once the program is gone.
        input_ = in[1];
        output_ = out[0];
    }
    // Also runs when a failed ASSERT leaves a test early, so no simulator outlives its test. The
    // check on pid_ matters: kill with -1 would signal every process the user may signal.
    ~Simulator() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(input_);
        ::close(output_);
    }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    Simulator(Simulator&&) = delete;
    Simulator& operator=(Simulator&&) = delete;

    // Valid until Wait has collected the process; after that it is -1.
    [[nodiscard]] pid_t Pid() const { return pid_; }

    // A pipe may take less than was offered, hence the loop. It blocks while the pipe is full and
    // gives up silently on an error, which then shows as a missing answer.
    void Write(const std::string& text) const {
        std::size_t done = 0;
        while (done < text.size()) {
            const auto put = ::write(input_, text.data() + done, text.size() - done);
            if (put <= 0) {
                return;
            }
            done += static_cast<std::size_t>(put);
        }
    }

    // The next line of its output, or what came before `limit` passed.
    std::string Line(std::chrono::milliseconds limit = 5000ms) {
        // Fixed once, so output trickling in without a newline cannot stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t end = 0;
        // The buffer is searched before anything is read, because one read may have brought
        // several lines.
        while ((end = buffer_.find('\n')) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{output_, POLLIN, 0};
            // A timeout hands out the unfinished text and empties the buffer, so a failed
            // comparison shows how far the line got.
            if (left <= 0ms || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return std::exchange(buffer_, "");
            }
            std::array<char, 4096> chunk{};
            const auto got = ::read(output_, chunk.data(), chunk.size());
            // Zero is end of file: the program has closed its output, usually by ending.
            if (got <= 0) {
                return std::exchange(buffer_, "");
            }
            buffer_.append(chunk.data(), static_cast<std::size_t>(got));
        }
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
    }

    // Its exit status once it has ended by itself, -1 when it has not.
    int Wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // WNOHANG makes waitpid return 0 while the program still runs, which leaves room for a
        // time limit that a blocking wait would not have.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        // The process is collected and its number may be reused, so the destructor must not signal
        // it.
        pid_ = -1;
        // An end by signal gives -1 as well, just like a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    // Bytes read beyond the last line handed out, kept for the next call of Line().
    std::string buffer_;
};

class SimulatorProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time off each other's
        // link and lock files.
        folder_ = fs::temp_directory_path() /
                  ("vm30-sim-test-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    [[nodiscard]] std::string Link() const { return (folder_ / "line").string(); }

    // A documented command line with the documented link path made ours.
    [[nodiscard]] std::vector<std::string> Ours(const std::string& line) const {
        // Only a whole word equal to the documented path is replaced; one inside a longer word, as
        // in --link=/tmp/vm30-line, would stay as it is.
        auto words = Words(line);
        for (auto& word : words) {
            if (word == "/tmp/vm30-line") {
                word = Link();
            }
        }
        return words;
    }

    fs::path folder_;
};

// The documented sessions. In a console block "$ " starts the program,
// "> " is typed at its console and every other line is what it answers;
// the line right after "$ " is its greeting. A console block without "$ "
// goes on with the session before it, and every line of an sh block is run
// while that session's simulator serves, in the order shown.
struct Step {
    std::string typed;  // empty: `shell` is run instead
    // Expected output lines in order; empty when the document shows no answer.
    std::vector<std::string> answer;
    std::string shell;
};

struct Session {
    std::string command;
    std::string greeting;
    std::vector<Step> steps;
};

// Reads the document line by line, with `block` holding the language of the code block it is in
// and empty outside one. A missing document gives no sessions, which the test's check on their
// number catches.
std::vector<Session> DocumentedSessions() {
    std::ifstream doc(kDocs / "simulator.md");
    std::vector<Session> sessions;
    std::string block;
    bool greeted = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.starts_with("```")) {
            // An opening "```console" sets "console" and the closing fence clears it. A fence
            // without a language leaves it empty, so the text of such a block is skipped like
            // prose.
            block = block.empty() ? line.substr(3) : "";
            continue;
        }
        if (block == "console" && line.starts_with("$ ")) {
            sessions.push_back({line.substr(2), {}, {}});
            greeted = false;
            continue;
        }
        if ((block != "console" && block != "sh") || line.empty()) {
            continue;
        }
        if (sessions.empty()) {
            ADD_FAILURE() << "docs/simulator.md: '" << line << "' before any session";
            continue;
        }
        auto& session = sessions.back();
        if (block == "sh") {
            session.steps.push_back({"", {}, line});
        } else if (line.starts_with("> ")) {
            session.steps.push_back({line.substr(2), {}, ""});
        } else if (!greeted && session.steps.empty()) {
            // Just the first plain line after "$ " is the greeting. A second one before any typed
            // command, or one following a shell step, falls to the next branch and is reported
            // instead of being attached to the wrong command.
            session.greeting = line;
            greeted = true;
        } else if (session.steps.empty() || session.steps.back().typed.empty()) {
            ADD_FAILURE() << "docs/simulator.md: answer '" << line << "' to no console command";
        } else {
            session.steps.back().answer.push_back(line);
        }
    }
    return sessions;
}

vm30::test::ProcessResult RunDocumented(const std::vector<std::string>& words) {
    EXPECT_TRUE(words.front().starts_with("build/")) << words.front();
    // Drops the six characters of "build/", so "build/simulator/vm30-sim" is looked up as
    // "simulator/vm30-sim" in the build folder in use.
    const auto program = vm30::test::BuildPath(words.front().substr(6).c_str());
    return vm30::test::RunProcess(program, {words.begin() + 1, words.end()});
}

TEST_F(SimulatorProgramTest, DocumentedSessionAnswersAsDocumented) {
    const auto sessions = DocumentedSessions();
    ASSERT_GE(sessions.size(), 2U) << "docs/simulator.md: the console sessions are gone";
    std::size_t shellCommands = 0;
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.command);
        const auto words = Ours(session.command);
        ASSERT_EQ(words.front(), "build/simulator/vm30-sim");
        ASSERT_FALSE(session.steps.empty());
        // Lives for one pass of the loop, so its process is gone before the next session takes the
        // same link path.
        Simulator sim({words.begin() + 1, words.end()});
        std::string greeting = session.greeting;
        ASSERT_NE(greeting.find("/tmp/vm30-line"), std::string::npos) << greeting;
        // 14 is the length of "/tmp/vm30-line". The ASSERT before it is needed because replace
        // throws when the path was not found.
        greeting.replace(greeting.find("/tmp/vm30-line"), 14, Link());
        // Waiting for the greeting also holds back the shell commands until the simulator says it
        // is up.
        ASSERT_EQ(sim.Line(), greeting);
        for (const auto& step : session.steps) {
            if (step.typed.empty()) {  // against this simulator
                ++shellCommands;
                const auto r = RunDocumented(Ours(step.shell));
                EXPECT_EQ(r.status, 0) << step.shell << ": " << r.err;
                // The output of these commands is not compared with the document; they must
                // succeed, print something and complain about nothing.
                EXPECT_EQ(r.err, "") << step.shell;
                EXPECT_NE(r.out, "") << step.shell;
                continue;
            }
            sim.Write(step.typed + "\n");
            for (const auto& expected : step.answer) {
                EXPECT_EQ(sim.Line(), expected) << "after '" << step.typed << "'";
            }
        }
        // A surplus line in the middle would upset the next comparison; after the last step only
        // this short silence reveals it.
        EXPECT_EQ(sim.Line(300ms), "") << "answered more than docs/simulator.md shows";
        sim.Write("quit\n");
        EXPECT_EQ(sim.Wait(5000ms), 0);
        // symlink_status does not follow the link, so one left dangling would still count as
        // existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(Link())));
        EXPECT_FALSE(fs::exists(Link() + ".lock"));
    }
    // Fails when the sh blocks vanish or are no longer recognised, which would otherwise pass with
    // nothing run.
    EXPECT_GE(shellCommands, 3U);
}

TEST_F(SimulatorProgramTest, VersionNamesTheProjectAndTheDriver) {
    const auto r = RunDocumented({"build/simulator/vm30-sim", "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, StartsWith("vm30-sim " VM30_TEST_VERSION "\n"));
    EXPECT_THAT(r.out, HasSubstr("driver v2.0"));
}

struct BadLine {
    std::vector<std::string> args;
    // Text the error message must contain: the offending value or the option's name.
    std::string mentions;
};

void PrintTo(const BadLine& line, std::ostream* out) { *out << vm30::test::CaseName(line.args); }

class SimulatorBadArgumentTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(SimulatorBadArgumentTest, OneLineAndExitStatus2) {
    const auto r =
        vm30::test::RunProcess(vm30::test::BuildPath("simulator/vm30-sim"), GetParam().args);
    // Status 2 stands for a bad command line; a link that cannot be used gives 1 in the tests
    // below.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("vm30-sim: "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(GetParam().mentions));
}

const BadLine kBadLines[] = {
    {{"--bogus"}, "--bogus"},
    {{"extra"}, "extra"},
    {{"--config", "256"}, "256"},
    {{"--config", "0x1G"}, "--config"},
    {{"--config"}, "--config"},
    {{"--price-scale", "7"}, "--price-scale"},
    {{"--flow", "0"}, "--flow"},
    {{"--time-factor", "abc"}, "--time-factor"},
    {{"--auto-lift", "7"}, "--auto-lift"},
    {{"--baud", "-1"}, "--baud"},
    {{"--dispensers", "0-40"}, "0-40"},
    {{"--dispensers", ""}, "--dispensers"},
};

std::string CaseNameOf(const ::testing::TestParamInfo<BadLine>& param) {
    // The index keeps the names unique, as GoogleTest demands, even where two argument lists
    // reduce to the same text.
    return std::to_string(param.index) + "_" + vm30::test::CaseName(param.param.args);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, SimulatorBadArgumentTest, ::testing::ValuesIn(kBadLines),
                         CaseNameOf);

TEST_F(SimulatorProgramTest, LinkPathHoldingAFileIsRefusedAndKept) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the simulator looks.
    std::ofstream(Link()) << "keep me";
    const auto r = vm30::test::RunProcess(vm30::test::BuildPath("simulator/vm30-sim"),
                                          {"--no-console", "--link", Link()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vm30-sim: link " + Link() +
                         ": is a regular file, not a simulator's link; not replacing it\n");
    EXPECT_EQ(vm30::test::ReadWholeFile(Link()), "keep me");
    // One entry means the refused start left no lock file or other remains beside the kept file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator{}), 1);
}

TEST_F(SimulatorProgramTest, SecondSimulatorOnTheLinkIsRefused) {
    Simulator first({"--link", Link()});
    // The greeting must be in before the second start, or the two would race for the link.
    ASSERT_THAT(first.Line(), HasSubstr("serving on"));
    const auto r = vm30::test::RunProcess(vm30::test::BuildPath("simulator/vm30-sim"),
                                          {"--no-console", "--link", Link()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vm30-sim: link " + Link() + " in use by process " +
                         std::to_string(first.Pid()) + "\n");
    EXPECT_TRUE(fs::is_symlink(Link()));  // the first one's, still served
    first.Write("show 1\n");
    EXPECT_THAT(first.Line(), StartsWith("dispenser 1: idle"));
}

TEST_F(SimulatorProgramTest, HugeConsoleLineIsRefusedAndTheNextOneRuns) {
    Simulator sim({"--dispensers", "1"});
    ASSERT_THAT(sim.Line(), HasSubstr("serving on"));
    // Writes from its own thread, because a pipe holds far less than 38 MB and the main thread has
    // to be free to read the answers.
    std::thread writer([&sim] {
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 38; ++i) {  // 38 MB without a newline
            sim.Write(chunk);
        }
        sim.Write("\nshow 1\n");
    });
    // EXPECT, not ASSERT, from here to the join: returning early would destroy a joinable thread
    // and terminate the whole test program.
    EXPECT_EQ(sim.Line(30000ms),
              "console line longer than 1024 characters: refused, up to its end");
    EXPECT_THAT(sim.Line(30000ms), StartsWith("dispenser 1: idle"));
    writer.join();
}

// The embedded line behind the tool: a delivery started without a price
// set costs money, growing as the volume does.
TEST(EmbeddedLinePricesTest, WatchedDeliveryShowsMoneyGrowing) {
    const auto r = vm30::test::RunProcess(
        vm30::test::BuildPath("tool/vm30"),
        {"--sim-time-factor", "20", "watch", "1", "--start", "--count", "3", "--interval", "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::regex money("money ([0-9]+\\.[0-9]+)");
    std::vector<double> seen;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), money);
         it != std::sregex_iterator(); ++it) {
        seen.push_back(std::stod((*it)[1].str()));
    }
    // With a single amount, front and back would be the same element and growth could not be
    // shown.
    ASSERT_GE(seen.size(), 2U) << r.out;
    EXPECT_GT(seen.back(), seen.front()) << r.out;
    EXPECT_GT(seen.back(), 0.0);
}

}  // namespace
