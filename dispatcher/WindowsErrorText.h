// The system's text for a Windows error number (GetLastError), on one line
// for a user's message. Windows only; the serial line and the tool's module
// loader both word their errors with it.
#pragma once

#include <cstdint>
#include <string>

namespace vm30::station {

// The text without the line break and full stop the system adds, or
// "system error <n>" when the system has none.
[[nodiscard]] std::string WindowsErrorText(std::uint32_t error);

}  // namespace vm30::station
