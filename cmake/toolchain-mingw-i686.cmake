# Cross-build for 32-bit Windows with Debian's mingw-w64 i686 toolchain.
# The posix thread model is the one whose libstdc++ has std::thread and
# std::mutex; it brings libwinpthread-1.dll along.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VM30_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VM30_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VM30_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VM30_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VM30_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One C++ runtime for the module and its hosts: libgcc and libstdc++ as
# DLLs. A DLL (-shared) gets them shared already; programs would otherwise
# get a static libgcc with an unwinder of their own, and an exception thrown
# in the module could not be caught by type in the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-shared-libgcc")

# pkg-config must not hand the build machine's libraries to this target.
set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_FIND_ROOT_PATH}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
