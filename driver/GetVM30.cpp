// The module's only export.
#include "driver/VM30.h"

// C linkage keeps the exported name unmangled, so it can be looked up as GetVM30.
extern "C" VM30_EXPORT vm30::TVM30* GetVM30(std::uint8_t config, std::uint32_t appHandle,
                                            vm30::PortDispatcher* port) {
    return new vm30::TVM30(config, appHandle, port);
}
