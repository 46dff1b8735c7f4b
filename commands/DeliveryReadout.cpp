// Readout of the running delivery: volume and money, with the stored money
// preset reported when the dispenser's figure comes within tolerance of it.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "commands/FieldEncoding.h"
#include "driver/Messages.h"
#include "driver/VM30.h"
#include "link/FrameLayout.h"

namespace vm30 {

namespace {

constexpr std::uint8_t kTransactionCommand = 0x01;
constexpr int kMoneyField = frame::kReplyData;       // data bytes 0..5
constexpr int kVolumeField = frame::kReplyData + 6;  // data bytes 6..11
constexpr int kFieldWidth = 6;
constexpr Extended kVolumeDivisor = 10000000.0L;
constexpr Extended kMoneyDivisor = 100000.0L;
constexpr Extended kPresetTolerance = 0.11L;

}  // namespace

void TVM30::ReadDeliveryPair(std::int32_t channel, std::int32_t dispenser, double& volume,
                             double& money) {
    // Zeroed before any check, so every failure leaves both at 0.
    volume = 0.0;
    money = 0.0;
    CheckDispenser(dispenser);
    CheckChannel(channel);
    using frame::lengths::kTransactionReply;
    using frame::lengths::kTransactionRequest;
    std::uint8_t body[std::max(kTransactionRequest, kTransactionReply)] = {
        EncodeAddressByte(dispenser), kTransactionCommand, 0x00};
    if (Exchange(static_cast<std::uint8_t>(channel), body, kTransactionRequest,
                 kTransactionReply) != 0) {
        throw ESerialIO(text::kReadFailed);
    }
    if (!LinkIsUp(channel)) {
        return;
    }
    const Extended moneyField = DecodePackedDecimal(body, kMoneyField, kFieldWidth);
    const Extended volumeField = DecodePackedDecimal(body, kVolumeField, kFieldWidth);
    volume = static_cast<double>(volumeField / kVolumeDivisor);
    money = static_cast<double>(moneyField / static_cast<Extended>(AmountScale) / kMoneyDivisor);
    // The dispenser may stop a money preset a little short or long of it;
    // the host is to see the amount it asked for.
    const Extended preset = PresetAmountOf(channel, dispenser);
    if (std::fabs(preset - static_cast<Extended>(money)) < kPresetTolerance) {
        money = static_cast<double>(preset);
    }
}

double TVM30::ReadDelivery(std::int32_t channel, std::int32_t dispenser, double& money) {
    // The same readout; only the way the volume is handed back differs. It
    // is called directly, not through the table: only StartDispenser,
    // StopDispenserEx and GetStateCode forward through it.
    double volume = 0.0;
    money = 0.0;
    TVM30::ReadDeliveryPair(channel, dispenser, volume, money);
    return volume;
}

}  // namespace vm30
