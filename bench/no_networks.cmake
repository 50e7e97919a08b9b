# no_networks.cmake: runs a benchmark program where it finds no networks and
# checks that it says so once, on standard error, prints nothing else and
# fails; then runs it asking for two networks where only one of them is (a
# stand-in for asia.bif) and checks that it names the other and where it
# looked, on standard error, runs neither and exits with SOME_STATUS.
#   PROGRAM         the program (a path)
#   WORK_DIR        where it runs, and the empty directory of networks it is given
#   ARGUMENTS       its arguments in the run without networks (a list, may be empty)
#   SOME_ARGUMENTS  its arguments that ask for asia and alarm (a list)
#   SOME_STATUS     the status of that run: 77 for cold_start_bench --run (the
#                   status of a skipped test, which bench/code_pages.py --check
#                   passes on), 1 for a failure
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/networks)
set(ENV{BX_BENCH_NETWORKS} ${WORK_DIR}/networks)
get_filename_component(program ${PROGRAM} NAME)
list(JOIN ARGUMENTS " " shown)
string(STRIP "${program} ${shown}" name)
execute_process(COMMAND ${PROGRAM} ${ARGUMENTS} WORKING_DIRECTORY ${WORK_DIR} TIMEOUT 60
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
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

file(WRITE ${WORK_DIR}/networks/asia.bif "network unknown {\n}\n"
  "variable a {\n  type discrete [ 2 ] { yes, no };\n}\nprobability ( a ) {\n  table 0.3, 0.7;\n}\n")
list(JOIN SOME_ARGUMENTS " " shown)
string(STRIP "${program} ${shown}" name)
execute_process(COMMAND ${PROGRAM} ${SOME_ARGUMENTS} WORKING_DIRECTORY ${WORK_DIR} TIMEOUT 60
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "alarm: not found in ${WORK_DIR}/networks (looked in ${WORK_DIR}/networks, named by BX_BENCH_NETWORKS)\n")
if(NOT rc EQUAL SOME_STATUS OR NOT out STREQUAL "" OR NOT err STREQUAL expected)
  message(FATAL_ERROR "${name} with asia alone (status ${rc}) does not name alarm and where it looked, "
                      "run neither and exit with ${SOME_STATUS}:\n${out}\n${err}")
endif()
message(STATUS "${name} with asia alone: names alarm, status ${rc}")
