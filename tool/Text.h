// The driver speaks Windows-1251; the terminal speaks whatever its locale
// says. Conversion happens once, at the edge, for every text shown.
#pragma once

#include <string>
#include <string_view>

namespace vm30::tool {

// Sets up the locale from the environment; call once at start.
void InitTerminalEncoding();

// A Windows-1251 text in the terminal's encoding; characters the terminal
// cannot show are transliterated or replaced by '?'.
std::string FromWin1251(std::string_view text);

}  // namespace vm30::tool
