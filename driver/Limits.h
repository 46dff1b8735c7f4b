// The largest presets and unit price the driver takes. The driver checks its
// arguments against these; a host that refuses a request before it reaches
// the driver reads the same values here.
#pragma once

#include <cstdint>

namespace vm30::limits {

// Single-precision values, compared with the argument before any scaling.
inline constexpr float kVolumePreset = 950.0F;  // litres
inline constexpr float kMoneyPreset = 8800.0F;  // money units

// The highest accepted unit price times the price scale: prices up to
// kHighestScaledPrice / PriceScale go out, higher ones are refused.
inline constexpr long double kHighestScaledPrice = 999.4L;

// The highest unit price with this price scale, as a host compares it.
constexpr double PriceLimit(std::int32_t priceScale) {
    return static_cast<double>(kHighestScaledPrice) / priceScale;
}

}  // namespace vm30::limits
