cmake_minimum_required(VERSION 3.25)
# Builds the ZIP with CPack and fails unless it holds what a Windows host
# needs: the module with its runtime DLLs, the tool, the public headers and
# the text on loading the module.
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
        bin/vm30.exe include/vm30/driver/VM30.h include/vm30/link/PortDispatcher.h
        include/vm30/runtime/Exception.h README-host.txt)
    if(NOT "${PACKAGE}/${entry}" IN_LIST entries)
        message(FATAL_ERROR "${zip} lacks ${entry}; it holds:\n${listing}")
    endif()
endforeach()
if("${PACKAGE}/lib/VM30.dll.a" IN_LIST entries)
    message(FATAL_ERROR "${zip} holds an import library; hosts load VM30.dll by name")
endif()
message(STATUS "${zip} holds the module, its runtime DLLs, the tool, the headers and the text")
