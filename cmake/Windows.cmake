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

find_package(Threads REQUIRED)
# The forecourt service's header-only libraries, Debian's headers and only
# them, as for CLI11: Boost (Asio, Beast), nlohmann-json and toml++ (used
# header-only here; Debian's package configuration names its Linux library).
if(VM30_BUILD_STATION AND VM30_BUILD_FORECOURT)
    set(vm30_header_dir ${CMAKE_BINARY_DIR}/debian-include)
    file(MAKE_DIRECTORY ${vm30_header_dir})
    foreach(entry "boost;Boost::headers;libboost-dev"
                  "nlohmann;nlohmann_json::nlohmann_json;nlohmann-json3-dev"
                  "toml++;tomlplusplus::tomlplusplus;libtomlplusplus-dev")
        list(GET entry 0 dir)
        list(GET entry 1 target)
        list(GET entry 2 package)
        if(NOT EXISTS /usr/include/${dir})
            message(FATAL_ERROR "${dir} not found: the forecourt service needs its headers in "
                                "/usr/include/${dir} (Debian package ${package})")
        endif()
        file(CREATE_LINK /usr/include/${dir} ${vm30_header_dir}/${dir} SYMBOLIC)
        if(NOT TARGET ${target})
            add_library(${target} INTERFACE IMPORTED GLOBAL)
            target_include_directories(${target} SYSTEM INTERFACE ${vm30_header_dir})
        endif()
    endforeach()
    # Asio's Windows sockets: Windows 7 and later.
    target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN)
    target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
    target_compile_definitions(tomlplusplus::tomlplusplus INTERFACE TOML_HEADER_ONLY=1)

    # SQLite has no mingw package: its amalgamation, made from Debian's
    # sqlite3 source package by scripts/install-deps (windows group).
    set(VM30_SQLITE_SOURCE /usr/local/src/vm30-sqlite3 CACHE PATH
        "Folder holding the SQLite amalgamation (sqlite3.c, sqlite3.h)")
    if(NOT EXISTS ${VM30_SQLITE_SOURCE}/sqlite3.c OR NOT EXISTS ${VM30_SQLITE_SOURCE}/sqlite3.h)
        message(FATAL_ERROR "SQLite amalgamation not found in ${VM30_SQLITE_SOURCE}: "
                            "scripts/install-deps windows makes it from Debian's sqlite3 source")
    endif()
    add_library(vm30_sqlite3 STATIC ${VM30_SQLITE_SOURCE}/sqlite3.c)
    target_include_directories(vm30_sqlite3 SYSTEM PUBLIC ${VM30_SQLITE_SOURCE})
    # Threads serialised inside SQLite, as Debian builds it; no loadable
    # extensions in a service.
    target_compile_definitions(vm30_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
    # SQLite's own source: not held to this project's warnings, and at -O1,
    # which compiles in a third of -O2's time (about 20 s instead of 50 s
    # here) and is ample for the few rows a sale writes.
    set_source_files_properties(${VM30_SQLITE_SOURCE}/sqlite3.c PROPERTIES
                                COMPILE_OPTIONS "-w;-O1;-g0")
    add_library(PkgConfig::SQLITE3 ALIAS vm30_sqlite3)

    # prometheus-cpp has no mingw package either: its core library (the
    # registry and the text format; the service serves /metrics itself) from
    # Debian's source, made by scripts/install-deps (windows group), static.
    set(VM30_PROMETHEUS_SOURCE /usr/local/src/vm30-prometheus-cpp CACHE PATH
        "Folder holding prometheus-cpp's core sources (include/, src/)")
    file(GLOB_RECURSE vm30_prometheus_sources ${VM30_PROMETHEUS_SOURCE}/src/*.cc)
    if(NOT vm30_prometheus_sources OR NOT EXISTS ${VM30_PROMETHEUS_SOURCE}/include/prometheus)
        message(FATAL_ERROR "prometheus-cpp's sources not found in ${VM30_PROMETHEUS_SOURCE}: "
                            "scripts/install-deps windows takes them from Debian's source")
    endif()
    add_library(vm30_prometheus_core STATIC ${vm30_prometheus_sources})
    # The export header its own build generates: nothing to export from a
    # static library.
    set(vm30_prometheus_export ${CMAKE_BINARY_DIR}/prometheus-include/prometheus/detail)
    file(MAKE_DIRECTORY ${vm30_prometheus_export})
    file(WRITE ${vm30_prometheus_export}/core_export.h
         "#pragma once\n#define PROMETHEUS_CPP_CORE_EXPORT\n#define PROMETHEUS_CPP_CORE_NO_EXPORT\n")
    target_include_directories(vm30_prometheus_core SYSTEM PUBLIC
        ${VM30_PROMETHEUS_SOURCE}/include ${CMAKE_BINARY_DIR}/prometheus-include
        PRIVATE ${VM30_PROMETHEUS_SOURCE}/src)
    target_compile_features(vm30_prometheus_core PUBLIC cxx_std_14)
    target_compile_options(vm30_prometheus_core PRIVATE -w -g0)
    target_link_libraries(vm30_prometheus_core PUBLIC Threads::Threads)
    add_library(prometheus-cpp::core ALIAS vm30_prometheus_core)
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
