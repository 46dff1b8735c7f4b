// Copying UTF-8 into a fixed buffer: malformed input repaired, the copy cut
// only between characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace vm30::capi {

// Writes `text` into out[0..size), NUL-terminated: each malformed sequence
// (a stray byte, a sequence cut short, an overlong form, a surrogate, a code
// point above U+10FFFF) becomes U+FFFD; a character that does not fit whole
// is left out with all after it. Returns the bytes written before the NUL.
std::size_t CopyUtf8(std::string_view text, char* out, std::size_t size) noexcept;

}  // namespace vm30::capi
