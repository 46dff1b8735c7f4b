#include "runtime/Application.h"

namespace vm30 {

void TApplication::SetHandle(std::uint32_t handle) noexcept { handle_.store(handle); }

TApplication& Application() noexcept {
    static TApplication application;
    return application;
}

}  // namespace vm30
