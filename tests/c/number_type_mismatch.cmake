# number_type_mismatch.cmake: a program compiled for one number type neither
# links with the library of the other type nor runs with it in the place of
# its own, and each failure names the number type. For each type, the
# program (SOURCE, which says nothing of the check) is compiled once; it
# links with its own library and runs (so that the commands themselves are
# sound); linked with the other library, the link fails with an undefined
# reference to the marker of its type; and run with the other library put in
# the place of its own (a link under its own library's file name, found
# through LD_LIBRARY_PATH), the loader refuses it for want of the version of
# its type.
#   COMPILER       the C or C++ compiler
#   FLAGS          its flags (language standard, include directories)
#   EXTRA_FLAGS    compiler and linker flags the libraries need (sanitizers)
#   SOURCE         the program
#   DOUBLE, SINGLE the shared libraries (their files)
#   DOUBLE_SONAME, SINGLE_SONAME  their file names as programs record them
#   DOUBLE_MARKER, SINGLE_MARKER  the markers' names in the linker's message
#   STATIC         optional: the static archive of the double engine, with
#                  STATIC_LIBRARIES, what a program linking it needs
#   WORK_DIR       scratch directory (emptied first)
cmake_minimum_required(VERSION 3.20)

separate_arguments(flags UNIX_COMMAND "${FLAGS}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
separate_arguments(static_libraries UNIX_COMMAND "${STATIC_LIBRARIES}")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# Runs the command; sets rc and output (standard output and error together).
function(attempt)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY ${WORK_DIR})
  set(rc "${result}" PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect_success what)
  attempt(${ARGN})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${output}")
  endif()
endfunction()

# The command must fail and say the text.
function(expect_failure what text)
  attempt(${ARGN})
  if(rc EQUAL 0)
    message(FATAL_ERROR "${what} succeeded; it must fail saying \"${text}\":\n${output}")
  endif()
  string(FIND "${output}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what} failed without saying \"${text}\":\n${output}")
  endif()
  message(STATUS "${what} fails: ${text}")
endfunction()

foreach(type double single)
  if(type STREQUAL "double")
    set(TYPE DOUBLE)
    set(other single)
    set(defines)
  else()
    set(TYPE SINGLE)
    set(other double)
    set(defines -DBX_SINGLE_PRECISION=1 -DEXPECT_SINGLE=1)
  endif()
  string(TOUPPER ${other} OTHER)
  set(own_library ${${TYPE}})
  set(other_library ${${OTHER}})
  set(object ${WORK_DIR}/${type}.o)
  set(program ${WORK_DIR}/${type})
  get_filename_component(own_directory ${own_library} DIRECTORY)

  expect_success("compiling for ${type}" ${COMPILER} ${flags} ${defines} ${extra} -c ${SOURCE} -o ${object})
  expect_success("linking the ${type} program with its library"
    ${COMPILER} ${extra} ${object} ${own_library} -o ${program})
  expect_success("running the ${type} program with its library"
    ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${own_directory} ${program})

  expect_failure("linking the ${type} program with the ${other} library"
    "undefined reference to `${${TYPE}_MARKER}'"
    ${COMPILER} ${extra} ${object} ${other_library} -o ${program}_mixed)

  # The other library under the file name of the program's own.
  set(swapped ${WORK_DIR}/swapped_${type})
  file(MAKE_DIRECTORY ${swapped})
  file(CREATE_LINK ${other_library} ${swapped}/${${TYPE}_SONAME} SYMBOLIC)
  expect_failure("running the ${type} program with the ${other} library"
    "version `BXAPI_${TYPE}' not found (required by ${program})"
    ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${swapped} ${program})
endforeach()

if(STATIC)
  set(link_static -no-pie ${STATIC} ${static_libraries})
  expect_success("linking the double program with the static archive"
    ${COMPILER} ${extra} ${WORK_DIR}/double.o ${link_static} -o ${WORK_DIR}/double_static)
  expect_success("running the double program linked with the static archive" ${WORK_DIR}/double_static)
  expect_failure("linking the single program with the static archive (double)"
    "undefined reference to `${SINGLE_MARKER}'"
    ${COMPILER} ${extra} ${WORK_DIR}/single.o ${link_static} -o ${WORK_DIR}/single_static)
endif()
