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

// A figure a frame carries: the field as the wire has it (`raw`, its
// decimal digits read as one number) and the value it stands for, raw /
// 10^decimals.
struct Figure {
    std::string name;  // "volume", "money", "price", "counter"
    std::uint64_t raw = 0;
    int decimals = 0;
    [[nodiscard]] double Scaled() const;
    [[nodiscard]] std::string Text() const;  // the value with its decimals
};

struct Explanation {
    std::vector<std::string> lines;  // full explanation, one fact a line
    std::string summary;             // one line, for a trace
    bool checksumHolds = false;
    bool wellFormed = false;  // start byte, length and checksum all right
    // What the frame is, where it tells.
    const protocol::CommandInfo* command = nullptr;
    bool reply = false;
    std::optional<int> dispenser;
    std::vector<Figure> figures;
    std::optional<std::uint8_t> wireStatus;  // a state reply's status byte
};

// The figure of that name, if the frame carries one.
const Figure* FindFigure(const Explanation& explanation, const std::string& name);

// `replyTo` names the command a reply answers when the caller knows it (a
// trace); otherwise the frame's own header bytes tell.
Explanation ExplainFrame(std::span<const std::uint8_t> frame, const Scales& scales,
                         const protocol::CommandInfo* replyTo = nullptr);

}  // namespace vm30::tool
