// Lists of dispenser numbers as users type them, "1-4,7": the simulator's
// --dispensers and the tool's watch read them with the same rules.
#pragma once

#include <string_view>
#include <vector>

namespace vm30::protocol {

// Numbers 1..32 and ranges A-B, separated by commas, each number once in
// ascending order however often the list names it; empty on a malformed
// list (an empty part, a number out of range, a range backwards).
std::vector<int> ParseDispenserList(std::string_view text);

}  // namespace vm30::protocol
