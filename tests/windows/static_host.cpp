// A Windows host built the way README-host.txt says does not work: with the
// C++ runtime linked statically (-static). It loads VM30.dll and calls an
// operation that raises; its own unwinder does not know the module's, so
// the error cannot reach the catch below and the program is ended instead.
// windows_static_host_aborts checks that it never prints "caught".
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

#include "driver/VM30.h"

namespace {

class IdlePort final : public vm30::PortDispatcher {
public:
    std::int32_t Transfer(std::uint8_t, const std::uint8_t*, std::uint8_t, std::uint8_t*,
                          std::uint8_t) override {
        return 1;
    }
    std::int32_t GetLastFailure(std::uint8_t) override { return 1; }
    void SetReplyStatus(std::uint8_t, std::uint8_t) override {}
    std::uint8_t GetLinkState(std::uint8_t) override { return 0; }
    std::int32_t Configure(std::uint8_t, std::int32_t, std::int32_t) override { return 0; }
    void SetValidator(std::uint8_t, vm30::ReplyValidator) override {}
    void SetSettingsHandler(std::uint8_t, vm30::LineSettingsHandler) override {}
};

using Factory = vm30::TVM30* (*)(std::uint8_t, std::uint32_t, vm30::PortDispatcher*);

}  // namespace

int main() {
    HMODULE module = LoadLibraryW(L"VM30.dll");
    if (module == nullptr) {
        std::puts("cannot load VM30.dll");
        return 2;
    }
    auto factory =
        // NOLINTNEXTLINE(bugprone-casting-through-void): GCC refuses the direct cast
        reinterpret_cast<Factory>(reinterpret_cast<void*>(GetProcAddress(module, "GetVM30")));
    if (factory == nullptr) {
        std::puts("no GetVM30");
        return 2;
    }
    IdlePort port;
    vm30::TVM30* driver = factory(0, 0, &port);
    std::puts("calling");
    std::fflush(stdout);
    try {
        driver->AbstractEntry();
    } catch (const vm30::Exception&) {
        std::puts("caught");
        return 0;
    } catch (...) {
        std::puts("caught");
        return 0;
    }
    std::puts("returned");
    return 1;
}
