# Run by CTest (see CMakeLists.txt): install, then configure, build and run
# the consumer against the staged install. Every step must succeed.
foreach(var BUILD_DIR STAGE CONSUMER_SOURCE CONSUMER_BUILD GENERATOR CXX_COMPILER)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "RunConsumer.cmake: ${var} is not set")
    endif()
endforeach()

function(step name)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "package test: ${name} failed (${result})\n${out}\n${err}")
    endif()
    message(STATUS "package test: ${name}: ok")
    set(STEP_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${STAGE} ${CONSUMER_BUILD})
set(config_args)
if(CONFIG)
    set(config_args --config ${CONFIG})
endif()
step(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE} ${config_args})

# Only the staged prefix may provide the package: no registries, no system
# locations, so an older install elsewhere cannot stand in for this one.
step(configure ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${CONSUMER_BUILD} -G ${GENERATOR}
     -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
     -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
     "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
     "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
     -DCMAKE_BUILD_TYPE=${CONFIG}
     -DCMAKE_PREFIX_PATH=${STAGE}
     -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
     -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
     -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF
     -DVM30_EXPECTED_PREFIX=${STAGE})
step(build ${CMAKE_COMMAND} --build ${CONSUMER_BUILD})
step(run ${CONSUMER_BUILD}/vm30_consumer)
message(STATUS "consumer: ${STEP_OUTPUT}")

# The installed tool must find the installed module, not the build tree's.
if(EXISTS ${CONSUMER_BUILD}/vm30-tool-path.txt)
    file(READ ${CONSUMER_BUILD}/vm30-tool-path.txt tool)
    step("installed tool" ${tool} info)
    string(FIND "${STEP_OUTPUT}" "${STAGE}/" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "package test: the installed tool did not load the installed module:\n${STEP_OUTPUT}")
    endif()
endif()
