// Delivery presets by volume and by money, and the money preset memory the
// delivery readouts compare with.
#include <algorithm>
#include <cstdint>

#include "commands/FieldEncoding.h"
#include "driver/Limits.h"
#include "driver/Messages.h"
#include "driver/VM30.h"
#include "link/FrameLayout.h"

namespace vm30 {

namespace {

constexpr std::uint8_t kMoneyPresetCommand = 0x05;
constexpr std::uint8_t kVolumePresetCommand = 0x06;

}  // namespace

void TVM30::PresetVolume(std::int32_t channel, std::int32_t dispenser, std::int32_t, std::int32_t,
                         double volume) {
    CheckDispenser(dispenser);
    CheckChannel(channel);
    if (volume > static_cast<double>(limits::kVolumePreset)) {
        throw Exception(text::kVolumeTooLarge);
    }
    // A volume preset cancels the money preset, even if the command then fails.
    PresetAmountOf(channel, dispenser) = 0.0L;
    using frame::lengths::kPlainReply;
    using frame::lengths::kVolumePresetRequest;
    std::uint8_t body[std::max(kVolumePresetRequest, kPlainReply)] = {EncodeAddressByte(dispenser),
                                                                      kVolumePresetCommand, 0x02};
    EncodePackedDecimal(static_cast<Extended>(volume), 2, 4, 0, body + frame::kBodyData);
    if (Exchange(static_cast<std::uint8_t>(channel), body, kVolumePresetRequest, kPlainReply) !=
        0) {
        throw ESerialIO(text::kVolumePresetFailed);
    }
}

void TVM30::PresetAmount(std::int32_t channel, std::int32_t dispenser, std::int32_t, std::int32_t,
                         double amount) {
    CheckDispenser(dispenser);
    CheckChannel(channel);
    if (amount > static_cast<double>(limits::kMoneyPreset)) {
        throw Exception(text::kAmountTooLarge);
    }
    // Stored before encoding: the readouts compare with what was asked for.
    PresetAmountOf(channel, dispenser) = static_cast<Extended>(amount);
    using frame::lengths::kMoneyPresetRequest;
    using frame::lengths::kPlainReply;
    std::uint8_t body[std::max(kMoneyPresetRequest, kPlainReply)] = {EncodeAddressByte(dispenser),
                                                                     kMoneyPresetCommand, 0x03};
    EncodePackedDecimal(static_cast<Extended>(AmountScale) * static_cast<Extended>(amount), 3, 6, 0,
                        body + frame::kBodyData);
    if (Exchange(static_cast<std::uint8_t>(channel), body, kMoneyPresetRequest, kPlainReply) != 0) {
        throw ESerialIO(text::kAmountPresetFailed);
    }
}

}  // namespace vm30
