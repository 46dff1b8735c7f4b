/*
 * Loads and unloads the module through the Windows loader, after converting its UTF-8 path to
 * UTF-16 for LoadLibraryExW.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "capi/Errors.h"
#include "capi/Library.h"

namespace vm30::capi {

namespace {

std::wstring Wide(const char* utf8) {
    // With -1 as the input length the result counts the terminator: a four-letter ASCII name gives
    // 5. A result of 0 means failure, here taken as invalid UTF-8.
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (length <= 0) {
        throw ArgumentError("cannot load the module: the path is not valid UTF-8");
    }
    std::vector<wchar_t> wide(static_cast<std::size_t>(length));
    ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), length);
    // Built from the pointer, so the string ends before the terminator that the buffer includes.
    return std::wstring(wide.data());
}

}  // namespace

void* OpenLibrary(const char* utf8Path) {
    // The module's own runtime DLLs are looked for beside it first.
    HMODULE library =
        ::LoadLibraryExW(Wide(utf8Path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr) {
        throw ArgumentError(std::string("cannot load the module ") + utf8Path + ": Windows error " +
                            std::to_string(::GetLastError()));
    }
    return reinterpret_cast<void*>(library);
}

void* FindExport(void* library, const char* name) noexcept {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) noexcept { ::FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace vm30::capi
