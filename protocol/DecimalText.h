// Quantities as decimal text, exactly: the wire's integers shown in the
// scales the configuration byte sets, without a detour through floating
// point.
#pragma once

#include <cstdint>
#include <string>

namespace vm30::protocol {

// Decimal places of a scale that is a power of ten (1 -> 0, 100 -> 2).
int DecimalsOf(int scale);

// value / 10^decimals as exact decimal text with at least `keep` decimals:
// trailing zeros beyond `keep` are dropped, and the point with them.
std::string ScaledDecimal(std::uint64_t value, int decimals, int keep);

}  // namespace vm30::protocol
