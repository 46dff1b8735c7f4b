// The dispenser protocol as a dispenser sees it: frame layout, command codes
// with their request and reply sizes, address bytes and packed decimal
// fields. The simulator answers from this table and the tool's frame decoder
// explains frames with it. Deliberately independent of the driver's own
// encoders, so that the simulator can catch their faults.
//
// Request frame: AA  address  code  L  data[L]  checksum
// Reply frame:   AA  address  code|0x80  L  data[L]  checksum
// The checksum makes every byte after the start byte sum to 0 modulo 256.
// The reply flag in the second header byte keeps a reply from ever reading
// as a request: on a shared line every dispenser hears the replies too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vm30::sim {

inline constexpr std::uint8_t kStartByte = 0xAA;
inline constexpr std::uint8_t kReplyFlag = 0x80;
inline constexpr std::size_t kFrameOverhead = 5;  // start, two header bytes, L, checksum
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

// Two's complement of the 8-bit sum: bytes and checksum sum to 0.
constexpr std::uint8_t Checksum(std::span<const std::uint8_t> bytes) noexcept {
    unsigned sum = 0;
    for (const std::uint8_t b : bytes) {
        sum += b;
    }
    return static_cast<std::uint8_t>(0x100U - (sum & 0xFFU));
}

// True when the bytes after the start byte sum to 0 modulo 256.
constexpr bool ChecksumHolds(std::span<const std::uint8_t> frame) noexcept {
    unsigned sum = 0;
    for (std::size_t i = 1; i < frame.size(); ++i) {
        sum += frame[i];
    }
    return (sum & 0xFFU) == 0;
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

// Packed decimal, least significant digit pair in byte 0. Values wrap at the
// field's width, as a dispenser's counters do.
constexpr void EncodeBcd(std::uint64_t value, std::span<std::uint8_t> out) noexcept {
    for (auto& byte : out) {
        const auto pair = static_cast<unsigned>(value % 100U);
        value /= 100U;
        byte = static_cast<std::uint8_t>(((pair / 10U) << 4U) | (pair % 10U));
    }
}

// Strict decoding: a nibble above 9 is no digit, and a dispenser refuses it.
constexpr std::optional<std::uint64_t> DecodeBcd(std::span<const std::uint8_t> in) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = in.size(); i-- > 0;) {
        const std::uint64_t high = in[i] >> 4U;
        const std::uint64_t low = in[i] & 0x0FU;
        if (high > 9 || low > 9) {
            return std::nullopt;
        }
        value = value * 100U + high * 10U + low;
    }
    return value;
}

// Lenient decoding as the driver reads replies: nibbles 0xA..0xF count as 10..15.
constexpr std::uint64_t DecodeBcdLenient(std::span<const std::uint8_t> in) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = in.size(); i-- > 0;) {
        const std::uint64_t high = in[i] >> 4U;
        value = value * 100U + high * 10U + (in[i] & 0x0FU);
    }
    return value;
}

}  // namespace vm30::sim
