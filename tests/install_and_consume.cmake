# Installs the build into a fresh prefix, builds tests/consumer against the installed
# package with the same compilers and flags, and runs both it and the installed hello.
set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${consumer_build}
                        -G ${GENERATOR} ${FORWARDED}
                        -DExport_DIR=${prefix}/${PACKAGE_DIR}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${consumer_build} COMMAND_ERROR_IS_FATAL ANY)

function(expect_run program expected_stdout expected_stderr)
  execute_process(COMMAND ${EMULATOR} ${program}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT out STREQUAL expected_stdout OR NOT err STREQUAL expected_stderr)
    message(FATAL_ERROR "${program}: status ${status}\nstdout [${out}]\nstderr [${err}]")
  endif()
  message(STATUS "${program}: as expected")
endfunction()

if(WINDOWS)
  set(suffix .exe)
endif()
# execute_process turns CRLF into LF; process_test.py checks the Windows line ends.
expect_run(${consumer_build}/consumer${suffix} "" "somethingsomething")
expect_run(${prefix}/bin/hello${suffix} "Hello, world!\nHello, world!\n" "something")
