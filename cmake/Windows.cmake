# The Windows build: the C++ runtime DLLs that ship beside the module, and
# Wine as the emulator that runs the test programs on a Linux build machine.

# The runtime DLLs the module and the programs link against (shared libgcc,
# libstdc++ and winpthread), found where the compiler itself looks.
set(VM30_RUNTIME_DLLS)
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "runtime DLL ${dll} not found by ${CMAKE_CXX_COMPILER}")
    endif()
    get_filename_component(path "${path}" REALPATH)
    list(APPEND VM30_RUNTIME_DLLS "${path}")
endforeach()

# GoogleTest has no mingw package: build it from Debian's googletest sources.
if(VM30_BUILD_TESTS AND NOT TARGET GTest::gtest)
    set(VM30_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${VM30_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# CLI11 is header-only: use Debian's headers, but only them (its package
# configuration would put the build machine's whole /usr/include on the
# cross compiler's path).
if(VM30_BUILD_STATION AND NOT TARGET CLI11::CLI11)
    if(NOT EXISTS /usr/include/CLI/CLI.hpp)
        message(FATAL_ERROR "CLI11 not found: the station's tool and simulator need its headers "
                            "in /usr/include/CLI (Debian package libcli11-dev)")
    endif()
    set(cli11_include ${CMAKE_BINARY_DIR}/cli11-include)
    file(MAKE_DIRECTORY ${cli11_include})
    file(CREATE_LINK /usr/include/CLI ${cli11_include}/CLI SYMBOLIC)
    add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
    target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${cli11_include})
endif()

if(CMAKE_CROSSCOMPILING)
    find_program(VM30_WINE NAMES wine)
    find_program(VM30_WINEBOOT NAMES wineboot)
    find_program(VM30_WINESERVER NAMES wineserver
                 PATHS /usr/lib/wine /usr/lib/i386-linux-gnu/wine)
    if(VM30_WINE AND VM30_WINEBOOT AND VM30_WINESERVER)
        set(VM30_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
        set(VM30_WINEPATH)
        foreach(dll IN LISTS VM30_RUNTIME_DLLS)
            get_filename_component(dir "${dll}" DIRECTORY)
            list(APPEND VM30_WINEPATH "Z:${dir}")
        endforeach()
        list(REMOVE_DUPLICATES VM30_WINEPATH)
        string(REPLACE "/" "\\" VM30_WINEPATH "${VM30_WINEPATH}")
        configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
                       @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                              GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
        # List the test cases when CTest runs, not while building: a build
        # needs no Wine, and the listing runs in parallel with the tests.
        set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
    else()
        message(WARNING "wine not found: the Windows tests are built but cannot run here")
    endif()
endif()
