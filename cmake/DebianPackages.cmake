# The Debian packages: `cpack -G DEB` in the build folder (no rebuild: it
# installs the components already built) makes
#   vm30            the module, the C interface, the tool, the simulator,
#                   the conformance check, the Python package
#   vm30-dev        headers, static libraries, the CMake package, examples
#   vm30-forecourt  the service (its page and API are compiled in), the
#                   systemd unit, /etc/vm30-forecourt/forecourt.toml (a
#                   conffile), the example configuration; its maintainer
#                   scripts make the system user vm30-forecourt
# Each package carries its copyright and changelog and each program its
# manual page, as Debian expects. `cmake --build build --target package`
# does the same as cpack.
set(VM30_DEB_DIR ${PROJECT_SOURCE_DIR}/packaging/deb)
set(VM30_DEB_MAINTAINER "VM30 project <vm30@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")

# Install components by package (cpack groups them).
set(vm30_deb_groups runtime dev forecourt)
set(vm30_deb_runtime_components module tool python)
set(vm30_deb_dev_components development)
set(vm30_deb_forecourt_components forecourt)
set(vm30_deb_runtime_name vm30)
set(vm30_deb_dev_name vm30-dev)
set(vm30_deb_forecourt_name vm30-forecourt)

# changelog.gz as dpkg wants it: maximum compression, no time stamp or name
# in the gzip header, so the package is the same from build to build.
find_program(VM30_GZIP gzip REQUIRED)
set(vm30_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${vm30_changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND ${VM30_GZIP} -9nc ${VM30_DEB_DIR}/changelog > ${vm30_changelog_gz}
    DEPENDS ${VM30_DEB_DIR}/changelog
    COMMENT "Compressing the packages' changelog")
add_custom_target(vm30_deb_changelog ALL DEPENDS ${vm30_changelog_gz})

# A manual page for each program, from its --help (help2man), in the
# package of the program. Run by its name, so that the page shows that name.
find_program(VM30_HELP2MAN help2man REQUIRED)
set(vm30_man_pages)
function(vm30_man_page target name component summary)
    set(page ${PROJECT_BINARY_DIR}/packaging/man/${name}.1)
    set(include)
    set(sections)
    if(EXISTS ${VM30_DEB_DIR}/${name}.h2m)
        set(sections ${VM30_DEB_DIR}/${name}.h2m)
        set(include --include=${sections})
    endif()
    add_custom_command(OUTPUT ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/man
        COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:${target}>:/usr/bin:/bin"
                ${VM30_HELP2MAN} --no-info --no-discard-stderr
                --version-string=${PROJECT_VERSION} --section=1 "--name=${summary}"
                ${include} --output=${page} ${name}
        COMMAND ${VM30_GZIP} -9nf ${page}
        DEPENDS ${target} ${sections}
        COMMENT "Writing the manual page of ${name}"
        VERBATIM)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
    set(vm30_man_pages ${vm30_man_pages} ${page}.gz PARENT_SCOPE)
endfunction()
vm30_man_page(vm30_tool vm30 tool "drive fuel dispensers through the VM30 driver module")
vm30_man_page(vm30-sim vm30-sim tool "simulated fuel dispensers on a pseudo-terminal")
vm30_man_page(vm30-conformance vm30-conformance tool
              "check a serial dispatcher against the VM30 driver's contract")
vm30_man_page(vm30-forecourt vm30-forecourt forecourt
              "forecourt service over the VM30 driver module")
add_custom_target(vm30_man_pages ALL DEPENDS ${vm30_man_pages})

foreach(group IN LISTS vm30_deb_groups)
    set(name ${vm30_deb_${group}_name})
    list(GET vm30_deb_${group}_components 0 first)
    install(FILES ${VM30_DEB_DIR}/copyright ${vm30_changelog_gz}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${first})
    foreach(component IN LISTS vm30_deb_${group}_components)
        string(TOUPPER ${component} COMPONENT)
        set(CPACK_COMPONENT_${COMPONENT}_GROUP ${group})
        list(APPEND vm30_deb_components ${component})
    endforeach()
endforeach()
# Only these go into packages: the head office's programs (component
# fleet) are installed with cmake --install where the head office runs.
set(CPACK_COMPONENTS_ALL ${vm30_deb_components})
# The examples a host project starts from, beside the development files.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/cpp ${PROJECT_SOURCE_DIR}/examples/csharp
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vm30-dev/examples COMPONENT development
        PATTERN windows_host.cpp EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/examples/c/delivery.c
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vm30-dev/examples/c COMPONENT development)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vm30)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VM30 project")
# Each package's synopsis is the first line of its own description: CPack
# puts this summary before it unless it is CPack's default, so the default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "${VM30_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VM30_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vm30)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION misc)
# The libraries in /usr/lib: the linker cache is refreshed by dpkg's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${VM30_DEB_DIR}/triggers)
# The Python package in /usr/share/vm30/python runs on the system's Python.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS python3)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "fuel-dispenser driver module and station tools
The VM30 driver module (libVM30.so), loaded by name by a host that
controls fuel dispensers over a serial line, and its C interface
(libvm30c.so). The station tools: vm30, to talk to dispensers from the
command line; vm30-sim, a dispenser simulator on a pseudo-terminal;
vm30-conformance, a check of a host's serial dispatcher. The Python
package over the C interface is in /usr/share/vm30/python.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME vm30-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "vm30 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "fuel-dispenser driver module: development files
Headers of the VM30 driver module and its C interface, the station's
serial dispatcher, the simulator and the conformance check as static
libraries, and the CMake package (find_package(VM30)) a host project
builds against. Example hosts in C++, C and C#.")

set(CPACK_DEBIAN_FORECOURT_PACKAGE_NAME vm30-forecourt)
set(CPACK_DEBIAN_FORECOURT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FORECOURT_PACKAGE_DEPENDS "vm30 (= ${PROJECT_VERSION}), adduser")
set(CPACK_DEBIAN_FORECOURT_PACKAGE_CONTROL_EXTRA
    ${VM30_DEB_DIR}/postinst ${VM30_DEB_DIR}/prerm ${VM30_DEB_DIR}/postrm
    ${VM30_DEB_DIR}/conffiles)
set(CPACK_DEBIAN_FORECOURT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FORECOURT_DESCRIPTION "forecourt service over the VM30 driver module
A service that polls every dispenser on the station's serial lines
through the VM30 module, records each sale in SQLite and serves a JSON
API, an event stream and a forecourt page to the POS and the office.
Runs under systemd as the user vm30-forecourt with a hardened unit;
configured in /etc/vm30-forecourt/forecourt.toml.")

include(CPack)
foreach(group IN LISTS vm30_deb_groups)
    cpack_add_component_group(${group})
endforeach()
