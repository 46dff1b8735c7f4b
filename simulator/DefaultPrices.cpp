// The unit prices a simulated dispenser's nozzles start with.
#include "simulator/DefaultPrices.h"

namespace vm30::sim {

void SetDefaultPrices(DispenserLine& line) {
    for (const int dispenser : line.Config().dispensers) {
        for (int nozzle = 1; nozzle <= kNozzles; ++nozzle) {
            const auto& fields = kDefaultPriceFields[static_cast<std::size_t>(nozzle - 1)];
            for (int level = 0; level < 2; ++level) {
                line.SetPriceField(dispenser, nozzle, level,
                                   fields[static_cast<std::size_t>(level)]);
            }
        }
    }
}

}  // namespace vm30::sim
