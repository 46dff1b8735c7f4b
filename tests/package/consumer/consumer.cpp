// A host built against the installed package: it loads the module the
// package points at, creates a driver with a dispatcher of its own and checks
// the identification and one call through the dispatcher's table.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/VM30.h"

namespace {

// Records the one Configure the driver makes when a channel is opened.
class RecordingPort final : public vm30::PortDispatcher {
public:
    std::int32_t Transfer(std::uint8_t, const std::uint8_t*, std::uint8_t, std::uint8_t*,
                          std::uint8_t) override {
        return 1;
    }
    std::int32_t GetLastFailure(std::uint8_t) override { return 1; }
    void SetReplyStatus(std::uint8_t, std::uint8_t) override {}
    std::uint8_t GetLinkState(std::uint8_t) override { return 0; }
    std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) override {
        configured = channel == 3 && mode == 11 && speed == 4800;
        return 42;
    }
    void SetValidator(std::uint8_t, vm30::ReplyValidator) override {}
    void SetSettingsHandler(std::uint8_t, vm30::LineSettingsHandler handler) override {
        handlerSet = static_cast<bool>(handler);
    }

    bool configured = false;
    bool handlerSet = false;
};

int Fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    void* module = ::dlopen(VM30_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "consumer: cannot load %s: %s\n", VM30_MODULE_FILE, ::dlerror());
        return 1;
    }
    using Factory = vm30::TVM30* (*)(std::uint8_t, std::uint32_t, vm30::PortDispatcher*);
    auto factory = reinterpret_cast<Factory>(::dlsym(module, "GetVM30"));
    if (factory == nullptr) {
        return Fail("the module has no GetVM30");
    }

    RecordingPort port;
    vm30::TVM30* driver = factory(0, 0, &port);
    if (driver == nullptr) {
        return Fail("GetVM30 returned no driver");
    }
    const char* info = driver->GetDriverInfo();
    if (info == nullptr || std::strncmp(info, "v2.0#", 5) != 0) {
        return Fail("unexpected identification");
    }
    if (driver->OpenChannel(3) != 42 || !port.configured || !port.handlerSet) {
        return Fail("OpenChannel did not reach the dispatcher as declared in the headers");
    }
    delete driver;
    ::dlclose(module);
    std::printf("loaded %s: identification starts with v2.0#\n", VM30_MODULE_FILE);
    return 0;
}
