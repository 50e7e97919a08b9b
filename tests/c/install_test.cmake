# install_test.cmake: what a user does with the C library, following the
# README. First the whole build is installed into a fresh prefix; a C program
# is built against it through pkg-config for each C library, and a C-only
# CMake project links each exported library (shared double, shared single,
# static) through find_package; all must use the installed copy and compute
# a posterior. Then the demo's build is configured as scripts/demo.sh does,
# with the JDK out of sight; it is given the one library the demo builds (a
# copy of this build's, to spare compiling the engine again) and installed:
# the prefix must hold that library and what goes with it, and serve it,
# and find_package must name the components it lacks.
#   BUILD_DIR      the build tree to install
#   PROJECT_DIR    the project's source tree
#   WORK_DIR       scratch directory (emptied first)
#   SOURCE_DIR     this directory (installed.c, consumer/)
#   LIBDIR         the library directory below the prefix
#   CAPI           the double-precision shared library of BUILD_DIR
#   JNI_INCLUDE    where BUILD_DIR found jni.h (hidden from the demo's build)
#   C_COMPILER     the C compiler
#   GENERATOR, MAKE_PROGRAM  for the CMake projects
#   EXTRA_FLAGS    compiler and linker flags the libraries need (sanitizers)
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect_files prefix present absent)
  foreach(file ${present})
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  foreach(file ${absent})
    if(EXISTS ${prefix}/${file})
      message(FATAL_ERROR "installed, though not built: ${file}")
    endif()
  endforeach()
endfunction()

separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
set(generator)
if(GENERATOR)
  set(generator -G ${GENERATOR})
  if(MAKE_PROGRAM)
    list(APPEND generator -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
  endif()
endif()

# pkg-config: cc installed.c $(pkg-config --cflags --libs <package>), with
# the flags pointing into the prefix and the program using the installed
# library.
function(build_with_pkgconfig prefix package)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  get_filename_component(real_prefix ${prefix} REALPATH)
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
  set(program ${prefix}/../installed_${package})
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
endfunction()

# find_package(bxapi COMPONENTS <libraries>) in a C-only project; each
# consumer_<library> is built and run.
function(build_with_find_package prefix build libraries)
  string(REPLACE ";" "\\;" list "${libraries}")
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${build} ${generator}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} "-DTARGETS=${list}"
      "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
  run(${CMAKE_COMMAND} --build ${build})
  foreach(library ${libraries})
    run(${build}/consumer_${library})
    run(ldd ${build}/consumer_${library})
    set(ldd_output "${run_output}")
    if(library STREQUAL "bxapi_static")
      if(ldd_output MATCHES "libbxapi")
        message(FATAL_ERROR "the static consumer loads a shared engine:\n${ldd_output}")
      endif()
    elseif(NOT ldd_output MATCHES "${prefix}/${LIBDIR}/lib${library}.so")
      message(FATAL_ERROR "consumer_${library} does not use the installed library:\n${ldd_output}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# The whole build.
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
expect_files(${prefix}
  "include/bxapi.h;${LIBDIR}/libbxapi.so;${LIBDIR}/libbxapi_single.so;${LIBDIR}/libbxapi_objects.a;${LIBDIR}/pkgconfig/bxapi.pc;${LIBDIR}/pkgconfig/bxapi_single.pc;${LIBDIR}/cmake/bxapi/bxapiConfig.cmake"
  "")
# With the Java natives, the source of the class that declares them.
if(JNI_INCLUDE)
  expect_files(${prefix} "${LIBDIR}/libbxapijni.so;share/bxapi/java/COM/bexil/BXAPI/Native/AbstractNativeBXAPI.java" "")
endif()
foreach(package bxapi bxapi_single)
  build_with_pkgconfig(${prefix} ${package})
endforeach()
build_with_find_package(${prefix} ${WORK_DIR}/consumer "bxapi;bxapi_single;bxapi_static")

# The demo's build, configured without a JDK in sight.
set(demo ${WORK_DIR}/demo)
set(hidden)
foreach(directory ${JNI_INCLUDE} /usr/lib/jvm/default-java/include)
  if(directory AND EXISTS ${directory})
    get_filename_component(real ${directory} REALPATH)
    list(APPEND hidden ${directory} ${directory}/linux ${real} ${real}/linux)
  endif()
endforeach()
string(REPLACE ";" "\\;" hidden "${hidden}")
unset(ENV{JAVA_HOME})
run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${demo} ${generator} -DCMAKE_BUILD_TYPE=Release
    -DBX_BUILD_TESTS=OFF -DBX_BUILD_BENCHMARKS=OFF "-DCMAKE_IGNORE_PATH=${hidden}"
    -DCMAKE_C_COMPILER=${C_COMPILER})
if(NOT run_output MATCHES "No JDK found")
  message(FATAL_ERROR "configuring without a JDK did not say that Java is off:\n${run_output}")
endif()
get_filename_component(capi_directory ${CAPI} DIRECTORY)
file(GLOB capi_links ${capi_directory}/libbxapi.so ${capi_directory}/libbxapi.so.*)
file(COPY ${capi_links} DESTINATION ${demo})
set(demo_prefix ${WORK_DIR}/demo-prefix)
run(${CMAKE_COMMAND} --install ${demo} --prefix ${demo_prefix})
expect_files(${demo_prefix}
  "include/bxapi.h;${LIBDIR}/libbxapi.so;${LIBDIR}/pkgconfig/bxapi.pc;${LIBDIR}/cmake/bxapi/bxapiConfig.cmake"
  "${LIBDIR}/libbxapi_single.so;${LIBDIR}/libbxapi_objects.a;${LIBDIR}/pkgconfig/bxapi_single.pc;${LIBDIR}/libbxapijni.so;share/bxapi")
build_with_pkgconfig(${demo_prefix} bxapi)
build_with_find_package(${demo_prefix} ${WORK_DIR}/demo-consumer "bxapi")
# Libraries that the demo's build never made: find_package fails and its
# message names each missing component.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/demo-static
    ${generator} -DCMAKE_PREFIX_PATH=${demo_prefix} "-DTARGETS=bxapi_static;bxapicpp_single"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "find_package found a static library that was never built")
endif()
string(REGEX REPLACE "[ \t\n]+" " " err_words "${err}")  # CMake wraps long messages
if(NOT err_words MATCHES "lacks the required component\\(s\\) bxapi_static, bxapicpp_single: it holds bxapi\\.")
  message(FATAL_ERROR "find_package of missing components does not name them:\n${out}\n${err}")
endif()
message(STATUS "installed copies work through pkg-config and find_package")
