// VM30.dll bound as a Windows host binds it: LoadLibrary on the module
// beside the program, GetProcAddress("GetVM30"), then calls through the
// object's table. The host has none of the module's code, only its
// headers; errors cross the boundary both ways and are caught by type.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/VM30.h"
#include "support/ScriptedDispatcher.h"

namespace {

using vm30::TVM30;
using vm30::test::Raise;
using vm30::test::ScriptedDispatcher;
using vm30::test::Step;
using Factory = TVM30* (*)(std::uint8_t, std::uint32_t, vm30::PortDispatcher*);

// The names in the export directory of a loaded image.
std::vector<std::string> ExportedNames(HMODULE module) {
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::vector<std::string> names;
    if (entry.Size == 0) {
        return names;
    }
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    const auto* nameTable = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        names.emplace_back(reinterpret_cast<const char*>(base + nameTable[i]));
    }
    // Exports by number only would not show up as names.
    EXPECT_EQ(exports->NumberOfFunctions, exports->NumberOfNames);
    return names;
}

// The module whose image holds the address.
HMODULE ModuleOf(const void* address) {
    HMODULE module = nullptr;
    const BOOL found = GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        static_cast<LPCWSTR>(address), &module);
    return found != FALSE ? module : nullptr;
}

class WindowsHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        module = LoadLibraryW(L"VM30.dll");
        ASSERT_NE(module, nullptr) << "LoadLibrary failed: " << GetLastError();
        factory =
            // NOLINTNEXTLINE(bugprone-casting-through-void): GCC refuses the direct cast
            reinterpret_cast<Factory>(reinterpret_cast<void*>(GetProcAddress(module, "GetVM30")));
        ASSERT_NE(factory, nullptr) << "GetProcAddress failed: " << GetLastError();
    }
    static void TearDownTestSuite() {
        if (module != nullptr) {
            EXPECT_NE(FreeLibrary(module), FALSE);
            module = nullptr;
            factory = nullptr;
        }
    }
    void SetUp() override {
        if (factory == nullptr) {
            GTEST_SKIP() << "module not loaded";
        }
        driver = factory(0x00, 0, &port);
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override { delete driver; }

    // The message of the error of exactly type E that `call` raises; any
    // other type, a sibling or the base included, is a failure.
    template <typename E, typename Call>
    static std::string Caught(Call call) {
        try {
            call();
        } catch (const E& e) {
            EXPECT_EQ(typeid(e), typeid(E)) << "caught a descendant of the expected type";
            EXPECT_STREQ(e.what(), e.Message().c_str());
            return e.Message();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "raised another type: " << typeid(e).name() << ": " << e.what();
            return {};
        } catch (...) {
            ADD_FAILURE() << "raised something that is no std::exception";
            return {};
        }
        ADD_FAILURE() << "raised nothing";
        return {};
    }

    static inline HMODULE module = nullptr;
    static inline Factory factory = nullptr;
    ScriptedDispatcher port;
    TVM30* driver = nullptr;
};

TEST_F(WindowsHost, TheModuleExportsOnlyGetVM30ByName) {
    EXPECT_EQ(ExportedNames(module), std::vector<std::string>{"GetVM30"});
    // Decorated or mangled spellings a host might try find nothing.
    for (const char* name : {"_GetVM30", "GetVM30@12", "_GetVM30@12", "_ZN4vm3011ApplicationEv",
                             "_ZN4vm305TVM308ExchangeEhPhhh"}) {
        EXPECT_EQ(GetProcAddress(module, name), nullptr) << name;
    }
}

TEST_F(WindowsHost, TheDriverComesFromTheModuleAndRunsOnTheHostDispatcher) {
    // The object's operation table lives in VM30.dll, not in this program.
    const void* table = nullptr;
    std::memcpy(&table, static_cast<const void*>(driver), sizeof table);
    EXPECT_EQ(ModuleOf(table), module);

    constexpr unsigned char kInfo[] = {0x76, 0x32, 0x2E, 0x30, 0x23, 0xCF, 0xF0, 0xEE, 0xF2,
                                       0xEE, 0xEA, 0xEE, 0xEB, 0x20, 0xEA, 0xEE, 0xEB, 0xEE,
                                       0xED, 0xEA, 0xE8, 0x20, 0x4C, 0x4F, 0x52, 0x4B, 0x00};
    EXPECT_EQ(std::memcmp(driver->GetDriverInfo(), kInfo, sizeof kInfo), 0);

    EXPECT_EQ(driver->StartDispenser(2, 7, 0), 0);
    EXPECT_EQ(port.SentFrames(),
              (std::vector<std::vector<std::uint8_t>>{{0xAA, 0x07, 0x02, 0x00, 0xF7}}));

    // The two callbacks the module registers run module code from the host.
    port.configureResult = 5;
    EXPECT_EQ(driver->OpenChannel(3), 5);
    ASSERT_TRUE(port.settingsHandler);
    EXPECT_EQ(port.settingsHandler(3), 5);
    Step judged;
    judged.callValidator = true;
    port.script.push_back(judged);
    static_cast<void>(driver->GetStateCode(2, 7));
    ASSERT_TRUE(port.lastValidatorResult.has_value());
    EXPECT_TRUE(*port.lastValidatorResult);
}

