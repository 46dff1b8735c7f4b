// The tool's help laid out for a terminal of 80 columns: descriptions are
// wrapped at word boundaries beside their option or command, and the
// top-level help points to `vm30 help COMMAND`.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace vm30::tool {

inline constexpr std::size_t kHelpWidth = 80;

// Text cut into lines of at most `width` characters at spaces; a word
// longer than that keeps a line of its own. Newlines already in the text
// are kept.
std::string WrapText(const std::string& text, std::size_t width);

// The formatter the tool's app and every subcommand use.
std::shared_ptr<CLI::Formatter> MakeHelpFormatter();

}  // namespace vm30::tool
