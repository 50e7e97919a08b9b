# no_networks.cmake: runs a benchmark program where it finds no networks and
# checks that it says so once, on standard error, prints nothing else and
# fails.
#   PROGRAM   the program (a path)
#   WORK_DIR  where it runs, and the empty directory of networks it is given
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/networks)
set(ENV{BX_BENCH_NETWORKS} ${WORK_DIR}/networks)
execute_process(COMMAND ${PROGRAM} WORKING_DIRECTORY ${WORK_DIR} TIMEOUT 60
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
get_filename_component(name ${PROGRAM} NAME)
if(rc EQUAL 0)
  message(FATAL_ERROR "${name} without networks exits with 0:\n${out}\n${err}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "${name} without networks prints on standard output:\n${out}")
endif()
string(REGEX MATCHALL "\n" lines "${err}")
list(LENGTH lines count)
if(NOT count EQUAL 1 OR NOT err MATCHES "^no BIF networks in ")
  message(FATAL_ERROR "${name} without networks does not say so in one line:\n${err}")
endif()
message(STATUS "${name} without networks: one line, status ${rc}")
