// The tool against vm30-sim as a separate program, on every kind of line:
// dispensers that acknowledge with the reply flag or by sending the request
// back, answering at once or at line speed, behind an adapter that echoes
// and one that does not. Each run of the tool is a new program that knows
// nothing of the line yet, so its first exchange is its command.
//
// CTest labels: threads
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/LineKinds.h"
#include "support/ProcessRunner.h"
#include "support/SimulatorProcess.h"

namespace vm30::test {
namespace {

using ::testing::HasSubstr;

class ToolOnLine : public ::testing::TestWithParam<LineKind> {
protected:
    void SetUp() override {
        simulator_ = std::make_unique<SimulatorProcess>(link_, GetParam().SimulatorArguments());
        ASSERT_TRUE(simulator_->Serving());
    }
    void TearDown() override { simulator_.reset(); }

    ProcessResult Tool(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--port", link_.string()});
        return RunProcess(BuildPath("tool/vm30"), args);
    }

    std::filesystem::path link_ =
        std::filesystem::temp_directory_path() /
        ("vm30-tool-ack-" + std::to_string(::getpid()) + "-" + GetParam().Name());
    std::unique_ptr<SimulatorProcess> simulator_;
};

// Each command must succeed and say what the dispenser then shows; a copy
// taken for an echo would end in "no reply within the response timeout".
TEST_P(ToolOnLine, CommandsWithoutReplyDataSucceed) {
    struct Step {
        std::vector<std::string> args;
        std::string said;
    };
    const Step steps[] = {
        {{"price-level", "1", "1"}, "dispenser 1: price level 1 selected"},
        {{"state", "1"}, "flags: price-level-1"},
        {{"price-level", "1", "0"}, "dispenser 1: price level 0 selected"},
        // The last preset counts: one long enough to still run at the stop.
        {{"preset-amount", "1", "10"}, "dispenser 1: preset 10.00 sent"},
        {{"preset-volume", "1", "900"}, "dispenser 1: preset 900 l sent"},
        {{"start", "1"}, "dispenser 1: started"},
        {{"state", "1"}, "pump state 3 (fuelling"},
        {{"stop", "1"}, "dispenser 1: stop acknowledged; it reports suspended"},
        {{"stop", "1"}, "dispenser 1: stop acknowledged; it reports finished"},
    };
    for (const Step& step : steps) {
        const ProcessResult r = Tool(step.args);
        EXPECT_EQ(r.status, 0) << step.args[0] << ": " << r.err;
        EXPECT_THAT(r.out, HasSubstr(step.said)) << step.args[0];
    }
}

TEST_P(ToolOnLine, TheDemoDeliversOnIt) {
    const ProcessResult r = Tool({"demo", "--allow-port", "--amount", "20"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("money read 20.00 == preset 20.00"));
}

INSTANTIATE_TEST_SUITE_P(Lines, ToolOnLine, ::testing::ValuesIn(AllLineKinds()),
                         [](const auto& param) { return param.param.Name(); });

}  // namespace
}  // namespace vm30::test
