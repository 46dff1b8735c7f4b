// The built module bound by name, as a host binds it: dlopen, then GetVM30.
// The one loader of the tests and benchmarks that reach the module only
// through its export.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "driver/VM30.h"

namespace vm30::test {

class LoadedModule {
public:
    using Factory = TVM30* (*)(std::uint8_t, std::uint32_t, PortDispatcher*);

    // Raises std::runtime_error naming the file and why it did not load.
    explicit LoadedModule(const char* path = VM30_MODULE_PATH)
        : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) {
            throw std::runtime_error(std::string("cannot load ") + path + ": " + ::dlerror());
        }
        factory_ = reinterpret_cast<Factory>(::dlsym(handle_, "GetVM30"));
        if (factory_ == nullptr) {
            ::dlclose(handle_);
            throw std::runtime_error(std::string("cannot load ") + path + ": it has no GetVM30");
        }
    }
    ~LoadedModule() {
        if (handle_ != nullptr) {
            ::dlclose(handle_);
        }
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    LoadedModule(LoadedModule&&) = delete;
    LoadedModule& operator=(LoadedModule&&) = delete;

    [[nodiscard]] Factory GetVM30() const { return factory_; }

    // The host owns the object and destroys it with delete.
    [[nodiscard]] std::unique_ptr<TVM30> Create(std::uint8_t config, PortDispatcher& port,
                                                std::uint32_t appHandle = 0) const {
        return std::unique_ptr<TVM30>(factory_(config, appHandle, &port));
    }

    // Any other symbol the module would give by name (none should).
    [[nodiscard]] void* Symbol(const char* name) const { return ::dlsym(handle_, name); }

    // Unloads now; true when dlclose succeeded. Nothing is left to close after.
    [[nodiscard]] bool Close() {
        void* const handle = handle_;
        handle_ = nullptr;
        factory_ = nullptr;
        return handle == nullptr || ::dlclose(handle) == 0;
    }

private:
    void* handle_;
    Factory factory_ = nullptr;
};

}  // namespace vm30::test
