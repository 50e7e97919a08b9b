# usage.cmake: runs each program with --help and checks that it says how to
# use it: it exits with 0 and prints, on standard output, its own usage
# first ("usage: NAME", then what it runs, its modes and settings), and, for
# a program built on Google Benchmark, the framework's flags after that.
#   PROGRAMS     the programs (a list of paths)
#   FRAMEWORK    the programs among them built on Google Benchmark (names)
#   WORK_DIR     where they run
cmake_minimum_required(VERSION 3.20)
file(MAKE_DIRECTORY ${WORK_DIR})
foreach(program ${PROGRAMS})
  get_filename_component(name ${program} NAME)
  execute_process(COMMAND ${program} --help WORKING_DIRECTORY ${WORK_DIR} TIMEOUT 60
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} --help failed (${rc}):\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "^usage: ${name}[ \n]")
    message(FATAL_ERROR "${name} --help does not begin with its usage:\n${out}")
  endif()
  string(FIND "${out}" "--benchmark_filter" flags_at)
  if(name IN_LIST FRAMEWORK)
    string(FIND "${out}" "The flags of Google Benchmark" heading_at)
    if(heading_at EQUAL -1 OR flags_at LESS heading_at)
      message(FATAL_ERROR "${name} --help does not list the flags of Google Benchmark after its usage:\n${out}")
    endif()
  elseif(NOT flags_at EQUAL -1)
    message(FATAL_ERROR "${name} --help lists flags of Google Benchmark, which it does not take:\n${out}")
  endif()
  message(STATUS "${name} --help: its usage")
endforeach()
