// What the configuration byte given to GetVM30 means: the price and amount
// scales and the price-mode switch. The driver and the simulator both read
// the byte through this one rule.
#pragma once

#include <cstdint>

namespace vm30 {

struct ConfigurationScales {
    std::int32_t priceScale;   // 10^e, e from bits 0-1
    std::int32_t amountScale;  // 10^a from bits 2-3 when bit 6 is set, else priceScale
    bool sendPriceMode;        // bit 7: price-mode command before every price
};

inline constexpr std::uint8_t kSendPriceModeBit = 0x80;
inline constexpr std::uint8_t kAmountExponentSelectBit = 0x40;

constexpr std::int32_t PowerOfTen(unsigned exponent) {
    std::int32_t value = 1;
    for (unsigned i = 0; i < exponent; ++i) {
        value *= 10;
    }
    return value;
}

// Exponent 3 means a scale of 1000: every reader treats it as the power of
// ten it is.
constexpr ConfigurationScales DecodeConfiguration(std::uint8_t config) {
    const std::int32_t price = PowerOfTen(config & 0x03U);
    const std::int32_t amount =
        (config & kAmountExponentSelectBit) != 0 ? PowerOfTen((config >> 2U) & 0x03U) : price;
    return {price, amount, (config & kSendPriceModeBit) != 0};
}

static_assert(DecodeConfiguration(0x03).priceScale == 1000);
static_assert(DecodeConfiguration(0x46).amountScale == 10);
static_assert(DecodeConfiguration(0x82).sendPriceMode);

}  // namespace vm30
