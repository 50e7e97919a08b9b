# install_test.cmake: installs the build into a fresh prefix, then builds a C
# program against it through pkg-config and a CMake project through
# find_package(bxapi), and runs them; both must use the installed copy.
#   BUILD_DIR    the build tree to install
#   WORK_DIR     scratch directory (emptied first)
#   SOURCE_DIR   this directory (installed.c, consumer/)
#   LIBDIR       the library directory below the prefix
#   C_COMPILER   the C compiler
#   GENERATOR, MAKE_PROGRAM  for the CMake consumer
#   EXTRA_FLAGS  compiler and linker flags the libraries need (sanitizers)
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
get_filename_component(real_prefix ${prefix} REALPATH)

foreach(file include/bxapi.h ${LIBDIR}/libbxapi.so ${LIBDIR}/libbxapi_single.so
        ${LIBDIR}/libbxapi_objects.a ${LIBDIR}/pkgconfig/bxapi.pc
        ${LIBDIR}/cmake/bxapi/bxapiConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")

# pkg-config: the flags must point into this prefix.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
foreach(package bxapi bxapi_single)
  run(pkg-config --cflags --libs ${package})
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(found_include OFF)
  set(found_library OFF)
  foreach(flag ${flags})
    if(flag MATCHES "^-I(.*)")
      get_filename_component(path "${CMAKE_MATCH_1}" REALPATH)
      if(path STREQUAL "${real_prefix}/include")
        set(found_include ON)
      endif()
    elseif(flag MATCHES "^-L(.*)")
      get_filename_component(path "${CMAKE_MATCH_1}" REALPATH)
      if(path STREQUAL "${real_prefix}/${LIBDIR}")
        set(found_library ON)
      endif()
    endif()
  endforeach()
  if(NOT found_include OR NOT found_library)
    message(FATAL_ERROR "pkg-config ${package} does not point into the prefix: ${flags}")
  endif()
  set(program ${WORK_DIR}/installed_${package})
  set(defines)
  if(package STREQUAL "bxapi_single")
    set(defines -DEXPECT_SINGLE=1)
  endif()
  run(${C_COMPILER} -std=c99 -Wall -Werror ${defines} ${extra} ${SOURCE_DIR}/installed.c
      -o ${program} ${flags} -Wl,-rpath,${prefix}/${LIBDIR})
  run(${program})
  run(ldd ${program})
  if(NOT run_output MATCHES "${prefix}/${LIBDIR}/lib${package}.so")
    message(FATAL_ERROR "${program} does not use the installed library:\n${run_output}")
  endif()
endforeach()

# CMake: find_package(bxapi) with the prefix on CMAKE_PREFIX_PATH.
set(generator)
if(GENERATOR)
  set(generator -G ${GENERATOR})
  if(MAKE_PROGRAM)
    list(APPEND generator -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer ${generator}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
run(${WORK_DIR}/consumer/consumer_single)
message(STATUS "installed copy works through pkg-config and find_package")
