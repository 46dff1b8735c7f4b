// The service's log: each format's lines (text, the journal's, JSON), the
// journal stream recognised by its device and inode only, the level from
// the configuration, and the token in no line whatever the requests carry.
//
// CTest labels: threads
#include "forecourt/Log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/forecourt/ForecourtRig.h"
#include "tests/forecourt/RawClient.h"
#include "tests/forecourt/ServiceProcess.h"

namespace vm30::forecourt::test {
namespace {

using log::Format;
using log::Level;

// 2026-12-18T10:00:00.123Z
std::chrono::system_clock::time_point SomeTime() {
    using namespace std::chrono;
    return sys_days{year{2026} / December / 18} + hours{10} + milliseconds{123};
}

constexpr const char* kLevelNames[] = {"error", "warn", "info", "debug"};

struct LineCase {
    const char* name;
    Format format;
    bool journal;
    Level level;
    std::string message;
    std::string expected;  // text formats: the whole line
};

TEST(LogLineTest, TextAndJournalLines) {
    const LineCase cases[] = {
        {"text", Format::Text, false, Level::Info, "pump 1/2: transaction 17 recorded",
         "2026-12-18T10:00:00.123Z info pump 1/2: transaction 17 recorded"},
        {"text keeps one line", Format::Text, false, Level::Warn, "a\nb\r\nc",
         "2026-12-18T10:00:00.123Z warn a b  c"},
        {"journal error", Format::Text, true, Level::Error, "x", "<3>x"},
        {"journal warning", Format::Text, true, Level::Warn, "x", "<4>x"},
        {"journal info", Format::Text, true, Level::Info, "x", "<6>x"},
        {"journal debug, one line", Format::Text, true, Level::Debug, "x\ny", "<7>x y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::Line(c.format, c.journal, c.level, c.message, SomeTime()), c.expected)
            << c.name;
    }
}

TEST(LogLineTest, JsonLinesAreOneObjectEach) {
    const LineCase cases[] = {
        {"plain", Format::Json, false, Level::Info, "channel 1: line open", ""},
        {"quotes, backslash, breaks", Format::Json, false, Level::Error, "a \"b\" \\ c\nd\te", ""},
        {"under the journal", Format::Json, true, Level::Warn, "offline", ""},
        {"debug", Format::Json, true, Level::Debug, "HTTP GET /healthz 200", ""},
    };
    for (const auto& c : cases) {
        const std::string line = log::Line(c.format, c.journal, c.level, c.message, SomeTime());
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
        std::string object = line;
        if (c.journal) {
            // The journal's priority, then the object; no time of its own.
            const std::string prefix = c.level == Level::Warn ? "<4>" : "<7>";
            ASSERT_EQ(line.substr(0, 3), prefix) << c.name;
            object = line.substr(3);
        }
        const json parsed = json::parse(object);
        EXPECT_EQ(parsed["message"], c.message) << c.name;
        EXPECT_EQ(parsed["level"], kLevelNames[static_cast<std::size_t>(c.level)]) << c.name;
        if (c.journal) {
            EXPECT_FALSE(parsed.contains("time")) << c.name;
        } else {
            EXPECT_EQ(parsed["time"], "2026-12-18T10:00:00.123Z") << c.name;
        }
    }
}

// A device's bytes or a file name need not be UTF-8: the line is still JSON.
TEST(LogLineTest, JsonReplacesBytesThatAreNotUtf8) {
    const std::string line =
        log::Line(Format::Json, false, Level::Warn, "reply \xff\xfe end", SomeTime());
    const json parsed = json::parse(line);
    EXPECT_EQ(parsed["message"], "reply \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(LogJournalTest, OnlyTheNamedStreamIsTheJournal) {
    TempDir dir;
    const std::string path = dir / "stderr";
    std::ofstream(path) << "";
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    const std::string dev = std::to_string(status.st_dev);
    const std::string ino = std::to_string(status.st_ino);
    struct Case {
        const char* value;
        std::string text;
        bool journal;
    };
    const Case cases[] = {
        {"this stream", dev + ":" + ino, true},
        {"another inode", dev + ":" + std::to_string(status.st_ino + 1), false},
        {"another device", std::to_string(status.st_dev + 1) + ":" + ino, false},
        {"no colon", dev + ino, false},
        {"trailing junk", dev + ":" + ino + "x", false},
        {"empty", "", false},
        {"empty inode", dev + ":", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::IsJournalStream(c.text.c_str(), fd), c.journal) << c.value;
    }
    EXPECT_FALSE(log::IsJournalStream(nullptr, fd));
    ::close(fd);
}

TEST(LogLevelTest, TheLevelFiltersAndAnUnknownNameLeavesIt) {
    struct Case {
        const char* set;
        Level shown;
        Level hidden;  // Debug+1 stands for none
    };
    const Case cases[] = {
        {"error", Level::Error, Level::Warn},
        {"warn", Level::Warn, Level::Info},
        {"info", Level::Info, Level::Debug},
        {"loud", Level::Info, Level::Debug},  // unknown: stays at info
    };
    log::SetLevel("info");
    for (const auto& c : cases) {
        log::SetLevel(c.set);
        EXPECT_TRUE(log::Enabled(c.shown)) << c.set;
        EXPECT_FALSE(log::Enabled(c.hidden)) << c.set;
    }
    log::SetLevel("debug");
    EXPECT_TRUE(log::Enabled(Level::Debug));
    log::SetLevel("warn");
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The service as a program: a simulated channel and one on a device that
// is not there (a warning), with the given level and format.
class ServiceLog {
public:
    ServiceLog(const std::string& level, const std::vector<std::string>& options, bool journal)
        : port_(FreePort()) {
        std::ofstream(dir_ / "forecourt.toml")
            << "[service]\nport = " << port_ << "\nlog_level = \"" << level << "\"\n"
            << "[polling]\ninterval_ms = 20\n"
            << "[[channel]]\nnumber = 1\ndevice = \"simulated\"\ndispensers = [1]\n"
            << "[[channel.nozzle]]\nnumber = 1\ngrade = \"A-95\"\nprices = [52.3, 53.1]\n"
            << "[[channel]]\nnumber = 2\ndevice = \"" << (dir_ / "no-such-tty") << "\"\n"
            << "dispensers = [1]\n"
            << "[[channel.nozzle]]\nnumber = 1\ngrade = \"A-95\"\nprices = [52.3, 53.1]\n";
        std::ofstream(Log()) << "";
        std::vector<std::string> environment;
        if (journal) {
            struct stat status {};
            ::stat(Log().c_str(), &status);
            environment.push_back("JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
                                  std::to_string(status.st_ino));
        } else {
            // A stream that is not this log: as a child of a unit whose
            // output was redirected.
            environment.push_back("JOURNAL_STREAM=1:1");
        }
        process_ = std::make_unique<ServiceProcess>(dir_ / "forecourt.toml", dir_.Path().string(),
                                                    Log(), options, environment);
        EXPECT_TRUE(WaitUntil([this] { return Status("/healthz") == 200; })) << ReadFile(Log());
        std::ifstream file(dir_ / "forecourt.token");
        std::getline(file, token_);
    }

    [[nodiscard]] std::string Log() const { return dir_ / "service.log"; }
    [[nodiscard]] const std::string& Token() const { return token_; }
    [[nodiscard]] int Status(const std::string& path, const std::string& token = {}) const {
        Raw raw(port_);
        raw.Send(token.empty() ? "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"
                               : AuthorizedRequest("GET", path, token));
        return raw.Read(5s).status;
    }
    // Stops the service; its whole log.
    std::string Stop() {
        EXPECT_EQ(process_->Stop(SIGTERM), 0);
        return ReadFile(Log());
    }

private:
    TempDir dir_;
    int port_;
    std::string token_;
    std::unique_ptr<ServiceProcess> process_;
};

// Requests that carry the token, a wrong one, or either where no header
// belongs: every one is logged at debug, and no line shows a token.
std::string DebugLogAfterRequests(const std::vector<std::string>& options, bool journal,
                                  std::string& token) {
    ServiceLog service("debug", options, journal);
    token = service.Token();
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(service.Status("/api/v1/pumps", token), 200);
    const std::string wrong = "wrong-" + token.substr(0, token.size() / 2) + "-secret";
    EXPECT_EQ(service.Status("/api/v1/pumps", wrong), 401);
    EXPECT_EQ(service.Status("/api/v1/pumps?token=" + token), 401);
    EXPECT_EQ(service.Status("/api/v1/transactions?since=" + token, token), 400);
    EXPECT_EQ(service.Status("/api/v1/" + token, token), 404);
    const std::string log = service.Stop();
    EXPECT_EQ(log.find(wrong), std::string::npos) << log;
    return log;
}

TEST(ServiceLogTest, TextLinesHaveTimeAndLevelAndNoToken) {
    std::string token;
    const std::string log = DebugLogAfterRequests({}, false, token);
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (error|warn|info|debug) [^\n]+)");
    for (const auto& l : LinesOf(log)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    }
    EXPECT_NE(log.find(" debug HTTP GET /api/v1/pumps 200"), std::string::npos) << log;
    EXPECT_NE(log.find(" debug HTTP GET /api/v1/pumps 401"), std::string::npos) << log;
    EXPECT_NE(log.find(" info stopping on SIGTERM"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST(ServiceLogTest, JournalLinesHavePrioritiesAndNoTimeOrToken) {
    std::string token;
    const std::string log = DebugLogAfterRequests({}, true, token);
    const std::regex line(R"(<[3467]>[^<\d][^\n]*)");
    for (const auto& l : LinesOf(log)) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    }
    EXPECT_NE(log.find("<7>HTTP GET /api/v1/pumps 200"), std::string::npos) << log;
    EXPECT_NE(log.find("<4>cannot open the line"), std::string::npos) << log;
    EXPECT_NE(log.find("<6>stopping on SIGTERM"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST(ServiceLogTest, JsonLinesParseOneByOneAndHoldNoToken) {
    std::string token;
    const std::string log = DebugLogAfterRequests({"--log-format", "json"}, false, token);
    std::set<std::string> levels;
    for (const auto& l : LinesOf(log)) {
        const json object = json::parse(l, nullptr, false);
        ASSERT_FALSE(object.is_discarded()) << l;
        EXPECT_TRUE(object["time"].is_string()) << l;
        EXPECT_TRUE(object["message"].is_string()) << l;
        levels.insert(object["level"].get<std::string>());
    }
    EXPECT_EQ(levels, (std::set<std::string>{"debug", "info", "warn"}));
    EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST(ServiceLogTest, TheConfiguredLevelHidesWhatIsBelowIt) {
    ServiceLog service("warn", {}, false);
    EXPECT_EQ(service.Status("/api/v1/pumps", service.Token()), 200);
    const std::string log = service.Stop();
    EXPECT_NE(log.find(" warn cannot open the line: channel 2"), std::string::npos) << log;
    EXPECT_EQ(log.find(" info "), std::string::npos) << log;
    EXPECT_EQ(log.find(" debug "), std::string::npos) << log;
}

}  // namespace
}  // namespace vm30::forecourt::test
