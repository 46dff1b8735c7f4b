cmake_minimum_required(VERSION 3.25)
# A host that links the C++ runtime statically must not import the runtime
# DLLs the module ships, and the module's first error must end it rather
# than reach its catch: what README-host.txt and docs/windows.md state.
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE imports RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${PROGRAM}")
endif()
if(imports MATCHES "libgcc_s_dw2-1\\.dll|libstdc\\+\\+-6\\.dll")
    message(FATAL_ERROR "${PROGRAM} imports the shared C++ runtime: it is not a static host")
endif()
execute_process(COMMAND ${WINE_RUN} ${PROGRAM} WORKING_DIRECTORY ${WORKING_DIRECTORY}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT output MATCHES "calling")
    message(FATAL_ERROR "${PROGRAM} did not get as far as the call (${status}):\n${output}${errors}")
endif()
if(output MATCHES "caught" OR status EQUAL 0)
    message(FATAL_ERROR "a static host caught the module's error (${status}):\n${output}")
endif()
message(STATUS "a static host ends at the module's first error: exit status ${status}")
