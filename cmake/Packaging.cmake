# The Windows distribution: `cpack` in the build folder makes
# VM30-<version>-win32.zip with
#   bin/      VM30.dll, the runtime DLLs it needs beside it, vm30.exe
#   include/  the public headers
#   lib/      the CMake package for host projects
#   README-host.txt  how a Windows host loads the module
# Installing (cmake --install) puts the same files in place.
install(FILES ${VM30_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT module)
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
