// Loading the module on Windows: LoadLibrary and GetProcAddress, as a
// Windows host binds VM30.dll.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "dispatcher/WindowsErrorText.h"
#include "tool/ModuleLoader.h"

namespace vm30::tool {

namespace {

class Win32Module final : public Module {
public:
    Win32Module(HMODULE handle, GetVM30Function factory, std::string path)
        : handle_(handle), factory_(factory), path_(std::move(path)) {}
    ~Win32Module() override { ::FreeLibrary(handle_); }
    Win32Module(const Win32Module&) = delete;
    Win32Module& operator=(const Win32Module&) = delete;
    Win32Module(Win32Module&&) = delete;
    Win32Module& operator=(Win32Module&&) = delete;

    [[nodiscard]] GetVM30Function Factory() const override { return factory_; }
    [[nodiscard]] const std::string& Path() const override { return path_; }

private:
    HMODULE handle_;
    GetVM30Function factory_;
    std::string path_;
};

// Paths travel through the tool as UTF-8 text.
std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace

const char* ModuleFileName() { return "VM30.dll"; }

std::unique_ptr<Module> LoadModule(const std::string& path) {
    const std::filesystem::path file =
        std::filesystem::path(std::u8string(path.begin(), path.end()));
    // A module given with a folder finds its runtime DLLs in that folder,
    // where they ship; a plain name is left to the system's search.
    const DWORD flags = file.has_parent_path() ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    HMODULE handle = ::LoadLibraryExW(file.c_str(), nullptr, flags);
    if (handle == nullptr) {
        throw std::runtime_error("cannot load the module " + path + ": " +
                                 station::WindowsErrorText(::GetLastError()));
    }
    const FARPROC symbol = ::GetProcAddress(handle, "GetVM30");
    if (symbol == nullptr) {
        ::FreeLibrary(handle);
        throw std::runtime_error("the module " + path + " has no GetVM30 export");
    }
    // The export is bound by name and called through a pointer of its type.
    GetVM30Function factory = nullptr;
    static_assert(sizeof(factory) == sizeof(symbol));
    std::memcpy(&factory, &symbol, sizeof(factory));
    return std::make_unique<Win32Module>(handle, factory, path);
}

std::vector<std::string> DefaultModulePaths(const std::string& programPath) {
    namespace fs = std::filesystem;
    // The program's own file as the system knows it, whatever argv[0] says.
    fs::path program = fs::path(std::u8string(programPath.begin(), programPath.end()));
    wchar_t own[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        program = fs::path(own);
    }
    const fs::path dir = program.parent_path();
    std::vector<std::string> paths = {
        Utf8(dir / ModuleFileName()),
        Utf8(dir.parent_path() / "driver" / ModuleFileName()),
    };
    paths.emplace_back(ModuleFileName());
    return paths;
}

}  // namespace vm30::tool
