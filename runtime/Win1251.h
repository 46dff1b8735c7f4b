// Windows-1251 texts made from readable UTF-8 literals at compile time.
//
//   constexpr const char* text = vm30::Win1251<u8"Текст">;
//
// Only ASCII and the Russian alphabet are mapped; anything else fails to
// compile rather than producing a wrong byte.
#pragma once

#include <array>
#include <cstddef>

namespace vm30 {
namespace detail {

template <std::size_t N>
struct Utf8Literal {
    char8_t bytes[N]{};
    // NOLINTNEXTLINE(google-explicit-constructor,hicpp-explicit-conversions): used as a literal
    consteval Utf8Literal(const char8_t (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            bytes[i] = text[i];
        }
    }
};

// Number of code points before the terminating NUL.
template <std::size_t N>
consteval std::size_t CodePointCount(const Utf8Literal<N>& text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if ((static_cast<unsigned>(text.bytes[i]) & 0xC0U) != 0x80U) {
            ++count;
        }
    }
    return count;
}

consteval unsigned char ToWin1251(char32_t codePoint) {
    if (codePoint < 0x80) {
        return static_cast<unsigned char>(codePoint);
    }
    if (codePoint >= 0x0410 && codePoint <= 0x044F) {  // А..я
        return static_cast<unsigned char>(codePoint - 0x0410 + 0xC0);
    }
    if (codePoint == 0x0401) {  // Ё
        return 0xA8;
    }
    if (codePoint == 0x0451) {  // ё
        return 0xB8;
    }
    throw "character has no Windows-1251 mapping in this table";  // NOLINT: compile-time failure
}

template <Utf8Literal Text>
consteval auto Convert() {
    std::array<char, CodePointCount(Text) + 1> out{};
    std::size_t o = 0;
    for (std::size_t i = 0; Text.bytes[i] != 0;) {
        const auto lead = static_cast<unsigned>(Text.bytes[i]);
        char32_t cp = 0;
        std::size_t extra = 0;
        if (lead < 0x80U) {
            cp = lead;
        } else if ((lead & 0xE0U) == 0xC0U) {
            cp = lead & 0x1FU;
            extra = 1;
        } else if ((lead & 0xF0U) == 0xE0U) {
            cp = lead & 0x0FU;
            extra = 2;
        } else {
            throw "unsupported UTF-8 sequence";  // NOLINT: compile-time failure
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            cp = (cp << 6U) | (static_cast<unsigned>(Text.bytes[i + k]) & 0x3FU);
        }
        i += extra + 1;
        out[o++] = static_cast<char>(ToWin1251(cp));
    }
    out[o] = '\0';
    return out;
}

template <Utf8Literal Text>
inline constexpr auto kWin1251 = Convert<Text>();

}  // namespace detail

// A NUL-terminated Windows-1251 text with static storage.
template <detail::Utf8Literal Text>
inline constexpr const char* Win1251 = detail::kWin1251<Text>.data();

// Its length in bytes, without the NUL.
template <detail::Utf8Literal Text>
inline constexpr std::size_t Win1251Length = detail::kWin1251<Text>.size() - 1;

}  // namespace vm30
