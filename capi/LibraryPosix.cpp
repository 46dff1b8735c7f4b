/*
 * Loads and unloads the module on POSIX systems through dlopen, dlsym and dlclose, reporting a
 * failed load as an ArgumentError.
 */
#include <dlfcn.h>

#include <string>

#include "capi/Errors.h"
#include "capi/Library.h"

namespace vm30::capi {

void* OpenLibrary(const char* utf8Path) {
    // RTLD_NOW makes an unresolved symbol fail the load here instead of a later driver call.
    void* library = ::dlopen(utf8Path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        throw ArgumentError(std::string("cannot load the module: ") +
                            (why != nullptr ? why : utf8Path));
    }
    return library;
}

void* FindExport(void* library, const char* name) noexcept { return ::dlsym(library, name); }

void CloseLibrary(void* library) noexcept { ::dlclose(library); }

}  // namespace vm30::capi
