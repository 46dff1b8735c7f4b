// Frame bytes as hex text and back, as traces print them and users type them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vm30::protocol {

// "AA 07 0F 00 EA": two upper-case digits a byte, one space between.
std::string Hex(std::span<const std::uint8_t> bytes);

// "AA 07 0F 00 EA", "AA070F00EA", "aa:07:0f:00:ea" and "0xAA 0x07 ..." all
// give the same bytes. Empty with `error` set when the text is no hex.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text, std::string& error);

}  // namespace vm30::protocol
