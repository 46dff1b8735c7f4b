// On Windows the host's window handle reaches the application object as a
// real window handle; the driver sends nothing to that window.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "runtime/Application.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>

#include "driver/LocalDriver.h"
#include "driver/VM30.h"
#include "support/ScriptedDispatcher.h"

namespace {

using vm30::Application;

// A message-only window that counts what it is sent: the host's window.
class HostWindow {
public:
    HostWindow() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &HostWindow::Procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"VM30TestHost";
        RegisterClassW(&windowClass);
        handle = CreateWindowExW(0, L"VM30TestHost", L"host", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 windowClass.hInstance, nullptr);
    }
    ~HostWindow() {
        if (handle != nullptr) {
            DestroyWindow(handle);
        }
    }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;
    HostWindow(HostWindow&&) = delete;
    HostWindow& operator=(HostWindow&&) = delete;

    // Messages received from now on, posted ones included.
    static int Received() {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
            DispatchMessageW(&message);
        }
        return received;
    }

    [[nodiscard]] std::uint32_t Value() const {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
    }

    HWND handle = nullptr;
    static inline int received = 0;

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
        ++received;
        return DefWindowProcW(window, message, w, l);
    }
};

TEST(Application, TheDriverHandsTheHostWindowToTheApplicationObject) {
    HostWindow host;
    ASSERT_NE(host.handle, nullptr) << "CreateWindowEx failed: " << GetLastError();
    vm30::test::ScriptedDispatcher port;
    const int before = HostWindow::Received();

    vm30::internal::LocalDriver driver(0x00, host.Value(), &port);
    EXPECT_EQ(Application().Window(), host.handle);
    EXPECT_NE(IsWindow(Application().Window()), FALSE);
    EXPECT_EQ(driver.StartDispenser(2, 7, 0), 0);
    EXPECT_EQ(driver.OpenChannel(2), 0);
    EXPECT_EQ(HostWindow::Received(), before) << "the driver sent messages to the host's window";

    // Every construction hands its handle over again.
    vm30::internal::LocalDriver windowless(0x00, 0, &port);
    EXPECT_EQ(Application().Window(), nullptr);
    EXPECT_EQ(Application().Handle(), 0U);
}

}  // namespace
