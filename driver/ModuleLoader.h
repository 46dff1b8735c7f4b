// The driver module loaded by path as every host loads it, with its one
// export GetVM30 bound, and where to look for it when no path is given. The
// tool, the C interface, the conformance check and the forecourt all load it
// through this; it is no part of the module. One file per platform
// (ModuleLoaderPosix.cpp: dlopen; ModuleLoaderWin32.cpp: LoadLibraryEx).
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/VM30.h"

namespace vm30 {

using GetVM30Function = decltype(&::GetVM30);

// The file does not load, or it has no GetVM30: one line saying which.
class ModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DriverModule {
public:
    // Loads the module at `utf8Path` and binds GetVM30; throws ModuleError.
    explicit DriverModule(const std::string& utf8Path);
    ~DriverModule();
    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;
    DriverModule(DriverModule&&) = delete;
    DriverModule& operator=(DriverModule&&) = delete;

    [[nodiscard]] GetVM30Function Factory() const noexcept { return factory_; }
    [[nodiscard]] const std::string& Path() const noexcept { return path_; }

private:
    void* handle_ = nullptr;
    GetVM30Function factory_ = nullptr;
    std::string path_;
};

// The platform's file name of the module: libVM30.so, VM30.dll.
[[nodiscard]] const char* ModuleFileName() noexcept;

// Where to look when no path is given, in order: beside the program, the
// build tree's driver folder next to it, the installed library folder (not
// on Windows, where the module sits beside the programs), `buildPath` when
// given (the module the build recorded; not on Windows), and last the plain
// file name for the system's own search.
[[nodiscard]] std::vector<std::string> ModuleSearchPaths(const std::string& programPath,
                                                         const char* buildPath);

// The first of those that exists, else the plain file name.
[[nodiscard]] inline std::string FindModule(const std::string& programPath, const char* buildPath) {
    std::vector<std::string> paths = ModuleSearchPaths(programPath, buildPath);
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
        std::error_code error;
        if (std::filesystem::exists(paths[i], error)) {
            return paths[i];
        }
    }
    return paths.back();
}

}  // namespace vm30
