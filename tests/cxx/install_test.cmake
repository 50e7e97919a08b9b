# install_test.cmake: the C++ object interface as a user installs and uses
# it. A program written apart from the project (consumer/installed.cpp,
# which sees only the header) is built and run against each library:
#   MODE install  the build is installed into a fresh prefix; the program is
#                 built through pkg-config (bxapicpp, bxapicpp_single) and
#                 through find_package(bxapi) (bxapi::bxapicpp,
#                 bxapi::bxapicpp_single), and must use the installed copy;
#   MODE copy     (a build without install rules, such as the sanitizer
#                 build) the two headers alone are copied into a fresh
#                 directory and the program is built against them and the
#                 build's library, with EXTRA_FLAGS.
# Arguments: MODE, BUILD_DIR, WORK_DIR (emptied first), SOURCE_DIR (this
# directory), LIBDIR, CXX_COMPILER, GENERATOR, MAKE_PROGRAM, EXTRA_FLAGS;
# for copy: HEADERS (the two header files) and LIBRARIES (name=file pairs).
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY ${WORK_DIR}/run)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}${err}" PARENT_SCOPE)
endfunction()

# Runs the program, which must say "ok" and load the library from directory.
function(run_consumer program library directory)
  run(${program})
  if(NOT run_output MATCHES "ok")
    message(FATAL_ERROR "${program} did not pass:\n${run_output}")
  endif()
  run(ldd ${program})
  if(NOT run_output MATCHES "${directory}/lib${library}.so")
    message(FATAL_ERROR "${program} does not use ${directory}/lib${library}.so:\n${run_output}")
  endif()
endfunction()

separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/run)

if(MODE STREQUAL "copy")
  file(MAKE_DIRECTORY ${WORK_DIR}/include)
  file(COPY ${HEADERS} DESTINATION ${WORK_DIR}/include)
  foreach(entry ${LIBRARIES})
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 library)
    list(GET entry 1 file)
    get_filename_component(directory ${file} DIRECTORY)
    set(defines)
    if(library STREQUAL "bxapicpp_single")
      set(defines -DBX_SINGLE_PRECISION=1 -DEXPECT_SINGLE=1)
    endif()
    set(program ${WORK_DIR}/consumer_${library})
    run(${CXX_COMPILER} -std=c++17 -Wall -Wextra -Werror ${defines} ${extra} -I${WORK_DIR}/include
        ${SOURCE_DIR}/consumer/installed.cpp -o ${program} -L${directory} -l${library} -Wl,-rpath,${directory})
    run_consumer(${program} ${library} ${directory})
  endforeach()
  message(STATUS "the program built against the headers alone passes")
  return()
endif()

set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/bxapicpp.h include/bxapi_types.h include/bxapi.h ${LIBDIR}/libbxapicpp.so.1
             ${LIBDIR}/libbxapicpp_single.so.1 ${LIBDIR}/pkgconfig/bxapicpp.pc
             ${LIBDIR}/pkgconfig/bxapicpp_single.pc ${LIBDIR}/cmake/bxapi/bxapi-bxapicpp-targets.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# pkg-config: c++ installed.cpp $(pkg-config --cflags --libs <package>).
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
foreach(package bxapicpp bxapicpp_single)
  run(pkg-config --cflags --libs ${package})
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(defines)
  if(package STREQUAL "bxapicpp_single")
    set(defines -DEXPECT_SINGLE=1)
  endif()
  set(program ${WORK_DIR}/pkgconfig_${package})
  run(${CXX_COMPILER} -std=c++17 -Wall -Wextra -Werror ${defines} ${extra} ${SOURCE_DIR}/consumer/installed.cpp
      -o ${program} ${flags} -Wl,-rpath,${prefix}/${LIBDIR})
  run_consumer(${program} ${package} ${prefix}/${LIBDIR})
endforeach()

# find_package(bxapi COMPONENTS bxapicpp bxapicpp_single) in a C++ project.
set(generator)
if(GENERATOR)
  set(generator -G ${GENERATOR})
  if(MAKE_PROGRAM)
    list(APPEND generator -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
endif()
set(build ${WORK_DIR}/consumer)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${build} ${generator} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${build})
foreach(library bxapicpp bxapicpp_single)
  run_consumer(${build}/consumer_${library} ${library} ${prefix}/${LIBDIR})
endforeach()
message(STATUS "the installed object interface works through pkg-config and find_package")
