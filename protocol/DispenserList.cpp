#include "protocol/DispenserList.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "protocol/Commands.h"

namespace vm30::protocol {

namespace {

bool ToInt(std::string_view text, int& value) {
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

}  // namespace

std::vector<int> ParseDispenserList(std::string_view text) {
    // Each number once, however often the list names it: at most 32.
    std::array<bool, kMaxDispensers + 1> named{};
    std::size_t i = 0;
    while (i <= text.size()) {
        const std::size_t comma = std::min(text.find(',', i), text.size());
        const std::string_view part = text.substr(i, comma - i);
        const std::size_t dash = part.find('-');
        int first = 0;
        int last = 0;
        if (dash == std::string_view::npos) {
            if (!ToInt(part, first)) {
                return {};
            }
            last = first;
        } else if (!ToInt(part.substr(0, dash), first) || !ToInt(part.substr(dash + 1), last)) {
            return {};
        }
        if (first < 1 || last > kMaxDispensers || first > last) {
            return {};
        }
        std::fill(named.begin() + first, named.begin() + last + 1, true);
        i = comma + 1;
    }
    std::vector<int> numbers;
    for (int n = 1; n <= kMaxDispensers; ++n) {
        if (named[static_cast<std::size_t>(n)]) {
            numbers.push_back(n);
        }
    }
    return numbers;
}

}  // namespace vm30::protocol
