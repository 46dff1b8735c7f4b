// Loading a dynamic library by path and binding one export, one file per
// platform (LibraryPosix.cpp: dlopen; LibraryWin32.cpp: LoadLibraryEx).
#pragma once

namespace vm30::capi {

// Throws ArgumentError with one line saying why the file does not load.
void* OpenLibrary(const char* utf8Path);
// Null when the library has no such export.
void* FindExport(void* library, const char* name) noexcept;
void CloseLibrary(void* library) noexcept;

}  // namespace vm30::capi
