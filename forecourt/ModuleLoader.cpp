/*
 * Picks a path for the driver library, loads it, and creates driver objects through the one
 * function it exports. The library stays open as long as the DriverModule exists, so objects from
 * Create must be destroyed before it: their code lives in the library.
 */
#include "forecourt/ModuleLoader.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vm30::forecourt {

DriverModule::DriverModule(const std::string& path)
    : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)), path_(path) {
    if (handle_ == nullptr) {
        const char* error = ::dlerror();
        throw std::runtime_error("cannot load the driver module: " +
                                 std::string(error != nullptr ? error : path));
    }
    void* symbol = ::dlsym(handle_, "GetVM30");
    // A constructor that throws never reaches the destructor, so the handle has to be closed here.
    if (symbol == nullptr) {
        ::dlclose(handle_);
        throw std::runtime_error("the driver module " + path + " has no GetVM30 export");
    }
    static_assert(sizeof(factory_) == sizeof(symbol));
    // Copying the bytes avoids casting an object pointer to a function pointer, which C++ supports
    // only conditionally.
    std::memcpy(&factory_, &symbol, sizeof(factory_));
}

DriverModule::~DriverModule() { ::dlclose(handle_); }

std::unique_ptr<TVM30> DriverModule::Create(std::uint8_t config, PortDispatcher& port) const {
    return std::unique_ptr<TVM30>(factory_(config, 0, &port));
}

std::string DriverModule::Find(const std::string& programPath) {
    namespace fs = std::filesystem;
    // The error_code overloads report failure without throwing.
    std::error_code error;
    fs::path program = fs::canonical(fs::path(programPath), error);
    if (error) {
        program = fs::path(programPath);
    }
    const fs::path dir = program.parent_path();
    for (const fs::path& candidate :
         {dir / "libVM30.so", dir.parent_path() / "driver" / "libVM30.so",
          dir.parent_path() / "lib" / "libVM30.so"}) {
        if (fs::exists(candidate, error)) {
            return candidate.string();
        }
    }
#ifdef VM30_BUILD_MODULE_PATH
    if (fs::exists(VM30_BUILD_MODULE_PATH, error)) {
        return VM30_BUILD_MODULE_PATH;
    }
#endif
    return "libVM30.so";
}

}  // namespace vm30::forecourt
