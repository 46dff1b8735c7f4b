// vm30-conformance: runs the dispatcher conformance check on the station's
// own SerialDispatcher, over a pseudo-terminal served by the simulator in
// this process. Exit status 0 when the dispatcher keeps the contract, 1 on
// a breach, 2 when the check cannot run.
#include <dlfcn.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "conformance/DispatcherConformance.h"
#include "dispatcher/SerialDispatcher.h"
#include "protocol/SimulatedLine.h"

namespace {

// The installed module sits in ../lib beside the program's ../bin; a build
// tree records its own.
std::string DefaultModule(const char* argv0) {
    // The error_code overloads report failure without raising. For /opt/x/bin/vm30-conformance the
    // candidate is /opt/x/lib/libVM30.so. If argv[0] does not resolve to a file, as can happen
    // when the shell found the program through PATH, the build tree's path is used.
    std::error_code error;
    const auto program = std::filesystem::canonical(argv0, error);
    if (!error) {
        const auto installed = program.parent_path().parent_path() / "lib" / "libVM30.so";
        if (std::filesystem::exists(installed, error)) {
            return installed.string();
        }
    }
    return VM30_BUILD_MODULE_PATH;
}

vm30::conformance::Factory Bind(void* module) {
    void* symbol = ::dlsym(module, "GetVM30");
    vm30::conformance::Factory factory = nullptr;
    // dlsym yields an object pointer, so its bytes are copied into the function pointer, which
    // needs equal sizes. A missing symbol stays null for main to test.
    static_assert(sizeof factory == sizeof symbol);
    std::memcpy(&factory, &symbol, sizeof factory);
    return factory;
}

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
    std::string module = DefaultModule(argv[0]);
    int lateMs = 500;
    int timeoutMs = 150;
    app.add_option("--module", module, "the driver module to load")->capture_default_str();
    app.add_option("--response-timeout", timeoutMs, "the dispatcher's response timeout in ms")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    app.add_option("--late", lateMs, "how late the late reply comes, in ms")
        ->check(CLI::Range(1, 60000))
        ->capture_default_str();
    // On --help or a bad option this macro returns from main with CLI11's own exit code.
    CLI11_PARSE(app, argc, argv);
    // Equal values are refused too: the late reply has to arrive after the dispatcher gave up, as
    // with the defaults 500 and 150.
    if (lateMs <= timeoutMs) {
        std::fprintf(stderr, "vm30-conformance: --late must exceed --response-timeout\n");
        return 2;
    }

    // RTLD_NOW resolves every symbol at load, so an incomplete module fails here and not in the
    // middle of a case.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "vm30-conformance: cannot load the module: %s\n", ::dlerror());
        return 2;
    }
    const vm30::conformance::Factory factory = Bind(handle);
    if (factory == nullptr) {
        std::fprintf(stderr, "vm30-conformance: %s has no GetVM30 export\n", module.c_str());
        return 2;
    }
    // Stays 2 if Check raises. By the time the module is closed, Check's dispatcher and line are
    // destroyed and the caught error is released.
    int status = 2;
    try {
        status = Check(factory, lateMs, timeoutMs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vm30-conformance: %s\n", e.what());
    }
    ::dlclose(handle);
    return status;
}
