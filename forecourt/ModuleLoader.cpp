// Driver objects made from the loaded module, and where the service looks
// for the module.
#include "forecourt/ModuleLoader.h"

namespace vm30::forecourt {

std::unique_ptr<TVM30> DriverModule::Create(std::uint8_t config, PortDispatcher& port) const {
    return std::unique_ptr<TVM30>(Factory()(config, 0, &port));
}

std::string DriverModule::Find(const std::string& programPath) {
    return FindModule(programPath, VM30_BUILD_MODULE_PATH);
}

}  // namespace vm30::forecourt
