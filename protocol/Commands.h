// The commands as a dispenser sees them: codes with their request and reply
// data sizes, the reply flag, address bytes and the checksum check. The
// simulator answers from this table and the tool's frame decoder explains
// frames with it. Deliberately independent of the driver's own encoders, so
// that the simulator can catch their faults; the frame layout itself comes
// from link/FrameLayout.h.
//
// Request frame: AA  address  code  L  data[L]  checksum
// Reply frame:   AA  address  code|0x80  L  data[L]  checksum
// The reply flag in the second header byte keeps a reply from ever reading
// as a request: on a shared line every dispenser hears the replies too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "link/FrameLayout.h"

namespace vm30::protocol {

inline constexpr std::uint8_t kReplyFlag = 0x80;
inline constexpr int kMaxDispensers = 32;
inline constexpr int kNozzles = 6;

enum class Command : std::uint8_t {
    TransactionData,
    Start,
    Stop,
    MoneyPreset,
    VolumePreset,
    State,
    FirstCounter,
    SecondCounter,
    SetCounter,
    Price,
    PriceLevel,
    PriceMode,
};

struct CommandInfo {
    std::uint8_t code;
    Command command;
    std::uint8_t nozzle;       // 1..6 for per-nozzle codes, else 0
    std::uint8_t level;        // price level of Price and PriceLevel codes
    std::uint8_t requestData;  // data bytes of the request
    std::uint8_t replyData;    // data bytes of the reply
    std::string_view name;
};

// Nozzles 3 and 4 take their pair's codes in descending order in the price
// and counter request columns.
inline constexpr std::array<CommandInfo, 39> kCommands{{
    {0x01, Command::TransactionData, 0, 0, 0, 15, "transaction data request"},
    {0x02, Command::Start, 0, 0, 0, 0, "start"},
    {0x03, Command::Stop, 0, 0, 0, 0, "stop"},
    {0x05, Command::MoneyPreset, 0, 0, 3, 0, "money preset"},
    {0x06, Command::VolumePreset, 0, 0, 2, 0, "volume preset"},
    {0x0F, Command::State, 0, 0, 0, 3, "state request"},
    {0x0D, Command::FirstCounter, 1, 0, 0, 7, "first counter request"},
    {0x14, Command::FirstCounter, 2, 0, 0, 7, "first counter request"},
    {0x16, Command::FirstCounter, 3, 0, 0, 7, "first counter request"},
    {0x15, Command::FirstCounter, 4, 0, 0, 7, "first counter request"},
    {0x3C, Command::FirstCounter, 5, 0, 0, 7, "first counter request"},
    {0x45, Command::FirstCounter, 6, 0, 0, 7, "first counter request"},
    {0x2A, Command::SecondCounter, 1, 0, 0, 6, "second counter request"},
    {0x2B, Command::SecondCounter, 2, 0, 0, 6, "second counter request"},
    {0x2D, Command::SecondCounter, 3, 0, 0, 6, "second counter request"},
    {0x2C, Command::SecondCounter, 4, 0, 0, 6, "second counter request"},
    {0x3D, Command::SecondCounter, 5, 0, 0, 6, "second counter request"},
    {0x46, Command::SecondCounter, 6, 0, 0, 6, "second counter request"},
    {0x50, Command::SetCounter, 1, 0, 7, 0, "counter set"},
    {0x51, Command::SetCounter, 2, 0, 7, 0, "counter set"},
    {0x52, Command::SetCounter, 3, 0, 7, 0, "counter set"},
    {0x53, Command::SetCounter, 4, 0, 7, 0, "counter set"},
    {0x54, Command::SetCounter, 5, 0, 7, 0, "counter set"},
    {0x55, Command::SetCounter, 6, 0, 7, 0, "counter set"},
    {0x1B, Command::Price, 1, 0, 2, 0, "price"},
    {0x1C, Command::Price, 2, 0, 2, 0, "price"},
    {0x1E, Command::Price, 3, 0, 2, 0, "price"},
    {0x1D, Command::Price, 4, 0, 2, 0, "price"},
    {0x2F, Command::Price, 5, 0, 2, 0, "price"},
    {0x41, Command::Price, 6, 0, 2, 0, "price"},
    {0x1F, Command::Price, 1, 1, 2, 0, "price"},
    {0x20, Command::Price, 2, 1, 2, 0, "price"},
    {0x22, Command::Price, 3, 1, 2, 0, "price"},
    {0x21, Command::Price, 4, 1, 2, 0, "price"},
    {0x40, Command::Price, 5, 1, 2, 0, "price"},
    {0x42, Command::Price, 6, 1, 2, 0, "price"},
    {0x24, Command::PriceLevel, 0, 0, 0, 0, "price level"},
    {0x25, Command::PriceLevel, 0, 1, 0, 0, "price level"},
    {0x28, Command::PriceMode, 0, 0, 1, 0, "price mode"},
}};

constexpr const CommandInfo* FindCommand(std::uint8_t code) noexcept {
    for (const auto& info : kCommands) {
        if (info.code == code) {
            return &info;
        }
    }
    return nullptr;
}

// Bytes of a whole frame (start byte to checksum) with `dataLength` data
// bytes; requests and replies have the same shape.
constexpr std::size_t FrameSize(std::size_t dataLength) noexcept {
    return frame::kReplyOverhead + dataLength;
}

// True when the bytes after the start byte sum to 0 modulo 256: the last
// byte is the checksum of the ones between.
constexpr bool ChecksumHolds(std::span<const std::uint8_t> frame) noexcept {
    return frame.size() >= 2 && frame::Checksum(frame.data() + 1, frame.size() - 2) == frame.back();
}

// Dispenser number as two decimal digits, tens in the high nibble.
constexpr std::uint8_t AddressByte(int dispenser) noexcept {
    return static_cast<std::uint8_t>(((dispenser / 10) << 4) | (dispenser % 10));
}

// The dispenser an address byte names, if it is a valid 1..32.
constexpr std::optional<int> DispenserOf(std::uint8_t address) noexcept {
    const int tens = address >> 4;
    const int units = address & 0x0F;
    if (tens > 9 || units > 9) {
        return std::nullopt;
    }
    const int number = tens * 10 + units;
    if (number < 1 || number > kMaxDispensers) {
        return std::nullopt;
    }
    return number;
}

}  // namespace vm30::protocol
