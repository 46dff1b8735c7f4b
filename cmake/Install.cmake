# What `cmake --install` puts in place for a station integrator: the module,
# the public headers it is used through, the command-line tool, and a CMake
# package so that a host project can write
#     find_package(VM30 CONFIG REQUIRED)
# and get VM30::headers (include directory), VM30::module (the module, for its
# location) and VM30_MODULE (the module's full path).
include(CMakePackageConfigHelpers)

set(VM30_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vm30)
set(VM30_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/VM30)
# A Windows module is a run-time file and goes beside the programs.
if(WIN32)
    set(VM30_MODULE_DIR ${CMAKE_INSTALL_BINDIR})
else()
    set(VM30_MODULE_DIR ${CMAKE_INSTALL_LIBDIR})
endif()

# Hosts load the module by name at run time and never link it.
install(TARGETS vm30_module
        LIBRARY DESTINATION ${VM30_MODULE_DIR} COMPONENT module
        RUNTIME DESTINATION ${VM30_MODULE_DIR} COMPONENT module
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# The public interface and everything it includes (the standard library
# aside). Paths keep their folder so that includes read as in the sources.
install(FILES ${PROJECT_SOURCE_DIR}/driver/VM30.h
        DESTINATION ${VM30_INSTALL_INCLUDEDIR}/driver COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/link/PortDispatcher.h
        DESTINATION ${VM30_INSTALL_INCLUDEDIR}/link COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/runtime/Exception.h
        DESTINATION ${VM30_INSTALL_INCLUDEDIR}/runtime COMPONENT development)

if(TARGET vm30c)
    include(${CMAKE_CURRENT_LIST_DIR}/InstallC.cmake)
endif()

set(VM30_TOOL_INSTALLED FALSE)
set(VM30_TOOL_FILE_NAME "")
if(TARGET vm30_tool)
    set(VM30_TOOL_INSTALLED TRUE)
    install(TARGETS vm30_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
    set(VM30_TOOL_FILE_NAME "$<TARGET_FILE_NAME:vm30_tool>")
endif()

# The module's file name depends on the platform and on the target's
# properties: write it in at generation time.
set(VM30_MODULE_FILE_NAME "$<TARGET_FILE_NAME:vm30_module>")
configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/VM30Config.cmake.in
    ${PROJECT_BINARY_DIR}/cmake/VM30Config.cmake.configured
    INSTALL_DESTINATION ${VM30_INSTALL_CMAKEDIR}
    PATH_VARS VM30_INSTALL_INCLUDEDIR VM30_MODULE_DIR CMAKE_INSTALL_BINDIR)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/cmake/VM30Config.cmake
     INPUT ${PROJECT_BINARY_DIR}/cmake/VM30Config.cmake.configured)
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/cmake/VM30ConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/VM30Config.cmake
              ${PROJECT_BINARY_DIR}/cmake/VM30ConfigVersion.cmake
        DESTINATION ${VM30_INSTALL_CMAKEDIR} COMPONENT development)
