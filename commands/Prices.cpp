// Unit prices per nozzle and price level, and selection of the price level.
#include <algorithm>
#include <cstdint>

#include "commands/FieldEncoding.h"
#include "driver/Limits.h"
#include "driver/Messages.h"
#include "driver/VM30.h"
#include "link/FrameLayout.h"

namespace vm30 {

namespace {

constexpr std::uint8_t kPriceModeCommand = 0x28;
constexpr std::uint8_t kSelectLevel0Command = 0x24;
constexpr std::uint8_t kSelectLevel1Command = 0x25;
constexpr Extended kFieldMultiplier = 10.0L;

// Price command codes by price level, then nozzle 1..6. Nozzles 3 and 4
// take their pair's codes in descending order.
constexpr std::uint8_t kPriceCommands[2][kNozzleCount] = {
    {0x1B, 0x1C, 0x1E, 0x1D, 0x2F, 0x41},
    {0x1F, 0x20, 0x22, 0x21, 0x40, 0x42},
};

using namespace frame::lengths;

}  // namespace

void TVM30::SetPrice(std::int32_t channel, std::int32_t dispenser, std::int32_t nozzle,
                     std::int32_t level, std::int32_t, double price) {
    // Both before the price-mode command: it never goes to a dispenser or
    // channel that does not exist.
    CheckDispenser(dispenser);
    CheckChannel(channel);
    const auto line = static_cast<std::uint8_t>(channel);
    if (SendPriceMode) {
        // Preparatory only: the price command alone decides success, so any
        // failure of this one is deliberately dropped.
        try {
            std::uint8_t mode[std::max(kPriceModeRequest, kPlainReply)] = {
                EncodeAddressByte(dispenser), kPriceModeCommand, 0x01, 0x01};
            static_cast<void>(Exchange(line, mode, kPriceModeRequest, kPlainReply));
        } catch (...) {  // NOLINT(bugprone-empty-catch)
        }
    }
    const Extended limit = limits::kHighestScaledPrice / static_cast<Extended>(PriceScale);
    if (!(static_cast<Extended>(price) <= limit)) {  // NaN fails too
        throw Exception(text::kPriceTooLarge);
    }
    CheckPriceLevel(level);
    std::uint8_t body[std::max(kPriceRequest, kPlainReply)] = {EncodeAddressByte(dispenser)};
    CheckNozzle(nozzle);
    body[frame::kBodyCommand] = kPriceCommands[level][nozzle - 1];
    body[frame::kBodyDataLength] = 0x02;
    EncodePackedDecimal(
        static_cast<Extended>(PriceScale) * static_cast<Extended>(price) * kFieldMultiplier, 2, 4,
        0, body + frame::kBodyData);
    if (Exchange(line, body, kPriceRequest, kPlainReply) != 0) {
        throw ESerialIO(text::kPriceFailed);
    }
}

// Sent addressed, like every other command: address byte, level code, no
// data, answered by a plain five-byte reply. A form without the address
// byte would reach the dispenser numbered like the level code instead.
std::int32_t TVM30::SelectPriceLevel(std::int32_t channel, std::int32_t dispenser,
                                     std::int32_t level) {
    CheckDispenser(dispenser);
    CheckChannel(channel);
    CheckPriceLevel(level);
    std::uint8_t body[std::max(kPriceLevelRequest, kPlainReply)] = {
        EncodeAddressByte(dispenser), level == 0 ? kSelectLevel0Command : kSelectLevel1Command,
        0x00};
    if (Exchange(static_cast<std::uint8_t>(channel), body, kPriceLevelRequest, kPlainReply) != 0) {
        throw ESerialIO(level == 0 ? text::kPriceLevel1Failed : text::kPriceLevel2Failed);
    }
    return 0;
}

}  // namespace vm30
