/*
 * Converts text between Windows-1251 and UTF-8 through one table of the upper 128 characters, with
 * ASCII passing through unchanged. Towards UTF-8 the table is indexed by the byte; the other way
 * each code point is decoded first and then searched for in the same table. Both directions write
 * into a caller's buffer, keep one byte for the terminating NUL and drop what no longer fits,
 * without reporting the cut.
 */
#include "capi/Win1251Text.h"

#include <array>
#include <cstdint>

namespace vm30::capi {

namespace {

// Code points of the bytes 0x80..0xFF.
constexpr std::array<char16_t, 128> kUpperHalf = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  //
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  //
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  //
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  //
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  //
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  //
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  //
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  //
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  //
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  //
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  //
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// The position in the table gives the byte: U+0410 is at index 64, so the result is 0x80 + 64 =
// 0xC0.
char ByteOf(char32_t codePoint) noexcept {
    if (codePoint < 0x80) {
        return static_cast<char>(codePoint);
    }
    for (std::size_t i = 0; i < kUpperHalf.size(); ++i) {
        // The table holds U+FFFD at index 24, for byte 0x98. Without the exclusion malformed UTF-8
        // would come out as 0x98 instead of '?'.
        if (kUpperHalf[i] == codePoint && codePoint != 0xFFFD) {
            return static_cast<char>(0x80 + i);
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
    // With no room even for the NUL, nothing may be written.
    if (size == 0) {
        return;
    }
    std::size_t o = 0;
    for (const char c : text) {
        // Plain char may be signed; without the cast bytes from 0x80 up would be negative and miss
        // the table.
        const auto byte = static_cast<unsigned char>(c);
        const char32_t cp = byte < 0x80 ? char32_t{byte} : char32_t{kUpperHalf[byte - 0x80U]};
        char encoded[3] = {};
        std::size_t n = 0;
        if (cp < 0x80) {
            encoded[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            encoded[n++] = static_cast<char>(0xC0U | (cp >> 6U));
            encoded[n++] = static_cast<char>(0x80U | (cp & 0x3FU));
        } else {
            encoded[n++] = static_cast<char>(0xE0U | (cp >> 12U));
            encoded[n++] = static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU));
            encoded[n++] = static_cast<char>(0x80U | (cp & 0x3FU));
        }
        // Using >= keeps a byte for the NUL and never splits a character: with size 3 one two-byte
        // letter fits, and a second ends the loop.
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
