// The stand-in application object that receives the host's window handle.
#include "runtime/Application.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace vm30 {

void TApplication::SetHandle(std::uint32_t handle) noexcept { handle_.store(handle); }

#if defined(_WIN32)
// Window handles carry 32 significant bits; wider handle types hold them
// sign-extended, as the system itself does.
HWND TApplication::Window() const noexcept {
    const auto value = static_cast<std::int32_t>(handle_.load());
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle is an integer here
    return reinterpret_cast<HWND>(static_cast<std::intptr_t>(value));
}
#endif

TApplication& Application() noexcept {
    static TApplication application;
    return application;
}

}  // namespace vm30
