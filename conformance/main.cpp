// vm30-conformance: runs the dispatcher conformance check on the station's
// own SerialDispatcher, over a pseudo-terminal served by the simulator in
// this process. Exit status 0 when the dispatcher keeps the contract, 1 on
// a breach, 2 when the check cannot run.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "conformance/DispatcherConformance.h"
#include "dispatcher/SerialDispatcher.h"
#include "driver/ModuleLoader.h"
#include "protocol/SimulatedLine.h"

namespace {

int Check(vm30::conformance::Factory factory, int lateMs, int timeoutMs) {
    vm30::protocol::SimulatedLineOptions lineOptions;
    // One dispenser, number 1, on channel 1: these match the defaults of CheckSetup, which are
    // left unset below.
    lineOptions.dispensers = {1};
    const auto line = vm30::protocol::StartSimulatedLine(lineOptions);
    vm30::station::LineOptions options;
    options.responseTimeout = std::chrono::milliseconds(timeoutMs);
    // Declared after the line, so it is destroyed first, while the simulated device still exists.
    vm30::station::SerialDispatcher dispatcher(options);
    dispatcher.AssignLine(1, line->DevicePath());

    vm30::conformance::CheckSetup setup;
    setup.factory = factory;
    setup.dispatcher = &dispatcher;
    setup.line = line.get();
    setup.lateReplyDelay = std::chrono::milliseconds(lateMs);
    const vm30::conformance::Report report = vm30::conformance::CheckDispatcher(setup);
    vm30::conformance::Print(report, stdout);
    // Tested before Passed, so that a check that could not run exits with 2 and not with a verdict
    // on the dispatcher.
    if (!report.setupFailure.empty()) {
        return 2;
    }
    return report.Passed() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Checks the station's serial dispatcher against the driver's contract"};
    std::string module = vm30::FindModule(argv[0], VM30_BUILD_MODULE_PATH);
    int lateMs = 500;
    int timeoutMs = 150;
    app.add_option("--module", module, "the driver module to load")->capture_default_str();
    app.add_option("--response-timeout", timeoutMs, "the dispatcher's response timeout in ms")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    app.add_option("--late", lateMs, "how late the late reply comes, in ms")
        ->check(CLI::Range(1, 60000))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    if (lateMs <= timeoutMs) {
        std::fprintf(stderr, "vm30-conformance: --late must exceed --response-timeout\n");
        return 2;
    }

    try {
        const vm30::DriverModule loaded(module);
        return Check(loaded.Factory(), lateMs, timeoutMs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vm30-conformance: %s\n", e.what());
    }
    return 2;
}
