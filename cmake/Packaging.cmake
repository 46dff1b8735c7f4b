# The Windows distribution: `cpack` in the build folder makes
# VM30-<version>-win32.zip with
#   bin/       VM30.dll, the runtime DLLs it needs beside it, vm30.exe,
#              vm30-forecourt.exe (the forecourt service)
#   include/   the headers (include/vm30/...)
#   lib/       the serial dispatcher library and the CMake package
#   examples/  a complete Windows host
#   licenses/  the licence texts of the shipped runtime DLLs
#   README-host.txt  which hosts can load the module and how
# Installing (cmake --install) puts the same files in place.
include(${PROJECT_SOURCE_DIR}/cmake/VersionResource.cmake)
vm30_add_version_resource(vm30_module "Fuel-dispenser driver module")
if(TARGET vm30_tool)
    vm30_add_version_resource(vm30_tool "VM30 command-line tool")
endif()
if(TARGET vm30-forecourt)
    vm30_add_version_resource(vm30-forecourt "VM30 forecourt service")
endif()

# The runtime DLLs as shipped: without their symbols and debugging sections
# (the toolchain's libstdc++-6.dll is 21 MB with them, 2 MB without).
set(VM30_SHIPPED_DLLS)
foreach(dll IN LISTS VM30_RUNTIME_DLLS)
    get_filename_component(name ${dll} NAME)
    set(stripped ${PROJECT_BINARY_DIR}/runtime/${name})
    add_custom_command(OUTPUT ${stripped}
        COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${stripped} ${dll}
        DEPENDS ${dll} COMMENT "Stripping ${name} for the package")
    list(APPEND VM30_SHIPPED_DLLS ${stripped})
endforeach()
add_custom_target(vm30_shipped_dlls ALL DEPENDS ${VM30_SHIPPED_DLLS})
install(FILES ${VM30_SHIPPED_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT module)

# Their licence texts, from the Debian packages that provide them: the GCC
# runtime library exception (with the GPL 3 it refers to) for libstdc++ and
# libgcc, the mingw-w64 terms for winpthreads.
set(licences)
foreach(dll IN LISTS VM30_RUNTIME_DLLS)
    execute_process(COMMAND dpkg-query -S ${dll} OUTPUT_VARIABLE owner
                    RESULT_VARIABLE status ERROR_QUIET)
    string(REGEX REPLACE ":.*" "" package "${owner}")
    set(copyright /usr/share/doc/${package}/copyright)
    if(NOT status EQUAL 0 OR NOT EXISTS ${copyright})
        message(FATAL_ERROR "no licence text found for ${dll} (package '${package}')")
    endif()
    list(APPEND licences ${copyright})
endforeach()
list(REMOVE_DUPLICATES licences)
foreach(copyright IN LISTS licences)
    file(READ ${copyright} text)
    if(text MATCHES "GCC RUNTIME LIBRARY EXCEPTION")
        set(name gcc-runtime-library-exception.txt)
    elseif(text MATCHES "winpthreads")
        set(name mingw-w64-winpthreads.txt)
    else()
        message(FATAL_ERROR "${copyright} is neither the GCC runtime's nor winpthreads' licence")
    endif()
    install(FILES ${copyright} DESTINATION licenses RENAME ${name} COMPONENT module)
endforeach()
install(FILES /usr/share/common-licenses/GPL-3 DESTINATION licenses RENAME GPL-3.txt
        COMPONENT module)
# SQLite, compiled into the forecourt service: in the public domain, as its
# own text says.
if(TARGET vm30_sqlite3)
    install(FILES ${VM30_SQLITE_SOURCE}/LICENSE.md DESTINATION licenses RENAME sqlite.txt)
endif()
# prometheus-cpp, compiled into the service: the MIT licence.
if(TARGET vm30_prometheus_core)
    install(FILES ${VM30_PROMETHEUS_SOURCE}/LICENSE DESTINATION licenses RENAME prometheus-cpp.txt)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/examples/cpp/windows_host.cpp DESTINATION examples
        COMPONENT development)
# Hosts bind GetVM30 by name at run time: the import library the linker
# makes for every DLL is not for them, and is left out.
install(CODE "file(REMOVE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_LINKER_FILE_NAME:vm30_module>\")"
        COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/docs/windows-host.txt DESTINATION . COMPONENT module
        RENAME README-host.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME VM30)
set(CPACK_PACKAGE_VENDOR "VM30 project")
set(CPACK_PACKAGE_FILE_NAME "VM30-${PROJECT_VERSION}-win32")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
