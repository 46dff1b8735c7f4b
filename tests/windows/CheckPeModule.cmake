cmake_minimum_required(VERSION 3.25)
# Fails unless MODULE is a 32-bit PE DLL whose export table holds exactly one
# name, GetVM30, and whose imports are Windows system DLLs or the runtime
# DLLs shipped beside it (SHIPPED), the shared C++ runtime among them: one
# libgcc unwinder and one libstdc++ for module and host, so that errors are
# caught by type across the boundary. With -DPROGRAM=ON, MODULE is a host
# program and only its imports are checked.
execute_process(COMMAND ${OBJDUMP} -p ${MODULE}
                OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${MODULE}")
endif()

if(NOT dump MATCHES "file format pei-i386")
    message(FATAL_ERROR "${MODULE} is not a 32-bit PE image")
endif()
if(PROGRAM)
    # skip the DLL's own checks
elseif(NOT dump MATCHES "Characteristics[^\n]*\n([ \t]+[^\n]+\n)*[ \t]+DLL\n")
    message(FATAL_ERROR "${MODULE} is not marked as a DLL")
endif()

string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
set(names)
foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
    list(APPEND names "${name}")
endforeach()
if(NOT PROGRAM AND NOT names STREQUAL "GetVM30")
    message(FATAL_ERROR "${MODULE} exports [${names}], expected exactly [GetVM30]")
endif()

# SYSTEM_EXTRA: further system DLLs a program may import (the forecourt
# service's Winsock).
set(system kernel32.dll msvcrt.dll user32.dll advapi32.dll ${SYSTEM_EXTRA})
string(TOLOWER "${SHIPPED}" shipped)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(imported)
foreach(line IN LISTS imports)
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    string(TOLOWER "${dll}" dll)
    list(APPEND imported "${dll}")
    if(NOT dll IN_LIST system AND NOT dll IN_LIST shipped)
        message(FATAL_ERROR "${MODULE} depends on ${dll}, neither a system DLL nor shipped beside it")
    endif()
endforeach()
foreach(runtime libstdc++-6.dll libgcc_s_dw2-1.dll)
    if(NOT runtime IN_LIST imported)
        message(FATAL_ERROR "${MODULE} does not use the shared runtime ${runtime}")
    endif()
endforeach()
if(PROGRAM)
    message(STATUS "${MODULE}: PE32 program, imports [${imported}]")
else()
    message(STATUS "${MODULE}: PE32 DLL, exports exactly GetVM30, imports [${imported}]")
endif()
