// The two cumulative counters of each nozzle: reading both, setting the first.
#include <cstdint>

#include "commands/FieldEncoding.h"
#include "driver/Messages.h"
#include "driver/VM30.h"

namespace vm30 {

namespace {

// Command codes by nozzle 1..6. In the request columns nozzles 3 and 4 take
// their pair's codes in descending order.
constexpr std::uint8_t kFirstCounterRequests[kNozzleCount] = {0x0D, 0x14, 0x16, 0x15, 0x3C, 0x45};
constexpr std::uint8_t kSecondCounterRequests[kNozzleCount] = {0x2A, 0x2B, 0x2D, 0x2C, 0x3D, 0x46};
constexpr std::uint8_t kCounterSetCommands[kNozzleCount] = {0x50, 0x51, 0x52, 0x53, 0x54, 0x55};

constexpr std::uint8_t kFirstReplyLength = 12;
constexpr std::uint8_t kSecondReplyLength = 11;
constexpr std::uint8_t kSetReplyLength = 5;
constexpr int kReplyData = 4;
constexpr Extended kCounterScale = 10.0L;

}  // namespace

void TVM30::ReadTotals(std::int32_t channel, std::int32_t dispenser, std::int32_t nozzle,
                       double& first, double& second, std::int32_t, std::int32_t) {
    // The channel is checked with the dispenser, before the first output is
    // zeroed: a call that names no dispenser or channel writes nothing.
    CheckDispenser(dispenser);
    CheckChannel(channel);
    first = 0.0;
    CheckNozzle(nozzle);
    const auto line = static_cast<std::uint8_t>(channel);
    const std::uint8_t address = EncodeAddressByte(dispenser);

    std::uint8_t body[kFirstReplyLength] = {address, kFirstCounterRequests[nozzle - 1], 0x00};
    if (Exchange(line, body, 3, kFirstReplyLength) != 0) {
        throw ESerialIO(text::kReadFailed);
    }
    if (LinkIsUp(channel)) {
        // Data bytes 3..6: the eight upper digits of the 14-digit counter.
        first = static_cast<double>(
            static_cast<Extended>(DecodePackedDecimal(body, kReplyData + 3, 4)) / kCounterScale);
    }

    second = 0.0;
    // The reply has overwritten the body.
    body[0] = address;
    body[1] = kSecondCounterRequests[nozzle - 1];
    body[2] = 0x00;
    if (Exchange(line, body, 3, kSecondReplyLength) != 0) {
        throw ESerialIO(text::kReadFailed);
    }
    if (LinkIsUp(channel)) {
        // Data bytes 2..5: the eight upper digits of the 12-digit counter.
        second = static_cast<double>(
            static_cast<Extended>(DecodePackedDecimal(body, kReplyData + 2, 4)) / kCounterScale);
    }
}

void TVM30::SetTotal(std::int32_t channel, std::int32_t dispenser, std::int32_t nozzle,
                     const double& value, std::int32_t, std::int32_t, std::int32_t) {
    CheckDispenser(dispenser);
    CheckChannel(channel);
    std::uint8_t body[10] = {EncodeAddressByte(dispenser)};
    CheckNozzle(nozzle);
    body[1] = kCounterSetCommands[nozzle - 1];
    body[2] = 0x07;
    EncodePackedDecimal(static_cast<Extended>(value) * kCounterScale, 7, 8, 6, body + 3);
    if (Exchange(static_cast<std::uint8_t>(channel), body, 10, kSetReplyLength) != 0) {
        throw ESerialIO(text::kSetTotalFailed);
    }
}

}  // namespace vm30
