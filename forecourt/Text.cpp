/*
 * Converts text byte by byte and time stamps field by field, keeping no state between calls.
 * Windows-1251 bytes become code points, by arithmetic or through a table, and one helper encodes
 * them as UTF-8. Both formatters split a time point in UTC. The parser accepts the output of
 * either and returns the whole-second form, so its results can be compared as plain text with
 * stored times.
 */
#include "forecourt/Text.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace vm30::forecourt {

namespace {

// Code points of 0x80..0xBF in Windows-1251; 0xC0..0xFF are А..я in order.
constexpr std::array<char16_t, 64> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Takes code points up to 0xFFFF, which neither the char16_t table nor the Cyrillic range exceeds,
// so three bytes are enough. For example, 0x0430 gives 0xC0 | 0x10 = 0xD0, then 0x80 | 0x30 =
// 0xB0.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0U | (cp >> 6U)));
        out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
    } else {
        out.push_back(static_cast<char>(0xE0U | (cp >> 12U)));
        out.push_back(static_cast<char>(0x80U | ((cp >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
    }
}

std::tm UtcOf(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    // gmtime_r fills the caller's struct, so threads formatting times at once share no static
    // buffer.
    gmtime_r(&seconds, &utc);
    return utc;
}

// The caller must make sure that from + count lies within the text. On failure out holds the
// digits read so far, so it counts only when true is returned.
bool Digits(std::string_view text, std::size_t from, std::size_t count, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::string Utf8FromWin1251(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else if (byte >= 0xC0) {
            // The upper 64 letters are contiguous in both encodings: 0xE0 becomes 0x0410 + 0x20 =
            // 0x0430.
            AppendUtf8(out, char32_t{0x0410} + (byte - 0xC0U));
        } else {
            AppendUtf8(out, kHigh[byte - 0x80U]);
        }
    }
    return out;
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
    const std::tm utc = UtcOf(time);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string FormatTimeMs(std::chrono::system_clock::time_point time) {
    const std::tm utc = UtcOf(time);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()) % 1000;
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%03dZ", date, static_cast<int>(ms.count()));
    return text;
}

// The length is checked before any fixed position is read, and the upper limit of 30 leaves at
// most nine fraction digits, which fit in an int.
std::optional<std::string> NormaliseTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS then optional .fff then Z
    if (text.size() < 20 || text.size() > 30 || text[4] != '-' || text[7] != '-' ||
        text[10] != 'T' || text[13] != ':' || text[16] != ':' || text.back() != 'Z') {
        return std::nullopt;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!Digits(text, 0, 4, year) || !Digits(text, 5, 2, month) || !Digits(text, 8, 2, day) ||
        !Digits(text, 11, 2, hour) || !Digits(text, 14, 2, minute) ||
        !Digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    if (text.size() > 20) {
        int fraction = 0;
        // At least one digit must stand between the point and the Z: a text of 21 characters
        // ending in ".Z" is refused.
        if (text[19] != '.' || text.size() < 22 || !Digits(text, 20, text.size() - 21, fraction)) {
            return std::nullopt;
        }
    }
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Digits yields no negative values, so hour, minute and second need only an upper bound; a
    // leap second written as 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    // The fraction is cut off, not rounded: 10:00:00.999Z becomes 10:00:00Z.
    return std::string(text.substr(0, 19)) + "Z";
}

}  // namespace vm30::forecourt
