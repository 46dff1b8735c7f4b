// The protocol's frame layout, in one place: the start byte, where the body
// and the reply keep their fields, the checksum, the request and reply
// lengths of every command, and the swap of pump states 3 and 4 on the wire.
// The driver's commands and validator, the station's dispatcher and
// simulator, the benchmarks and the tests all read the layout from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vm30::frame {

// First byte of every request and reply frame; it does not enter the checksum.
inline constexpr std::uint8_t kStartByte = 0xAA;

// Request body: address byte, command code, data length L, L data bytes.
inline constexpr std::size_t kBodyAddress = 0;
inline constexpr std::size_t kBodyCommand = 1;
inline constexpr std::size_t kBodyDataLength = 2;
inline constexpr std::size_t kBodyData = 3;
// The request frame (start byte + body + checksum) must fit in 255 bytes.
inline constexpr std::size_t kMaxBodyLength = 253;
// Start byte and checksum around the body.
inline constexpr std::size_t kRequestOverhead = 2;

// Reply frame: start byte, two header bytes, data length L, L data bytes,
// checksum. Header byte 1 is the address byte the dispenser repeats.
inline constexpr std::size_t kReplyStart = 0;
inline constexpr std::size_t kReplyAddress = 1;
inline constexpr std::size_t kReplyCommand = 2;
inline constexpr std::size_t kReplyDataLength = 3;
inline constexpr std::size_t kReplyData = 4;
// Start byte, two header bytes, data length and checksum.
inline constexpr std::size_t kReplyOverhead = 5;
// A reply shorter than this carries no data length to judge.
inline constexpr std::size_t kMinJudgedReply = 4;

// Body length of a request with `dataLength` data bytes.
constexpr std::uint8_t RequestLength(std::size_t dataLength) {
    return static_cast<std::uint8_t>(kBodyData + dataLength);
}

// Frame length of a reply with `dataLength` data bytes.
constexpr std::uint8_t ReplyLength(std::size_t dataLength) {
    return static_cast<std::uint8_t>(kReplyOverhead + dataLength);
}

// Two's complement of the 8-bit sum: the summed bytes and the checksum
// together add up to 0 modulo 256.
constexpr std::uint8_t Checksum(const std::uint8_t* bytes, std::size_t count) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum = static_cast<std::uint8_t>(sum + bytes[i]);
    }
    return static_cast<std::uint8_t>(0x100U - sum);
}

// The dispenser sends pump states 3 and 4 in each other's place; this swap
// turns a wire code into a host code and back (applying it twice is a no-op).
constexpr std::uint8_t SwapPumpStates3And4(std::uint8_t low) noexcept {
    if (low == 3) {
        return 4;
    }
    if (low == 4) {
        return 3;
    }
    return low;
}

// Request and reply lengths of each command (body bytes sent, frame bytes
// collected), by the number of data bytes each carries.
namespace lengths {
inline constexpr std::uint8_t kPlainReply = ReplyLength(0);

inline constexpr std::uint8_t kStartRequest = RequestLength(0);
inline constexpr std::uint8_t kStopRequest = RequestLength(0);
inline constexpr std::uint8_t kStateRequest = RequestLength(0);
inline constexpr std::uint8_t kStateReply = ReplyLength(3);

inline constexpr std::uint8_t kVolumePresetRequest = RequestLength(2);
inline constexpr std::uint8_t kMoneyPresetRequest = RequestLength(3);

inline constexpr std::uint8_t kPriceModeRequest = RequestLength(1);
inline constexpr std::uint8_t kPriceRequest = RequestLength(2);
inline constexpr std::uint8_t kPriceLevelRequest = RequestLength(0);

inline constexpr std::uint8_t kTransactionRequest = RequestLength(0);
inline constexpr std::uint8_t kTransactionReply = ReplyLength(15);

inline constexpr std::uint8_t kFirstCounterRequest = RequestLength(0);
inline constexpr std::uint8_t kFirstCounterReply = ReplyLength(7);
inline constexpr std::uint8_t kSecondCounterRequest = RequestLength(0);
inline constexpr std::uint8_t kSecondCounterReply = ReplyLength(6);
inline constexpr std::uint8_t kCounterSetRequest = RequestLength(7);
}  // namespace lengths

static_assert(lengths::kStateReply == 8);
static_assert(lengths::kTransactionReply == 20);
static_assert(lengths::kFirstCounterReply == 12 && lengths::kSecondCounterReply == 11);
static_assert(lengths::kCounterSetRequest == 10 && lengths::kMoneyPresetRequest == 6);

}  // namespace vm30::frame
