// The driver module, loaded by name as every host loads it: dlopen of
// libVM30.so and its one export, GetVM30. The service calls nothing else of
// the module but the driver object's operation table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver/VM30.h"

namespace vm30::forecourt {

class DriverModule {
public:
    using Factory = TVM30* (*)(std::uint8_t, std::uint32_t, PortDispatcher*);

    // Throws std::runtime_error with one line when the module cannot be
    // loaded or has no GetVM30.
    explicit DriverModule(const std::string& path);
    ~DriverModule();
    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;
    DriverModule(DriverModule&&) = delete;
    DriverModule& operator=(DriverModule&&) = delete;

    // A new driver object; the caller owns it and destroys it with delete.
    [[nodiscard]] std::unique_ptr<TVM30> Create(std::uint8_t config, PortDispatcher& port) const;
    [[nodiscard]] const std::string& Path() const { return path_; }

    // Beside the program, then the build tree's driver folder, the installed
    // library folder, and last the plain name for the system's search.
    static std::string Find(const std::string& programPath);

private:
    void* handle_ = nullptr;
    Factory factory_ = nullptr;
    std::string path_;
};

}  // namespace vm30::forecourt
