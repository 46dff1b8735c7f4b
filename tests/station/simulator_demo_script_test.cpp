// scripts/demo: it builds only what the demo needs (the targets it names
// and what they are made from: no test, benchmark or fuzzing target) and
// runs a whole delivery on the embedded simulator.
//
// CTest labels: threads
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProcessRunner.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kSource = fs::path(__FILE__).parent_path().parent_path().parent_path();

// The targets the script builds: the words after its --target.
std::vector<std::string> DemoTargets() {
    const std::string script = vm30::test::ReadWholeFile(kSource / "scripts/demo");
    std::smatch found;
    std::vector<std::string> targets;
    if (std::regex_search(script, found, std::regex("--target ([^\\n]*)"))) {
        std::istringstream words(found[1].str());
        for (std::string word; words >> word;) {
            targets.push_back(word);
        }
    }
    return targets;
}

TEST(DemoScriptTest, BuildsOnlyTheToolAndTheModule) {
    const auto targets = DemoTargets();
    ASSERT_EQ(targets, (std::vector<std::string>{"vm30_tool", "vm30_module"}));
    std::vector<std::string> args = {"-C", vm30::test::BuildPath("").string(), "-t", "commands"};
    args.insert(args.end(), targets.begin(), targets.end());
    const auto r = vm30::test::RunProcess("/usr/bin/ninja", args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("tool/main.cpp"));
    EXPECT_THAT(r.out, HasSubstr("libVM30.so"));
    for (const char* unneeded : {"tests/", "gtest", "bench/", "fuzz/", "vm30-sim "}) {
        EXPECT_THAT(r.out, Not(HasSubstr(unneeded))) << unneeded;
    }
}

// The packages of the install-deps group the script asks for: a machine
// that only wants the demo gets no browser, C# runtime or test framework.
TEST(DemoScriptTest, InstallsOnlyWhatTheDemoBuilds) {
    const std::string script = vm30::test::ReadWholeFile(kSource / "scripts/demo");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(script, found, std::regex("scripts/install-deps (\\w+)")));
    const std::string group = found[1].str();
    const std::string deps = vm30::test::ReadWholeFile(kSource / "scripts/install-deps");
    ASSERT_TRUE(std::regex_search(deps, found, std::regex("\n" + group + "=\\(([^)]*)\\)")))
        << "no group " << group;
    std::istringstream words(found[1].str());
    std::vector<std::string> packages;
    for (std::string word; words >> word;) {
        packages.push_back(word);
    }
    EXPECT_THAT(packages, ::testing::Contains("libcli11-dev"));
    for (const char* unneeded : {"chromium", "chromium-driver", "mono-runtime", "mono-mcs",
                                 "googletest", "libgtest-dev", "libsqlite3-dev", "tmux"}) {
        EXPECT_THAT(packages, Not(::testing::Contains(unneeded))) << unneeded;
    }
}

TEST(DemoScriptTest, RunsADeliveryOnTheEmbeddedSimulator) {
    ::setenv("VM30_DEMO_BUILD", vm30::test::BuildPath("").c_str(), 1);
    const auto r = vm30::test::RunProcess(kSource / "scripts/demo", {"--amount", "5"}, 0,
                                          std::chrono::seconds{120});
    ::unsetenv("VM30_DEMO_BUILD");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("money read 5.00 == preset 5.00"));
}

}  // namespace
