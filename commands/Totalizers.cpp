// The two cumulative counters of each nozzle: reading both, setting the first.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "commands/FieldEncoding.h"
#include "driver/Messages.h"
#include "driver/VM30.h"
#include "link/FrameLayout.h"

namespace vm30 {

namespace {

// Command codes by nozzle 1..6. In the request columns nozzles 3 and 4 take
// their pair's codes in descending order.
constexpr std::uint8_t kFirstCounterRequests[kNozzleCount] = {0x0D, 0x14, 0x16, 0x15, 0x3C, 0x45};
constexpr std::uint8_t kSecondCounterRequests[kNozzleCount] = {0x2A, 0x2B, 0x2D, 0x2C, 0x3D, 0x46};
constexpr std::uint8_t kCounterSetCommands[kNozzleCount] = {0x50, 0x51, 0x52, 0x53, 0x54, 0x55};

constexpr Extended kCounterScale = 10.0L;

using namespace frame::lengths;

// One buffer for both readings: it holds either request and either reply.
constexpr std::size_t kReadBuffer = std::max(
    {kFirstCounterRequest, kFirstCounterReply, kSecondCounterRequest, kSecondCounterReply});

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

    std::uint8_t body[kReadBuffer] = {address, kFirstCounterRequests[nozzle - 1], 0x00};
    if (Exchange(line, body, kFirstCounterRequest, kFirstCounterReply) != 0) {
        throw ESerialIO(text::kReadFailed);
    }
    if (LinkIsUp(channel)) {
        // Data bytes 3..6: the eight upper digits of the 14-digit counter.
        first = static_cast<double>(
            static_cast<Extended>(DecodePackedDecimal(body, frame::kReplyData + 3, 4)) /
            kCounterScale);
    }

    second = 0.0;
    // The reply has overwritten the body.
    body[frame::kBodyAddress] = address;
    body[frame::kBodyCommand] = kSecondCounterRequests[nozzle - 1];
    body[frame::kBodyDataLength] = 0x00;
    if (Exchange(line, body, kSecondCounterRequest, kSecondCounterReply) != 0) {
        throw ESerialIO(text::kReadFailed);
    }
    if (LinkIsUp(channel)) {
        // Data bytes 2..5: the eight upper digits of the 12-digit counter.
        second = static_cast<double>(
            static_cast<Extended>(DecodePackedDecimal(body, frame::kReplyData + 2, 4)) /
            kCounterScale);
    }
}

void TVM30::SetTotal(std::int32_t channel, std::int32_t dispenser, std::int32_t nozzle,
                     const double& value, std::int32_t, std::int32_t, std::int32_t) {
    CheckDispenser(dispenser);
    CheckChannel(channel);
    std::uint8_t body[std::max(kCounterSetRequest, kPlainReply)] = {EncodeAddressByte(dispenser)};
    CheckNozzle(nozzle);
    body[frame::kBodyCommand] = kCounterSetCommands[nozzle - 1];
    body[frame::kBodyDataLength] = 0x07;
    EncodePackedDecimal(static_cast<Extended>(value) * kCounterScale, 7, 8, 6,
                        body + frame::kBodyData);
    if (Exchange(static_cast<std::uint8_t>(channel), body, kCounterSetRequest, kPlainReply) != 0) {
        throw ESerialIO(text::kSetTotalFailed);
    }
}

}  // namespace vm30
