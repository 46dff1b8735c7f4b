/*
 * Loads the driver library with dlopen, finds its export with dlsym, and hands both to the caller
 * as one object that closes the library when destroyed. LoadModule either returns a module with a
 * bound factory or throws, so a holder need not test the pointer. The factory is code inside the
 * library, so the Module has to outlive each use of it. DefaultModulePaths only builds candidate
 * names; whether one loads is found out by trying it.
 */
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tool/ModuleLoader.h"

namespace vm30::tool {

namespace {

class PosixModule final : public Module {
public:
    PosixModule(void* handle, GetVM30Function factory, std::string path)
        : handle_(handle), factory_(factory), path_(std::move(path)) {}
    ~PosixModule() override { ::dlclose(handle_); }
    PosixModule(const PosixModule&) = delete;
    PosixModule& operator=(const PosixModule&) = delete;
    PosixModule(PosixModule&&) = delete;
    PosixModule& operator=(PosixModule&&) = delete;

    [[nodiscard]] GetVM30Function Factory() const override { return factory_; }
    [[nodiscard]] const std::string& Path() const override { return path_; }

private:
    void* handle_;
    GetVM30Function factory_;
    std::string path_;
};

}  // namespace

const char* ModuleFileName() { return "libVM30.so"; }

std::unique_ptr<Module> LoadModule(const std::string& path) {
    // RTLD_NOW resolves the library's functions here, so a missing symbol fails the load and not a
    // later call; RTLD_LOCAL keeps its symbols from libraries loaded afterwards.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        throw std::runtime_error("cannot load the module: " +
                                 std::string(error != nullptr ? error : path));
    }
    void* symbol = ::dlsym(handle, "GetVM30");
    if (symbol == nullptr) {
        ::dlclose(handle);
        throw std::runtime_error("the module " + path + " has no GetVM30 export");
    }
    // The export is bound by name and called through a pointer of its type.
    GetVM30Function factory = nullptr;
    static_assert(sizeof(factory) == sizeof(symbol));
    std::memcpy(&factory, &symbol, sizeof(factory));
    return std::make_unique<PosixModule>(handle, factory, path);
}

std::vector<std::string> DefaultModulePaths(const std::string& programPath) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Resolving links finds the real program folder. For /opt/vm/tool/vm30 the candidates lie in
    // /opt/vm/tool, /opt/vm/driver and /opt/vm/lib. If resolving fails, the path is used as given.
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
#ifdef VM30_BUILD_MODULE_PATH
    paths.emplace_back(VM30_BUILD_MODULE_PATH);
#endif
    paths.emplace_back(ModuleFileName());
    return paths;
}

}  // namespace vm30::tool
