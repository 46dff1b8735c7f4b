// Wire integers as exact decimal text in the configured scales, and back.
#include "protocol/DecimalText.h"

namespace vm30::protocol {

int DecimalsOf(int scale) {
    int decimals = 0;
    for (int s = scale; s >= 10; s /= 10) {
        ++decimals;
    }
    return decimals;
}

std::string ScaledDecimal(std::uint64_t value, int decimals, int keep) {
    std::string digits = std::to_string(value);
    if (decimals <= 0) {
        return digits;
    }
    const auto places = static_cast<std::size_t>(decimals);
    // Leaves a digit before the point: 5 with two decimals becomes 005, then 0.05.
    if (digits.size() <= places) {
        digits.insert(0, places + 1 - digits.size(), '0');
    }
    std::string text =
        digits.substr(0, digits.size() - places) + "." + digits.substr(digits.size() - places);
    // Shortest length allowed: with two decimals and keep 1, 1500 stops at 15.0.
    const auto minimum = text.size() - places + static_cast<std::size_t>(keep);
    while (text.size() > minimum && text.back() == '0') {
        text.pop_back();
    }
    if (text.back() == '.') {
        text.pop_back();
    }
    return text;
}

}  // namespace vm30::protocol
