// Loading the driver module on POSIX systems: dlopen and dlsym.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "driver/ModuleLoader.h"

namespace vm30 {

DriverModule::DriverModule(const std::string& utf8Path)
    : handle_(::dlopen(utf8Path.c_str(), RTLD_NOW | RTLD_LOCAL)), path_(utf8Path) {
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        throw ModuleError("cannot load the module: " +
                          std::string(why != nullptr ? why : utf8Path));
    }
    void* symbol = ::dlsym(handle_, "GetVM30");
    if (symbol == nullptr) {
        ::dlclose(handle_);
        throw ModuleError("the module " + utf8Path + " has no GetVM30 export");
    }
    // The export is bound by name and called through a pointer of its type.
    static_assert(sizeof(factory_) == sizeof(symbol));
    std::memcpy(&factory_, &symbol, sizeof(factory_));
}

DriverModule::~DriverModule() { ::dlclose(handle_); }

const char* ModuleFileName() noexcept { return "libVM30.so"; }

std::vector<std::string> ModuleSearchPaths(const std::string& programPath, const char* buildPath) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path program = fs::canonical(fs::path(programPath), error);
    if (error) {
        program = fs::path(programPath);
    }
    const fs::path dir = program.parent_path();
    std::vector<std::string> paths = {
        (dir / ModuleFileName()).string(),
        (dir.parent_path() / "driver" / ModuleFileName()).string(),
        (dir.parent_path() / "lib" / ModuleFileName()).string(),
    };
    if (buildPath != nullptr) {
        paths.emplace_back(buildPath);
    }
    paths.emplace_back(ModuleFileName());
    return paths;
}

}  // namespace vm30
