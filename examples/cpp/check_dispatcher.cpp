// Runs the dispatcher conformance check on a host's own dispatcher (here
// MinimalDispatcher) over the simulator's line in this process. Exit
// status 0 when it keeps the contract.
#include <dlfcn.h>
#include <vm30/conformance/DispatcherConformance.h>
#include <vm30/protocol/SimulatedLine.h>

#include <cstdio>

#include "MinimalDispatcher.h"

int main() {
    void* module = dlopen(VM30_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "check_dispatcher: %s\n", dlerror());
        return 2;
    }
    auto* getVM30 = reinterpret_cast<decltype(&GetVM30)>(dlsym(module, "GetVM30"));
    if (getVM30 == nullptr) {
        std::fprintf(stderr, "check_dispatcher: %s has no GetVM30\n", VM30_MODULE_PATH);
        return 2;
    }
    // The simulated line on a pseudo-terminal; the driver's configuration 0x49.
    const auto line = vm30::protocol::StartSimulatedLine({});
    MinimalDispatcher dispatcher;
    dispatcher.AssignLine(1, line->DevicePath());

    vm30::conformance::CheckSetup setup;
    setup.factory = getVM30;
    setup.dispatcher = &dispatcher;
    setup.line = line.get();
    setup.channel = 1;
    setup.dispenser = 1;
    const vm30::conformance::Report report = vm30::conformance::CheckDispatcher(setup);
    vm30::conformance::Print(report, stdout);
    dlclose(module);
    return report.Passed() ? 0 : 1;
}
