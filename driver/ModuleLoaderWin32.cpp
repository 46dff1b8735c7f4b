// Loading the driver module on Windows: LoadLibraryEx and GetProcAddress, as
// a Windows host binds VM30.dll.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <filesystem>

#include "driver/ModuleLoader.h"
#include "runtime/WindowsErrorText.h"

namespace vm30 {

namespace {

std::wstring Wide(const std::string& utf8) {
    const int length =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.c_str(), -1, nullptr, 0);
    if (length <= 0) {
        throw ModuleError("cannot load the module: the path is not valid UTF-8");
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

// Paths travel through the programs as UTF-8 text.
std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace

DriverModule::DriverModule(const std::string& utf8Path) : path_(utf8Path) {
    // A module given with a folder finds its runtime DLLs in that folder,
    // where they ship; a plain name is left to the system's search.
    const bool inFolder = utf8Path.find_first_of("/\\") != std::string::npos;
    HMODULE library = ::LoadLibraryExW(Wide(utf8Path).c_str(), nullptr,
                                       inFolder ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
    if (library == nullptr) {
        throw ModuleError("cannot load the module " + utf8Path + ": " +
                          WindowsErrorText(::GetLastError()));
    }
    const FARPROC symbol = ::GetProcAddress(library, "GetVM30");
    if (symbol == nullptr) {
        ::FreeLibrary(library);
        throw ModuleError("the module " + utf8Path + " has no GetVM30 export");
    }
    handle_ = reinterpret_cast<void*>(library);
    // The export is bound by name and called through a pointer of its type.
    static_assert(sizeof(factory_) == sizeof(symbol));
    std::memcpy(&factory_, &symbol, sizeof(factory_));
}

DriverModule::~DriverModule() { ::FreeLibrary(static_cast<HMODULE>(handle_)); }

const char* ModuleFileName() noexcept { return "VM30.dll"; }

// The build's record is a path of the build machine, not of a Windows one.
std::vector<std::string> ModuleSearchPaths(const std::string& programPath,
                                           const char* /*buildPath*/) {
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

}  // namespace vm30
