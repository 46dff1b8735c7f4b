// Frame bytes as hex text and back.
#include "protocol/Hex.h"

#include <cctype>
#include <cstdio>

namespace vm30::protocol {

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    // Exactly two digits, the space and the terminating null.
    char pair[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X ", b);
        text += pair;
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text, std::string& error) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    std::size_t i = 0;
    const auto flush = [&]() -> bool {
        // Pairs never span a separator, so "A 07" is refused instead of being read as A0 and a
        // stray 7.
        if (digits.size() % 2 != 0) {
            error = "'" + digits + "' has an odd number of hex digits";
            return false;
        }
        for (std::size_t k = 0; k < digits.size(); k += 2) {
            bytes.push_back(
                static_cast<std::uint8_t>(std::stoul(digits.substr(k, 2), nullptr, 16)));
        }
        digits.clear();
        return true;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == ':' || c == ',' || c == '-' || c == '\t' || c == '\n') {
            if (!flush()) {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        // A prefix counts only at the start of a group: in "0xAA0x07" the second x is refused as
        // no hex digit.
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            digits.empty()) {
            i += 2;
            continue;
        }
        // isxdigit is undefined for negative char values, hence the cast.
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            error = std::string("'") + c + "' is not a hex digit";
            return std::nullopt;
        }
        digits += c;
        ++i;
    }
    // The last group may have no separator after it.
    if (!flush()) {
        return std::nullopt;
    }
    if (bytes.empty()) {
        error = "no bytes given";
        return std::nullopt;
    }
    return bytes;
}

}  // namespace vm30::protocol
