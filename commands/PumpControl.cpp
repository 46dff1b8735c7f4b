// Pump control and state: start, stop and the state request, and the three
// operations that forward to them through the object's own table.
#include <algorithm>
#include <cstdint>

#include "commands/FieldEncoding.h"
#include "driver/Messages.h"
#include "driver/VM30.h"
#include "link/FrameLayout.h"

namespace vm30 {

namespace {

constexpr std::uint8_t kStartCommand = 0x02;
constexpr std::uint8_t kStopCommand = 0x03;
constexpr std::uint8_t kStateCommand = 0x0F;

using namespace frame::lengths;

}  // namespace

// Dispenser number, then channel (1..20), both before anything is sent: a
// call that names no dispenser or no channel touches nothing.
std::int32_t TVM30::StartDispenserEx(std::int32_t channel, std::int32_t dispenser, std::int32_t,
                                     std::int32_t) {
    CheckDispenser(dispenser);
    CheckChannel(channel);
    std::uint8_t body[std::max(kStartRequest, kPlainReply)] = {EncodeAddressByte(dispenser),
                                                               kStartCommand, 0x00};
    if (Exchange(static_cast<std::uint8_t>(channel), body, kStartRequest, kPlainReply) != 0) {
        throw ESerialIO(text::kCantStart);
    }
    return 0;
}

void TVM30::StopDispenser(std::int32_t channel, std::int32_t dispenser, std::int32_t) {
    CheckDispenser(dispenser);
    CheckChannel(channel);
    std::uint8_t body[std::max(kStopRequest, kPlainReply)] = {EncodeAddressByte(dispenser),
                                                              kStopCommand, 0x00};
    if (Exchange(static_cast<std::uint8_t>(channel), body, kStopRequest, kPlainReply) != 0) {
        throw ESerialIO(text::kCantStop);
    }
}

void TVM30::GetState(std::uint8_t channel, std::uint8_t dispenser, std::int32_t,
                     DispenserState& state) {
    // No dispenser check: the low byte of the number, 0..255, is encoded as
    // it is. The channel comes first, since it selects the link state read
    // below.
    CheckChannel(channel);
    std::uint8_t body[std::max(kStateRequest, kStateReply)] = {EncodeAddressByte(dispenser),
                                                               kStateCommand, 0x00};
    if (Exchange(channel, body, kStateRequest, kStateReply) != 0) {
        throw ESerialIO(text::kCantGetState);
    }
    state.StatusByte = 0;
    state.Reserved1 = 0;
    if (!LinkIsUp(channel)) {
        return;
    }
    const std::uint8_t status = body[frame::kReplyData];
    const std::uint8_t low = frame::SwapPumpStates3And4(status & 0x07U);
    state.StatusByte = static_cast<std::uint8_t>((status & 0xF8U) | low);
    state.PumpState = low;
    state.Reserved15 = 0;
}

std::int32_t TVM30::StartDispenser(std::int32_t channel, std::int32_t dispenser, std::int32_t) {
    return StartDispenserEx(channel, dispenser, 1, 1);
}

void TVM30::StopDispenserEx(std::int32_t channel, std::int32_t dispenser, std::int32_t,
                            std::uint8_t extra) {
    StopDispenser(channel, dispenser, extra);
}

std::uint8_t TVM30::GetStateCode(std::uint8_t channel, std::uint8_t dispenser) {
    // Zeroed, so a replacement GetState that leaves byte 0 alone gives 0
    // rather than whatever the stack held.
    DispenserState state{};
    GetState(channel, dispenser, 1, state);
    return state.StatusByte;
}

}  // namespace vm30
