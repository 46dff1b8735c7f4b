// Whole-number arguments of the benchmark programs: a typo stops the run
// with one line instead of running with 0.
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vm30::bench {

inline int WholeNumber(std::string_view text, std::string_view option) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        std::fprintf(stderr, "%.*s: '%.*s' is not a whole number\n",
                     static_cast<int>(option.size()), option.data(), static_cast<int>(text.size()),
                     text.data());
        std::exit(2);
    }
    return value;
}

}  // namespace vm30::bench
