# Installs a build into a fresh prefix, builds examples/widgets against the installed package
# as a project of its own (find_package(vorkatwo)), and starts the program once: it must print
# its page's address and end on "quit".
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DEXAMPLE_DIR=... -DGENERATOR=... -DCXX_COMPILER=...
#         [-DCXX_FLAGS=...] [-DBUILD_TYPE=...] -P CheckInstalledPackage.cmake
foreach(required BUILD_DIR WORK_DIR EXAMPLE_DIR GENERATOR CXX_COMPILER)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(expected include/vorkatwo/app/kxappviewport.h include/vorkatwo/net/kxsocketipvx.h
                 lib/cmake/vorkatwo/vorkatwoConfig.cmake bin/vorkatwo)
  if(NOT EXISTS ${prefix}/${expected})
    message(FATAL_ERROR "the installed copy lacks ${expected}")
  endif()
endforeach()

# Nothing of the source or build tree may be reached: only the prefix is given.
set(launcher)
if(DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=$ENV{CMAKE_CXX_COMPILER_LAUNCHER})
endif()
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_PREFIX_PATH=${prefix} ${launcher})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

set(site ${WORK_DIR}/site)
file(MAKE_DIRECTORY ${site})
file(WRITE ${site}/vorkatwo.xml
     "<vorkatwo>\n  <vorkatwoserver port=\"0\"/>\n  <vorkatwoserverssl port=\"0\"/>\n</vorkatwo>\n")
file(WRITE ${WORK_DIR}/quit.txt "quit\n")
execute_process(COMMAND ${WORK_DIR}/build/vorkatwo_widgets WORKING_DIRECTORY ${site}
                INPUT_FILE ${WORK_DIR}/quit.txt TIMEOUT 120 RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT output MATCHES "page: /\\?vorkaid=widgets[0-9]+")
  message(FATAL_ERROR "the program built on the installed copy did not run (${status}):\n"
                      "${output}\n${errors}")
endif()
message(STATUS "examples/widgets built on the installed copy in ${prefix} and ran")
file(REMOVE_RECURSE ${WORK_DIR})
