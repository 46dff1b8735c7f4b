// Windows-1251 and UTF-8 into fixed buffers, over the one Windows-1251 table.
#include "capi/Win1251Text.h"

#include <cstdint>

#include "runtime/Win1251ToUtf8.h"

namespace vm30::capi {

namespace {

// The byte of a code point; '?' where Windows-1251 has none.
char ByteOf(char32_t codePoint) noexcept {
    if (codePoint < 0x80) {
        return static_cast<char>(codePoint);
    }
    for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
        if (win1251::CodePoint(static_cast<unsigned char>(byte)) == codePoint &&
            codePoint != 0xFFFD) {
            return static_cast<char>(byte);
        }
    }
    return '?';
}

// One code point from the front of `text`; malformed input gives
// U+FFFD and consumes one byte.
char32_t NextCodePoint(std::string_view text, std::size_t& i) noexcept {
    // The caller must ensure i < text.size(); i then advances by at least one, which is what ends
    // the caller's loop.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t codePoint = lead;
    if (lead >= 0xF0 && lead < 0xF8) {
        length = 4;
        codePoint = lead & 0x07U;
    } else if (lead >= 0xE0) {
        // Leads from 0xF8 up also land here and get length 0, the mark for an invalid lead. Below,
        // 0x80..0xC1 get it too: stray continuation bytes, and leads that could only encode ASCII
        // in overlong form.
        length = lead < 0xF0 ? 3 : 0;
        codePoint = lead & 0x0FU;
    } else if (lead >= 0xC2) {
        length = 2;
        codePoint = lead & 0x1FU;
    } else if (lead >= 0x80) {
        length = 0;
    }
    // The length is checked before any following byte is read, so a sequence cut off at the end of
    // the text is not read past it.
    if (length == 0 || i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0U) != 0x80U) {
            // Skipping only the lead lets the next byte be decoded afresh: D0 41 gives '?' and
            // then 'A'.
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: D0 90 gives 0x10, then 0x10 << 6 | 0x10 = 0x410.
        codePoint = (codePoint << 6U) | (next & 0x3FU);
    }
    i += length;
    return codePoint;
}

}  // namespace

void Win1251ToUtf8(std::string_view text, char* out, std::size_t size) noexcept {
    if (size == 0) {
        return;
    }
    std::size_t o = 0;
    for (const char c : text) {
        char encoded[3] = {};
        const std::size_t n =
            win1251::EncodeUtf8(win1251::CodePoint(static_cast<unsigned char>(c)), encoded);
        if (o + n >= size) {
            break;
        }
        for (std::size_t k = 0; k < n; ++k) {
            out[o++] = encoded[k];
        }
    }
    out[o] = '\0';
}

void Utf8ToWin1251(std::string_view text, char* out, std::size_t size) noexcept {
    if (size == 0) {
        return;
    }
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size() && o + 1 < size;) {
        out[o++] = ByteOf(NextCodePoint(text, i));
    }
    out[o] = '\0';
}

}  // namespace vm30::capi
