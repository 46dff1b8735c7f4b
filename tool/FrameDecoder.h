// Explains a protocol frame in words: request or reply, which command, which
// dispenser, the field values (raw and in the configured scales), and
// whether the checksum holds. Used by `decode` and by `--trace`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/Commands.h"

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
                         const protocol::CommandInfo* replyTo = nullptr);

}  // namespace vm30::tool
