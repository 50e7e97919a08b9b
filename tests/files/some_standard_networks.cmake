# some_standard_networks.cmake: runs the tests of the standard networks
# where only one of them is found, asia.bif (a small stand-in for it, in a
# directory that BX_BENCH_NETWORKS names), and checks that they read it and
# pass, and that the program names the networks it did not find, once.
#   PROGRAM   the test program (a path)
#   FILTER    the GoogleTest filter of the tests of the standard networks
#   WORK_DIR  where it runs, and the directory of the network it is given
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/networks/asia.bif
  "network unknown {\n}\n"
  "variable a {\n  type discrete [ 2 ] { yes, no };\n}\n"
  "variable b {\n  type discrete [ 2 ] { yes, no };\n}\n"
  "probability ( a ) {\n  table 0.3, 0.7;\n}\n"
  "probability ( b | a ) {\n  (yes) 0.9, 0.1;\n  (no) 0.2, 0.8;\n}\n")
set(ENV{BX_BENCH_NETWORKS} ${WORK_DIR}/networks)
execute_process(COMMAND ${PROGRAM} --gtest_brief=1 --gtest_filter=${FILTER} --gtest_print_time=0
  WORKING_DIRECTORY ${WORK_DIR} TIMEOUT 300 RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
get_filename_component(name ${PROGRAM} NAME)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${name} with asia.bif alone fails (${rc}):\n${out}\n${err}")
endif()
if(out MATCHES "Skipped|SKIPPED" OR NOT out MATCHES "PASSED  \\] 3 tests")
  message(FATAL_ERROR "${name} with asia.bif alone does not run its 3 tests of the standard networks:\n${out}")
endif()
set(missing "alarm, andes, barley, cancer, child, diabetes, earthquake, hailfinder, hepar2, insurance, link, mildew, munin, munin1, munin2, munin3, munin4, pathfinder, pigs, sachs, survey, water, win95pts")
# The line's semicolon would split CMake's list of the matches.
string(REPLACE ";" "<semicolon>" out_lines "${out}")
string(REGEX MATCHALL "[^\n]*holds 1 of the 24 standard networks<semicolon> not tested, not there: ${missing}\n" named
  "${out_lines}")
list(LENGTH named count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${name} with asia.bif alone does not name the missing networks once:\n${out}")
endif()
message(STATUS "${name} with asia.bif alone: 3 tests passed, naming the 23 networks they did not find")