// The extended-precision arithmetic of the module holds in the Windows
// build: a price whose double lies just below a half rounds down, and a
// readout within 0.11 of the money preset reads as the preset.
TEST_F(WindowsHost, PriceAndReadoutInExtendedPrecision) {
    driver->SetPrice(2, 7, 1, 0, 0, 12.35);  // field 123, not 124
    EXPECT_EQ(port.SentFrames().back(),
              (std::vector<std::uint8_t>{0xAA, 0x07, 0x1B, 0x02, 0x23, 0x01, 0xB8}));

    TVM30* scaled = factory(0x02, 0, &port);  // AmountScale 100
    scaled->PresetAmount(2, 7, 0, 0, 500.0);
    EXPECT_EQ(port.SentFrames().back(),
              (std::vector<std::uint8_t>{0xAA, 0x07, 0x05, 0x03, 0x00, 0x00, 0x05, 0xEC}));

    // The 12-digit money field, lowest digit pair first, then a volume of
    // 45.67 and three bytes that are not read.
    auto readout = [](std::uint64_t money) {
        std::vector<std::uint8_t> data;
        for (int i = 0; i < 6; ++i, money /= 100) {
            const auto pair = static_cast<unsigned>(money % 100);
            data.push_back(static_cast<std::uint8_t>((pair / 10) << 4 | pair % 10));
        }
        data.insert(data.end(), {0x00, 0x00, 0x70, 0x56, 0x04, 0x00, 0x00, 0x00, 0x00});
        return data;
    };
    const struct {
        std::uint64_t field;
        double money;
    } cases[] = {
        {4999000000, 500.0},   // 499.90
        {5001000000, 500.0},   // 500.10
        {4998900000, 499.89},  // just more than 0.11 away
        {5001100000, 500.11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        port.QueueData(readout(c.field));
        double money = -1;
        EXPECT_EQ(scaled->ReadDelivery(2, 7, money), 45.67);
        EXPECT_EQ(money, c.money);
    }
    delete scaled;
}

TEST_F(WindowsHost, ModuleErrorsAreCaughtByTheirTypes) {
    EXPECT_FALSE(Caught<vm30::EAbstractError>([&] { driver->AbstractEntry(); }).empty());
    // "Номер колонки ..." in Windows-1251.
    EXPECT_EQ(Caught<vm30::Exception>([&] {
                  static_cast<void>(driver->StartDispenserEx(2, 33, 1, 1));
              }).substr(0, 5),
              "\xCD\xEE\xEC\xE5\xF0");
    EXPECT_FALSE(
        Caught<vm30::EConvertError>([&] { driver->SetTotal(2, 7, 1, 1e7, 0, 0, 0); }).empty());

    Step failed;
    failed.result = 17;
    port.script.push_back(failed);
    EXPECT_EQ(Caught<vm30::ESerialIO>([&] { static_cast<void>(driver->StartDispenser(2, 7, 0)); }),
              "Can't START POMP");

    // The same error, caught through its bases.
    port.script.push_back(failed);
    try {
        driver->StopDispenser(2, 7, 0);
        ADD_FAILURE() << "raised nothing";
    } catch (const vm30::Exception& e) {
        EXPECT_NE(dynamic_cast<const vm30::ESerialIO*>(&e), nullptr);
        EXPECT_EQ(e.Message(), "Can't STOP POMP");
    }
    port.script.push_back(failed);
    try {
        driver->StopDispenser(2, 7, 0);
        ADD_FAILURE() << "raised nothing";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Can't STOP POMP");
    }
}

// Errors the host raises in its dispatcher unwind through the module's
// frames: the module catches the host's own Exception by type and reports
// the failure; anything else reaches the host unchanged.
TEST_F(WindowsHost, HostErrorsCrossTheModuleBothWays) {
    Step hostException;
    hostException.raise = Raise::DriverException;
    port.script.push_back(hostException);
    EXPECT_EQ(Caught<vm30::ESerialIO>([&] { driver->StopDispenser(2, 7, 0); }), "Can't STOP POMP");

    Step foreign;
    foreign.raise = Raise::ForeignObject;
    port.script.push_back(foreign);
    EXPECT_THROW(driver->StopDispenser(2, 7, 0), std::runtime_error);

    // Still usable afterwards: nothing was left half done by the unwinding.
    EXPECT_EQ(driver->StartDispenser(2, 7, 0), 0);
}

BOOL CALLBACK CountOwnWindow(HWND window, LPARAM counter) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) {
        ++*reinterpret_cast<int*>(counter);  // NOLINT(performance-no-int-to-ptr): LPARAM
    }
    return TRUE;
}

// Top-level and message-only windows that belong to this process.
int WindowsOfThisProcess() {
    int count = 0;
    EnumWindows(&CountOwnWindow, reinterpret_cast<LPARAM>(&count));
    for (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); window != nullptr;
         window = FindWindowExW(HWND_MESSAGE, window, nullptr, nullptr)) {
        CountOwnWindow(window, reinterpret_cast<LPARAM>(&count));
    }
    return count;
}

// The host's window handle goes in; the module makes no window of its own.
TEST_F(WindowsHost, TheModuleOpensNoWindow) {
    const int before = WindowsOfThisProcess();
    TVM30* withWindow = factory(0x00, 0x00010046, &port);
    EXPECT_EQ(withWindow->StartDispenser(2, 7, 0), 0);
    EXPECT_EQ(withWindow->OpenChannel(2), 0);
    EXPECT_EQ(WindowsOfThisProcess(), before);
    delete withWindow;

    // The count does see a window this process makes.
    HWND probe = CreateWindowExW(0, L"STATIC", L"probe", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(WindowsOfThisProcess(), before + 1);
    DestroyWindow(probe);
}

}  // namespace
