// Loading the driver module by name, as a host does, and binding its one
// export. One implementation per platform (ModuleLoaderPosix.cpp: dlopen).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/VM30.h"

namespace vm30::tool {

using GetVM30Function = vm30::TVM30* (*)(std::uint8_t, std::uint32_t, vm30::PortDispatcher*);

class Module {
public:
    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    Module(Module&&) = delete;
    Module& operator=(Module&&) = delete;
    virtual ~Module() = default;

    [[nodiscard]] virtual GetVM30Function Factory() const = 0;
    [[nodiscard]] virtual const std::string& Path() const = 0;
};

// Loads the module at `path` and binds GetVM30. Throws std::runtime_error
// with one line saying what failed.
std::unique_ptr<Module> LoadModule(const std::string& path);

// Where to look when no path is given, in order: beside the program, the
// build tree next to it, the installed library folder, the path the build
// recorded, and finally the plain file name for the system's own search.
std::vector<std::string> DefaultModulePaths(const std::string& programPath);

// The platform's file name of the module.
const char* ModuleFileName();

}  // namespace vm30::tool
