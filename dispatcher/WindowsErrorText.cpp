/*
 * Formats the system's message into a fixed buffer, trims its end and falls back to the number
 * when nothing is left.
 */
#include "dispatcher/WindowsErrorText.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vm30::station {

std::string WindowsErrorText(std::uint32_t error) {
    char text[256];
    // No insert arguments are passed, so placeholders such as %1 must stay unexpanded; a failed
    // call returns length 0.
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

}  // namespace vm30::station
