# Run by CTest (see CMakeLists.txt): installs the build into a staging
# prefix, copies the host projects out of the source tree (this test's
# consumer, the C++ examples, examples/cpp/, and the C example host,
# examples/c/), builds each against the staged install only and runs what
# they built. Every step must succeed.
foreach(var BUILD_DIR STAGE SOURCE_DIR WORK GENERATOR CXX_COMPILER BASH)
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

# Configures and builds the host project copied to WORK/<name>. C sources
# get the build's C compiler and flags: a sanitizer build's must carry the
# same sanitizer runtime as its C++.
function(build_project name)
    set(c_args)
    if(C_COMPILER)
        set(c_args -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}")
    endif()
    set(build ${WORK}/${name}-build)
    # Only the staged prefix may provide the package: no registries, no
    # system locations, so an older install elsewhere cannot stand in.
    step("configure ${name}" ${CMAKE_COMMAND} -S ${WORK}/${name} -B ${build} -G ${GENERATOR}
         -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
         -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
         "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
         ${c_args}
         "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
         -DCMAKE_BUILD_TYPE=${CONFIG}
         -DCMAKE_PREFIX_PATH=${STAGE}
         -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
         -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
         -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF
         -DVM30_EXPECTED_PREFIX=${STAGE})
    step("build ${name}" ${CMAKE_COMMAND} --build ${build})
endfunction()

file(REMOVE_RECURSE ${STAGE} ${WORK})
set(config_args)
if(CONFIG)
    set(config_args --config ${CONFIG})
endif()
step(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE} ${config_args})

# The installed headers are the public ones and no more: the reply collector,
# the field encodings and the other internals stay in the build tree, and
# every example below builds against this set alone.
set(public_headers
    vm30/capi/vm30c.h
    vm30/conformance/DispatcherConformance.h
    vm30/dispatcher/FailureCodes.h
    vm30/dispatcher/LineTypes.h
    vm30/dispatcher/SerialDispatcher.h
    vm30/driver/VM30.h
    vm30/link/FrameLayout.h
    vm30/link/PortDispatcher.h
    vm30/protocol/PumpStates.h
    vm30/protocol/SimulatedLine.h
    vm30/runtime/Exception.h
    vm30/runtime/Win1251ToUtf8.h)
file(GLOB_RECURSE installed_headers RELATIVE ${STAGE}/include ${STAGE}/include/*)
list(SORT installed_headers)
if(NOT installed_headers STREQUAL public_headers)
    string(REPLACE ";" "\n  " got "${installed_headers}")
    string(REPLACE ";" "\n  " want "${public_headers}")
    message(FATAL_ERROR "package test: the installed headers are not the public set\n"
                        "installed:\n  ${got}\npublic:\n  ${want}")
endif()
message(STATUS "package test: installed headers are the public set: ok")

# The systemd unit starts the service of the prefix it was installed to.
set(unit ${STAGE}/share/vm30/systemd/vm30-forecourt.service)
if(EXISTS ${STAGE}/bin/vm30-forecourt)
    file(STRINGS ${unit} exec REGEX "^ExecStart=")
    set(expected "ExecStart=${STAGE}/bin/vm30-forecourt --config ${STAGE}/etc/vm30-forecourt/")
    string(FIND "${exec}" "${expected}" at)
    if(NOT at EQUAL 0)
        message(FATAL_ERROR "package test: the installed unit does not start the installed "
                            "service:\n${exec}\nexpected it to begin with ${expected}")
    endif()
endif()
file(COPY ${SOURCE_DIR}/tests/package/consumer/ DESTINATION ${WORK}/consumer)
file(COPY ${SOURCE_DIR}/examples/cpp/ DESTINATION ${WORK}/examples)

build_project(consumer)
step("every public member" ${WORK}/consumer-build/every_member)
include(${WORK}/consumer-build/vm30-programs.cmake)

# The C example host against VM30::c, on the embedded simulator.
file(COPY ${SOURCE_DIR}/tests/package/c_host/ DESTINATION ${WORK}/c_host)
file(COPY ${SOURCE_DIR}/examples/c/delivery.c DESTINATION ${WORK}/c_host)
build_project(c_host)
include(${WORK}/c_host-build/vm30-module.cmake)
step("C example delivery" ${WORK}/c_host-build/delivery ${VM30_MODULE})
message(STATUS "  ${STEP_OUTPUT}")

build_project(examples)
step("example simulated_delivery" ${WORK}/examples-build/simulated_delivery)
message(STATUS "  ${STEP_OUTPUT}")
step("example check_dispatcher" ${WORK}/examples-build/check_dispatcher)
step("example simulated_line" ${WORK}/examples-build/simulated_line)
step("example cancel_on_interrupt" ${WORK}/examples-build/cancel_on_interrupt)
step("example host on the installed simulator" ${BASH}
     ${SOURCE_DIR}/tests/package/run-host-example.sh ${VM30_SIMULATOR}
     ${WORK}/examples-build/host)
message(STATUS "  ${STEP_OUTPUT}")

# The installed programs find the installed module, not the build tree's.
step("installed conformance check on the serial dispatcher" ${VM30_CONFORMANCE})
step("installed tool" ${VM30_TOOL} info)
string(FIND "${STEP_OUTPUT}" "${STAGE}/" at)
if(at EQUAL -1)
    message(FATAL_ERROR "package test: the installed tool did not load the installed module:\n${STEP_OUTPUT}")
endif()
