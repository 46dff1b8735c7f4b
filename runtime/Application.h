// Stand-in for the application object of the platform the module was made
// for: it receives the host's window handle at every driver construction.
// The module opens no window and never reads the handle back.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(_WIN32)
// The window handle type of <windows.h>, declared here so that the driver's
// headers do not pull in the whole Windows API.
struct HWND__;  // NOLINT(bugprone-reserved-identifier): <windows.h>'s own name
#endif

namespace vm30 {

class TApplication {
public:
    void SetHandle(std::uint32_t handle) noexcept;
    [[nodiscard]] std::uint32_t Handle() const noexcept { return handle_.load(); }
#if defined(_WIN32)
    // The host's application window, as the window that anything the module
    // showed would belong to. Nothing is shown: it is kept, never used.
    [[nodiscard]] HWND__* Window() const noexcept;
#endif

private:
    std::atomic<std::uint32_t> handle_{0};
};

// The module's one application object.
TApplication& Application() noexcept;

}  // namespace vm30
