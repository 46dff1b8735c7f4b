// Explains a protocol frame in words: request or reply, which command, which
// dispenser, the field values (raw and in the configured scales), and
// whether the checksum holds. Used by `decode` and by `--trace`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/Protocol.h"

namespace vm30::tool {

struct Scales {
    int priceScale = 10;
    int amountScale = 100;
};

struct Explanation {
    std::vector<std::string> lines;  // full explanation, one fact a line
    std::string summary;             // one line, for a trace
    bool checksumHolds = false;
    bool wellFormed = false;  // start byte, length and checksum all right
};

// `replyTo` names the command a reply answers when the caller knows it (a
// trace); otherwise the frame's own header bytes tell.
Explanation ExplainFrame(std::span<const std::uint8_t> frame, const Scales& scales,
                         const sim::CommandInfo* replyTo = nullptr);

// "AA 07 0F 00 EA", "AA070F00EA", "aa:07:0f:00:ea" and "0xAA 0x07 ..." all
// give the same bytes. Empty with `error` set when the text is no hex.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text, std::string& error);

std::string Hex(std::span<const std::uint8_t> bytes);

// value / 10^decimals as exact decimal text with at least `keep` decimals.
std::string ScaledDecimal(std::uint64_t value, int decimals, int keep);

int DecimalsOf(int scale);

}  // namespace vm30::tool
