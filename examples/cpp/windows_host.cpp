// A Windows host in one file: loads VM30.dll from beside the program, reads
// dispenser 1 on channel 1 through the station's serial dispatcher on a COM
// port and prints its state. Build it with the module's toolchain
// (mingw-w64 i686, posix threads, -shared-libgcc); see README-host.txt.
//   windows_host COM3
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <vm30/dispatcher/SerialDispatcher.h>
#include <vm30/driver/VM30.h>
#include <vm30/runtime/Win1251ToUtf8.h>
#include <windows.h>

#include <cstdio>
#include <string>

using Factory = vm30::TVM30* (*)(std::uint8_t, std::uint32_t, vm30::PortDispatcher*);

int Show(vm30::TVM30& driver) {
    try {
        vm30::DispenserState state{};
        driver.GetState(1, 1, 0, state);
        std::printf("dispenser 1: pump state %u\n", static_cast<unsigned>(state.PumpState));
        return 0;
    } catch (const vm30::Exception& e) {  // caught by type: same runtime DLLs
        std::fprintf(stderr, "windows_host: %s\n", vm30::Win1251ToUtf8(e.what()).c_str());
        return 1;
    }
}

int main(int argc, char** argv) {
    const std::string port = std::string("\\\\.\\") + (argc > 1 ? argv[1] : "COM1");
    HMODULE module = LoadLibraryW(L"VM30.dll");
    if (module == nullptr) {
        std::fprintf(stderr, "windows_host: cannot load VM30.dll (error %lu)\n", GetLastError());
        return 1;
    }
    auto factory =
        reinterpret_cast<Factory>(reinterpret_cast<void*>(GetProcAddress(module, "GetVM30")));
    if (factory == nullptr) {
        std::fprintf(stderr, "windows_host: VM30.dll has no GetVM30\n");
        return 1;
    }
    int status = 1;
    {
        vm30::station::SerialDispatcher lines;  // outlives the driver
        lines.AssignLine(1, port);
        vm30::TVM30* driver = factory(0x49, 0, &lines);
        std::printf("%s\n", vm30::Win1251ToUtf8(driver->GetDriverInfo()).c_str());
        if (const std::int32_t code = driver->OpenChannel(1); code != 0) {
            std::fprintf(stderr, "windows_host: %s\n", lines.DescribeFailure(1, code).c_str());
        } else {
            status = Show(*driver);
        }
        delete driver;  // before FreeLibrary
    }
    FreeLibrary(module);
    return status;
}
