// Stand-in for the application object of the platform the module was made
// for: it receives the host's window handle at every driver construction.
// The module opens no window and never reads the handle back.
#pragma once

#include <atomic>
#include <cstdint>

namespace vm30 {

class TApplication {
public:
    void SetHandle(std::uint32_t handle) noexcept;
    [[nodiscard]] std::uint32_t Handle() const noexcept { return handle_.load(); }

private:
    std::atomic<std::uint32_t> handle_{0};
};

// The module's one application object.
TApplication& Application() noexcept;

}  // namespace vm30
