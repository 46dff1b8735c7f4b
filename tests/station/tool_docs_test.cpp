// Every command docs/tool.md shows is run as shown: a "$ vm30 ..." line
// is run with the build's tool (/dev/ttyUSB0 standing for a vm30-sim
// line), the lines under it must be in what it prints ("…" ends a line
// that goes on differently; a JSON line must have the same keys and the
// same texts), and "# exit N" gives the exit status where it is not 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProcessRunner.h"
#include "support/SimulatorProcess.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Turns the fenced blocks of docs/tool.md into a list of commands with their expected lines and
// exit status, then runs them in document order against a single simulator. The test swaps in the
// simulator's link for the documented device, runs the tool and hands its standard output and
// standard error, joined, to the comparison. There, JSON lines are matched by shape and in order,
// while other lines are looked up as text anywhere in the output. The simulator outlives the loop,
// so commands sent to its link share one line.
const std::string kEllipsis = "…";

struct DocCommand {
    // Split at white space with no shell quoting; the program name stays in front until the test
    // strips it.
    std::vector<std::string> words;
    std::vector<std::string> expected;
    int status = 0;
    int line = 0;
};

std::string Trim(const std::string& text) {
    // Leading spaces go so that a block indented under a list item reads like any other. Tabs and
    // trailing spaces stay, and a line of nothing but spaces becomes empty.
    const auto begin = text.find_first_not_of(' ');
    return begin == std::string::npos ? "" : text.substr(begin);
}

std::vector<DocCommand> DocumentedCommands(const fs::path& doc) {
    std::ifstream in(doc);
    std::vector<DocCommand> commands;
    bool inBlock = false;
    // Set only once a command has been pushed, which is what makes commands.back() valid below;
    // text in a block before its first "$ " line is ignored.
    bool open = false;  // lines now belong to the last command
    int number = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++number;
        const std::string line = Trim(raw);
        if (line.starts_with("```")) {
            inBlock = !inBlock;
            open = false;
            continue;
        }
        if (!inBlock) {
            continue;
        }
        if (line.starts_with("$ ")) {
            DocCommand command;
            std::istringstream words(line.substr(2));
            for (std::string word; words >> word;) {
                command.words.push_back(word);
            }
            command.line = number;
            commands.push_back(command);
            open = true;
        } else if (open && line.starts_with("# exit ")) {
            // The prefix "# exit " is 7 characters, so "# exit 2" leaves "2". The line sets the
            // status and is not expected in the output.
            commands.back().status = std::stoi(line.substr(7));
        } else if (open && !line.empty()) {
            commands.back().expected.push_back(line);
        }
    }
    return commands;
}

// Same keys all the way down; texts and truth values equal unless "…".
void ExpectSameShape(const Json& expected, const Json& actual, const std::string& where) {
    if (expected.is_object()) {
        ASSERT_TRUE(actual.is_object()) << where;
        for (const auto& [key, value] : expected.items()) {
            // Must come before actual[key]: on a const Json, operator[] requires the key to exist.
            ASSERT_TRUE(actual.contains(key)) << where << "." << key;
            std::string path = where;
            path += ".";
            path += key;
            ExpectSameShape(value, actual[key], path);
        }
        // The loop finds missing keys; comparing the sizes finds keys the tool prints and the
        // document leaves out.
        EXPECT_EQ(expected.size(), actual.size()) << where << ": " << actual;
    } else if (expected.is_string() && expected.get<std::string>() == kEllipsis) {
        return;
    } else if (expected.is_number()) {
        // Figures may differ from run to run, so the type alone is compared.
        EXPECT_TRUE(actual.is_number()) << where;
    } else if (expected.is_array() && !expected.empty() && !expected[0].is_string()) {
        // Arrays of objects or numbers are not looked into; empty arrays and arrays of texts fall
        // through to full equality.
        EXPECT_TRUE(actual.is_array()) << where;
    } else {
        EXPECT_EQ(expected, actual) << where;
    }
}

void ExpectPrinted(const DocCommand& command, const std::string& printed) {
    std::vector<Json> actualJson;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("{")) {
            actualJson.push_back(Json::parse(line));
        }
    }
    std::size_t jsonIndex = 0;
    for (const std::string& expected : command.expected) {
        if (expected.starts_with("{")) {
            ASSERT_LT(jsonIndex, actualJson.size()) << expected;
            ExpectSameShape(Json::parse(expected), actualJson[jsonIndex++], "$");
        } else if (expected.ends_with(kEllipsis)) {
            // size() counts bytes, and the ellipsis takes three in UTF-8, so exactly that
            // character is cut off.
            EXPECT_THAT(printed, ::testing::HasSubstr(
                                     expected.substr(0, expected.size() - kEllipsis.size())));
        } else {
            // The newline pins the end of the line; its start is left open because Trim took the
            // indentation off the expected text.
            EXPECT_THAT(printed, ::testing::HasSubstr(expected + "\n"));
        }
    }
}

TEST(ToolDocsTest, EveryCommandShownRunsAsShown) {
    const fs::path doc =
        fs::path(__FILE__).parent_path().parent_path().parent_path() / "docs" / "tool.md";
    const auto commands = DocumentedCommands(doc);
    // A document that cannot be opened yields no commands, and without this check the loop would
    // pass having run nothing.
    ASSERT_GE(commands.size(), 20U) << "read " << doc;
    const fs::path link =
        fs::temp_directory_path() / ("vm30-docs-" + std::to_string(::getpid()) + "-link");
    vm30::test::SimulatorProcess sim(link);
    ASSERT_TRUE(sim.Serving());
    for (const DocCommand& command : commands) {
        std::string shown;
        for (const auto& word : command.words) {
            shown += word + " ";
        }
        SCOPED_TRACE("docs/tool.md:" + std::to_string(command.line) + ": " + shown);
        ASSERT_EQ(command.words.front(), "vm30");
        std::vector<std::string> args(command.words.begin() + 1, command.words.end());
        for (auto& arg : args) {
            if (arg == "/dev/ttyUSB0") {
                arg = link.string();
            }
        }
        const auto r = vm30::test::RunProcess(vm30::test::BuildPath("tool/vm30"), args);
        EXPECT_EQ(r.status, command.status) << r.out << r.err;
        ExpectPrinted(command, r.out + r.err);
    }
}

}  // namespace
