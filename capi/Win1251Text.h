// Windows-1251 and UTF-8: the module speaks the first, hosts the second.
// Conversions write into the caller's fixed buffer, NUL-terminated, and cut
// at a character boundary when it is full.
#pragma once

#include <cstddef>
#include <string_view>

namespace vm30::capi {

// Every Windows-1251 byte becomes its character (0x98, which has none,
// becomes U+FFFD).
void Win1251ToUtf8(std::string_view text, char* out, std::size_t size) noexcept;

// Characters without a Windows-1251 byte, and malformed UTF-8, become '?'.
void Utf8ToWin1251(std::string_view text, char* out, std::size_t size) noexcept;

}  // namespace vm30::capi
