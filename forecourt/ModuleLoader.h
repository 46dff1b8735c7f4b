// The driver module as the service loads it: the shared loader
// (driver/ModuleLoader.h), and driver objects made from it. The service
// calls nothing else of the module but the driver object's operation table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver/ModuleLoader.h"
#include "driver/VM30.h"

namespace vm30::forecourt {

class DriverModule : public vm30::DriverModule {
public:
    // Throws ModuleError (a std::runtime_error) with one line when the
    // module cannot be loaded or has no GetVM30.
    using vm30::DriverModule::DriverModule;

    // A new driver object; the caller owns it and destroys it with delete.
    [[nodiscard]] std::unique_ptr<TVM30> Create(std::uint8_t config, PortDispatcher& port) const;

    // Beside the program, then the build tree's driver folder, the installed
    // library folder, the build's own module, and last the plain name for
    // the system's search.
    static std::string Find(const std::string& programPath);
};

}  // namespace vm30::forecourt
