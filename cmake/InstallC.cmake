# vm30c in the installed package: the library, its header, and the Python
# package as an installable folder (pip install <prefix>/share/vm30/python).
# find_package(VM30) then gives VM30::c, to link a host written in C.
set_target_properties(vm30c PROPERTIES EXPORT_NAME c)
install(TARGETS vm30c EXPORT VM30cTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT module
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT module
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(EXPORT VM30cTargets NAMESPACE VM30:: DESTINATION ${VM30_INSTALL_CMAKEDIR}
        COMPONENT development)
if(WIN32)
    # Under -static, ld looks for libvm30c.a only: the same import library
    # by that name too, so that `-static ... -lvm30c` links vm30c.dll.
    install(FILES $<TARGET_LINKER_FILE:vm30c> DESTINATION ${CMAKE_INSTALL_LIBDIR}
            RENAME libvm30c.a COMPONENT development)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/capi/vm30c.h
        DESTINATION ${VM30_INSTALL_INCLUDEDIR}/vm30/capi COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vm30/python COMPONENT python
        PATTERN __pycache__ EXCLUDE)
# The installed Python package learns where the library of its prefix is, so
# that `import vm30` needs no VM30C_LIBRARY, from the folder or after a pip
# install into any environment.
if(WIN32)
    set(vm30c_installed_dir ${CMAKE_INSTALL_BINDIR})
else()
    set(vm30c_installed_dir ${CMAKE_INSTALL_LIBDIR})
endif()
install(CODE "
    set(relative \"${vm30c_installed_dir}/$<TARGET_FILE_NAME:vm30c>\")
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/vm30/python/vm30/_location.py\"
\"\\\"\\\"\\\"Where cmake --install put the vm30c library of this package's prefix.\\\"\\\"\\\"

LIBRARY = r\\\"\${CMAKE_INSTALL_PREFIX}/\${relative}\\\"
RELATIVE = \\\"\${relative}\\\"
\")" COMPONENT python)
