// Scaling of prices, amounts and counters is done in x86 extended precision
// (64-bit significand). A target without it would round differently from
// the dispensers' expectations, so refuse to build there.
#pragma once

#include <limits>

namespace vm30 {

using Extended = long double;

static_assert(std::numeric_limits<Extended>::digits == 64,
              "the driver needs the 80-bit extended long double of x86 targets");

}  // namespace vm30
