cmake_minimum_required(VERSION 3.25)
# Builds the ZIP with CPack and fails unless it holds what a Windows host
# needs: the module with its runtime DLLs, the tool, the forecourt service,
# the C interface, the public headers and the text on loading the module.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${CPACK} -G ZIP --config ${BINARY_DIR}/CPackConfig.cmake
                        -B ${WORK_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpack failed:\n${output}")
endif()
set(zip ${WORK_DIR}/${PACKAGE}.zip)
if(NOT EXISTS ${zip})
    message(FATAL_ERROR "cpack made no ${zip}:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip}
                RESULT_VARIABLE status OUTPUT_VARIABLE listing)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list ${zip}")
endif()
string(REPLACE "\n" ";" entries "${listing}")
foreach(entry
        bin/VM30.dll bin/libstdc++-6.dll bin/libgcc_s_dw2-1.dll bin/libwinpthread-1.dll
        bin/vm30.exe bin/vm30-forecourt.exe share/vm30/forecourt.example.toml licenses/sqlite.txt licenses/prometheus-cpp.txt
        bin/vm30c.dll lib/libvm30c.dll.a lib/libvm30c.a include/vm30/capi/vm30c.h
        include/vm30/driver/VM30.h include/vm30/link/PortDispatcher.h
        include/vm30/runtime/Exception.h include/vm30/runtime/Win1251ToUtf8.h
        include/vm30/dispatcher/SerialDispatcher.h lib/libvm30_dispatcher.a
        lib/cmake/VM30/VM30Config.cmake lib/cmake/VM30/VM30Targets.cmake
        examples/windows_host.cpp licenses/gcc-runtime-library-exception.txt
        licenses/GPL-3.txt licenses/mingw-w64-winpthreads.txt README-host.txt)
    if(NOT "${PACKAGE}/${entry}" IN_LIST entries)
        message(FATAL_ERROR "${zip} lacks ${entry}; it holds:\n${listing}")
    endif()
endforeach()
if("${PACKAGE}/lib/VM30.dll.a" IN_LIST entries)
    message(FATAL_ERROR "${zip} holds an import library; hosts load VM30.dll by name")
endif()
# The runtime DLLs ship without debugging sections, and their licences say
# what they are.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${zip}")
endif()
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${OBJDUMP} -h ${WORK_DIR}/${PACKAGE}/bin/${dll}
                    OUTPUT_VARIABLE sections RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR sections MATCHES "\\.debug_")
        message(FATAL_ERROR "${dll} in ${zip} is not stripped:\n${sections}")
    endif()
endforeach()
file(READ ${WORK_DIR}/${PACKAGE}/licenses/gcc-runtime-library-exception.txt gcc)
file(READ ${WORK_DIR}/${PACKAGE}/licenses/mingw-w64-winpthreads.txt winpthreads)
if(NOT gcc MATCHES "GCC RUNTIME LIBRARY EXCEPTION" OR NOT winpthreads MATCHES "winpthreads")
    message(FATAL_ERROR "the licence texts in ${zip} are not those of the runtime DLLs")
endif()
# A C host links vm30c by name from the unpacked ZIP, with the C runtime as
# DLLs and -static, and either way calls vm30c.dll.
file(WRITE ${WORK_DIR}/c_host.c "#include <vm30/capi/vm30c.h>
int main(void) { return vm30c_status_name(VM30C_OK)[0] == 'V' ? 0 : 1; }
")
foreach(link "" -static)
    execute_process(COMMAND ${C_COMPILER} ${link} ${WORK_DIR}/c_host.c
                            -I${WORK_DIR}/${PACKAGE}/include -L${WORK_DIR}/${PACKAGE}/lib -lvm30c
                            -o ${WORK_DIR}/c_host.exe
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "a C host does not link ${link} -lvm30c from ${zip}:\n${output}")
    endif()
    execute_process(COMMAND ${OBJDUMP} -p ${WORK_DIR}/c_host.exe OUTPUT_VARIABLE imports)
    if(NOT imports MATCHES "DLL Name: vm30c.dll")
        message(FATAL_ERROR "a C host linked ${link} -lvm30c does not import vm30c.dll")
    endif()
endforeach()
message(STATUS "${zip} holds the module, its runtime DLLs, the tool, the headers and the text")
