// vm30-forecourt's command line as a newcomer gets it wrong: each mistake
// is one line on standard error and exit status 2, as the tool and the
// simulator answer; help is status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/CaseName.h"
#include "support/ProcessRunner.h"

namespace vm30::forecourt::test {
namespace {

using ::testing::HasSubstr;

struct BadCase {
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << vm30::test::CaseName(c.args); }

class BadCommandLine : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadCommandLine, IsOneLineAndStatusTwo) {
    const BadCase& c = GetParam();
    const auto r = vm30::test::RunProcess(VM30_FORECOURT_PATH, c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith("vm30-forecourt: "));
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadCommandLine,
    ::testing::Values(BadCase{{"--bogus"}, "--bogus"}, BadCase{{"extra"}, "extra"},
                      BadCase{{"--port", "70000"}, "--port"}, BadCase{{"--port"}, "--port"},
                      BadCase{{"--config", "/nonexistent/forecourt.toml"}, "does not exist"}),
    [](const ::testing::TestParamInfo<BadCase>& param) {
        return vm30::test::CaseName(param.param.args);
    });

TEST(CommandLine, HelpIsStatusZero) {
    const auto r = vm30::test::RunProcess(VM30_FORECOURT_PATH, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("--config"));
}

}  // namespace
}  // namespace vm30::forecourt::test
