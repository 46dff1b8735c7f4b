// A token bucket: every request takes one token; tokens come back at the
// configured rate up to the burst size. Bounds what any client can make the
// service (and the dispensers behind it) do.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>

namespace vm30::forecourt {

class RateLimiter {
public:
    RateLimiter(double perSecond, double burst)
        : perSecond_(perSecond), burst_(burst), tokens_(burst) {}

    bool Allow() {
        const std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        tokens_ = std::min(burst_, tokens_ + elapsed * perSecond_);
        if (tokens_ < 1.0) {
            return false;
        }
        tokens_ -= 1.0;
        return true;
    }

private:
    std::mutex mutex_;
    double perSecond_;
    double burst_;
    double tokens_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace vm30::forecourt
