// The unit prices a simulated dispenser's nozzles start with, so that a
// delivery started without setting prices first shows money growing. Kept
// as price fields (four digits), which fit every price scale: at price
// scale 10 nozzle 1 costs 52.90 at level 0 and 53.50 at level 1; at price
// scale 100, 5.290 and 5.350.
#pragma once

#include <array>
#include <cstdint>

#include "simulator/Line.h"

namespace vm30::sim {

// Per nozzle 1..6: the price field at level 0 and at level 1.
inline constexpr std::array<std::array<std::uint16_t, 2>, kNozzles> kDefaultPriceFields{{
    {5290, 5350},
    {5640, 5700},
    {6190, 6250},
    {5870, 5930},
    {7250, 7310},
    {4990, 5050},
}};

// Sets the default prices on every nozzle of every dispenser on the line.
void SetDefaultPrices(DispenserLine& line);

}  // namespace vm30::sim
