// What the Windows line tests share: Win32 and the test framework, the
// state request they send, and the clock they time its exchanges with.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace vm30::station::windows_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The state request for a dispenser 1..39; its reply has 8 bytes.
inline std::vector<std::uint8_t> StateRequest(std::uint8_t address) {
    const auto checksum = static_cast<std::uint8_t>(0x100U - (address + 0x0FU) % 0x100U);
    return {0xAA, address, 0x0F, 0x00, checksum};
}
inline constexpr std::uint8_t kStateReplyLength = 8;

inline long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

}  // namespace vm30::station::windows_test
