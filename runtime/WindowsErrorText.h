// The system's text for a Windows error number (GetLastError), on one line
// for a user's message. Windows only; the serial line and the module loader
// both word their errors with it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>

namespace vm30 {

// The text without the line break and full stop the system adds, or
// "system error <n>" when the system has none.
[[nodiscard]] inline std::string WindowsErrorText(std::uint32_t error) {
    char text[256];
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, text, static_cast<DWORD>(sizeof text), nullptr);
    std::string message(text, length);
    while (!message.empty() &&
           (message.back() == '\r' || message.back() == '\n' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "system error " + std::to_string(error) : message;
}

}  // namespace vm30
