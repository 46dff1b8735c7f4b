// The readers of the numbers a user types, and how a command ends.
#include "tool/Arguments.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vm30::tool {

long long ParseInteger(const std::string& text, const std::string& what, long long min,
                       long long max) {
    long long value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    int base = 10;
    // "0x1F" is read as 31; a bare "0x" stays decimal, stops at the x and is rejected.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        begin += 2;
        base = 16;
    }
    const auto result = std::from_chars(begin, end, value, base);
    if (text.empty() || result.ec == std::errc::invalid_argument || result.ptr != end) {
        throw UsageError(what + ": '" + text + "' is not a whole number");
    }
    // On overflow from_chars leaves value at 0, which may lie within min..max, so the error code
    // must be tested too.
    if (result.ec == std::errc::result_out_of_range || value < min || value > max) {
        throw UsageError(what + ": " + text + " is outside " + std::to_string(min) + ".." +
                         std::to_string(max));
    }
    return value;
}

double ParseReal(const std::string& text, const std::string& what) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // from_chars accepts "inf" and "nan", hence the finiteness test.
    if (text.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) {
        throw UsageError(what + ": '" + text + "' is not a number");
    }
    return value;
}

int ParseDispenser(const std::string& text) {
    return static_cast<int>(ParseInteger(text, "dispenser", 1, 32));
}

int ParseNozzle(const std::string& text) {
    return static_cast<int>(ParseInteger(text, "nozzle", 1, 6));
}

int ParseLevel(const std::string& text) {
    return static_cast<int>(ParseInteger(text, "price level", 0, 1));
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace vm30::tool
