// A driver object made in this process rather than by the loaded module's
// GetVM30: the module's own tests, fuzzers and benchmarks link its code and
// build the object directly, and reach the frame exchange that hosts do
// not see. Not installed; hosts get their objects from GetVM30.
#pragma once

#include <cstdint>

#include "driver/VM30.h"

namespace vm30::internal {

// Adds no state and no virtual operation: the table and the layout are
// those of TVM30. Tests that replace an operation derive from it.
class LocalDriver : public TVM30 {
public:
    LocalDriver(std::uint8_t config, std::uint32_t appHandle, PortDispatcher* port)
        : TVM30(config, appHandle, port) {}

    using TVM30::Exchange;
};

static_assert(sizeof(LocalDriver) == sizeof(TVM30));

}  // namespace vm30::internal
