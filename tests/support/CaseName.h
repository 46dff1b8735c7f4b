// Readable names for parameterised test cases, so that CTest lists
// "Frames/SilenceTest.DispenserKeepsQuiet/bad_checksum" rather than a number
// and a failure names its case.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace vm30::test {

// Letters and digits kept, each run of anything else one underscore.
inline std::string CaseName(std::string_view text) {
    std::string name;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name.empty() ? "empty" : name;
}

// A command line as a case name: its words joined.
inline std::string CaseName(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        text += word + " ";
    }
    return CaseName(std::string_view(text));
}

}  // namespace vm30::test
