// The time source of the dispenser model. Deliveries grow with the clock, so
// in-process tests give the model a manual clock and step it themselves.
#pragma once

#include <atomic>
#include <chrono>

namespace vm30::sim {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    Clock(Clock&&) = delete;
    Clock& operator=(Clock&&) = delete;
    virtual ~Clock() = default;

    [[nodiscard]] virtual TimePoint Now() const = 0;
};

class SteadyClock final : public Clock {
public:
    [[nodiscard]] TimePoint Now() const override { return std::chrono::steady_clock::now(); }

    static const SteadyClock& Instance() {
        static const SteadyClock clock;
        return clock;
    }
};

// Moves only when told to. Safe to step from one thread while the
// pseudo-terminal server reads it from another.
class ManualClock final : public Clock {
public:
    [[nodiscard]] TimePoint Now() const override {
        return TimePoint(Duration(ticks_.load(std::memory_order_acquire)));
    }
    void Advance(Duration by) { ticks_.fetch_add(by.count(), std::memory_order_acq_rel); }

private:
    std::atomic<Duration::rep> ticks_{0};
};

}  // namespace vm30::sim
