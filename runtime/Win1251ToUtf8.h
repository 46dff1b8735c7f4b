// The driver's texts (its identification and every error message) are
// Windows-1251 bytes. A host that shows them on a UTF-8 terminal, log or web
// page converts them with this:
//
//   std::puts(vm30::Win1251ToUtf8(error.what()).c_str());
//
// Header only, C++17, no allocation beyond the returned string. The one
// byte Windows-1251 leaves unassigned (0x98) becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vm30 {

namespace win1251 {

// Code points of the bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F.
inline constexpr char16_t kUpperHalf[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

inline constexpr char32_t CodePoint(unsigned char byte) {
    if (byte < 0x80) {
        return byte;
    }
    if (byte >= 0xC0) {
        return char32_t{0x0410} + (byte - 0xC0U);
    }
    return kUpperHalf[byte - 0x80U];
}

// Every code point here lies below U+10000: one to three UTF-8 bytes,
// written to `out`; returns how many.
inline std::size_t EncodeUtf8(char32_t cp, char (&out)[3]) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0U | (cp >> 6U));
        out[1] = static_cast<char>(0x80U | (cp & 0x3FU));
        return 2;
    }
    out[0] = static_cast<char>(0xE0U | (cp >> 12U));
    out[1] = static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU));
    out[2] = static_cast<char>(0x80U | (cp & 0x3FU));
    return 3;
}

inline void AppendUtf8(std::string& out, char32_t cp) {
    char bytes[3] = {};
    out.append(bytes, EncodeUtf8(cp, bytes));
}

}  // namespace win1251

// The UTF-8 form of a Windows-1251 text.
inline std::string Win1251ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        win1251::AppendUtf8(out, win1251::CodePoint(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace vm30
