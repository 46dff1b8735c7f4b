// Texts at the service's edges: the driver's messages in UTF-8 and the
// time stamps of records.
#include "forecourt/Text.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "runtime/Win1251ToUtf8.h"

namespace vm30::forecourt {

namespace {

// The calendar in C++ itself: the same on every platform, and thread-safe.
std::tm UtcOf(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<seconds>(time - day)};
    std::tm utc{};
    utc.tm_year = static_cast<int>(date.year()) - 1900;
    utc.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    utc.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    utc.tm_hour = static_cast<int>(clock.hours().count());
    utc.tm_min = static_cast<int>(clock.minutes().count());
    utc.tm_sec = static_cast<int>(clock.seconds().count());
    utc.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    utc.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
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

std::string Utf8FromWin1251(std::string_view text) { return Win1251ToUtf8(text); }

std::string FormatTime(std::chrono::system_clock::time_point time) { return FormatTimeMs(time); }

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
    std::string millis = "000";
    if (text.size() > 20) {
        int fraction = 0;
        if (text[19] != '.' || text.size() < 22 || !Digits(text, 20, text.size() - 21, fraction)) {
            return std::nullopt;
        }
        // Milliseconds, cut (not rounded) so that a time never moves into
        // the next second.
        const std::string_view digits = text.substr(20, text.size() - 21);
        for (std::size_t i = 0; i < 3 && i < digits.size(); ++i) {
            millis[i] = digits[i];
        }
    }
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    return std::string(text.substr(0, 19)) + "." + millis + "Z";
}

}  // namespace vm30::forecourt
