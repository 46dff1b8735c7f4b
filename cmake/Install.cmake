# What `cmake --install` puts in place for a station integrator: the module,
# the headers it is used through, the station's serial dispatcher, the
# simulator and the conformance check for a host's own tests, the tool, and
# a CMake package so that a host project can write
#     find_package(VM30 CONFIG REQUIRED)
# and use the targets listed in cmake/VM30Config.cmake.in.
#
# Each part below installs its headers under include/vm30/<folder>/ (hosts
# write #include <vm30/<folder>/<file>>) and its libraries into the export
# set VM30Targets, as VM30::<EXPORT_NAME>; a new part adds a section.
include(CMakePackageConfigHelpers)

set(VM30_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(VM30_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/VM30)
# A Windows module is a run-time file and goes beside the programs.
if(WIN32)
    set(VM30_MODULE_DIR ${CMAKE_INSTALL_BINDIR})
else()
    set(VM30_MODULE_DIR ${CMAKE_INSTALL_LIBDIR})
endif()

# Headers of the source folder `folder`, installed under the same folder.
function(vm30_install_headers folder)
    list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/${folder}/)
    install(FILES ${ARGN} DESTINATION ${VM30_INSTALL_INCLUDEDIR}/vm30/${folder}
            COMPONENT development)
endfunction()

# A library hosts link, exported as VM30::<its EXPORT_NAME>.
function(vm30_install_library target)
    install(TARGETS ${target} EXPORT VM30Targets
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT development)
endfunction()

# Programs; VM30_<VARIABLE> in the package gives their full path.
set(VM30_PROGRAMS)
function(vm30_install_program target variable)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
    set(VM30_PROGRAMS ${VM30_PROGRAMS} "${variable}=$<TARGET_FILE_NAME:${target}>" PARENT_SCOPE)
endfunction()

# --- The module: hosts load it by name at run time and never link it. ------
install(TARGETS vm30_module
        LIBRARY DESTINATION ${VM30_MODULE_DIR} COMPONENT module
        RUNTIME DESTINATION ${VM30_MODULE_DIR} COMPONENT module
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# --- VM30::headers: the module's interface and what it includes. -----------
vm30_install_headers(driver VM30.h)
vm30_install_headers(link PortDispatcher.h)
vm30_install_headers(runtime Exception.h Win1251ToUtf8.h)
vm30_install_library(vm30_headers)

# --- VM30::dispatcher: the station's serial dispatcher. ---------------------
if(TARGET vm30_dispatcher)
    vm30_install_headers(dispatcher SerialDispatcher.h FailureCodes.h LineTypes.h)
    vm30_install_library(vm30_dispatcher)
endif()

# --- VM30::simulator and vm30-sim: the dispenser simulator. ----------------
# Hosts' tests start a line with protocol/SimulatedLine.h; the rest of the
# simulator stays inside the library.
if(TARGET vm30_simulator AND NOT WIN32)
    vm30_install_headers(protocol SimulatedLine.h PumpStates.h)
    vm30_install_headers(link FrameLayout.h)
    vm30_install_library(vm30_protocol)
    vm30_install_library(vm30_simulator)
    vm30_install_program(vm30-sim SIMULATOR)
endif()

# --- VM30::conformance and vm30-conformance: the dispatcher check. --------
if(TARGET vm30_conformance)
    vm30_install_headers(conformance DispatcherConformance.h)
    vm30_install_library(vm30_conformance)
    vm30_install_program(vm30-conformance CONFORMANCE)
endif()

# --- VM30::c: the C interface (cmake/InstallC.cmake). ----------------------
if(TARGET vm30c)
    include(${CMAKE_CURRENT_LIST_DIR}/InstallC.cmake)
endif()

# --- The tool. --------------------------------------------------------------
if(TARGET vm30_tool)
    vm30_install_program(vm30_tool TOOL)
endif()

# --- The package configuration. ---------------------------------------------
install(EXPORT VM30Targets NAMESPACE VM30:: DESTINATION ${VM30_INSTALL_CMAKEDIR}
        COMPONENT development)
# The module's and the programs' file names depend on the platform and the
# targets' properties: written in at generation time.
set(VM30_MODULE_FILE_NAME "$<TARGET_FILE_NAME:vm30_module>")
string(REPLACE ";" " " VM30_PROGRAMS "${VM30_PROGRAMS}")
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
