// The emergency stop's latch, shared by the forecourt and every poller: set
// by an emergency stop, it refuses anything that could start fuel until it
// is released. The store keeps it across restarts (Forecourt).
#pragma once

#include <atomic>

namespace vm30::forecourt {

class EmergencyLatch {
public:
    [[nodiscard]] bool Latched() const { return latched_.load(std::memory_order_acquire); }
    void Set(bool latched) { latched_.store(latched, std::memory_order_release); }

private:
    std::atomic<bool> latched_{false};
};

}  // namespace vm30::forecourt
