# skipped_tests.cmake: scripts/skipped-tests.py, the summary of
# scripts/test.sh, on the JUnit file of a ctest run of a small project whose
# tests skip in each way that this project's tests skip: by their exit
# status (77, as bench/code_pages.py --check), by a line of their output (a
# GoogleTest program, whose skips --gtest_brief=1 prints as a place and a
# message) and for a missing required file; a test program that passes
# with a test skipped inside it; and one that passes without some of the
# standard networks, whose tests name them. The summary gives each with its
# reason, and names the networks that went untested.
#   PYTHON    the Python interpreter
#   SCRIPT    scripts/skipped-tests.py
#   WORK_DIR  scratch directory (emptied first)
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${WORK_DIR})
file(WRITE ${WORK_DIR}/project/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.21)
project(skips NONE)
enable_testing()
add_test(NAME by_status COMMAND sh -c "echo 'valgrind is not installed: no run to look at'; exit 77")
set_tests_properties(by_status PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME by_output COMMAND sh -c "printf '%s\n' '/src/a_test.cpp:12: Skipped' 'the networks are not found' \
  '(looked in /x)' '/src/b_test.cpp:30: Skipped' 'the networks are not found (looked in /x)' '[==========] 2 tests ran.'")
set_tests_properties(by_output PROPERTIES SKIP_REGULAR_EXPRESSION "networks are not found")
add_test(NAME by_file COMMAND sh -c true)
set_tests_properties(by_file PROPERTIES REQUIRED_FILES /nonexistent/file)
add_test(NAME passes COMMAND sh -c "printf '%s\n' '/src/c_test.cpp:7: Failure' 'not a skip' \
  '/src/c_test.cpp:9: Skipped' 'no namespaces here' '[  PASSED  ] 4 tests.'")
add_test(NAME plain COMMAND sh -c "echo fine")
add_test(NAME some_networks COMMAND sh -c "for test in 1 2; do \
  echo '/n holds 22 of the 24 standard networks; not tested, not there: munin, pigs'; done; echo '[  PASSED  ] 2 tests.'")
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/project -B ${WORK_DIR}/build
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the small project does not configure")
endif()
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR}/build --output-junit ${WORK_DIR}/junit.xml
  OUTPUT_QUIET ERROR_QUIET)  # fails: a test that cannot run for want of its file is a failure
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${WORK_DIR}/junit.xml RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(expected "Skipped tests, with their reasons:
  by_status
      valgrind is not installed: no run to look at
  by_output
      the networks are not found (looked in /x) (/src/a_test.cpp:12, /src/b_test.cpp:30)
  by_file
      Unable to find required file: /nonexistent/file
Tests skipped inside test programs that passed, with their reasons:
  passes
      no namespaces here (/src/c_test.cpp:9)
Tests that passed without some of the standard networks, which went untested:
  some_networks
      /n holds 22 of the 24 standard networks; not tested, not there: munin, pigs
")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "skipped-tests.py says (status ${rc}):\n${out}${err}\ninstead of:\n${expected}")
endif()
message(STATUS "skipped-tests.py names each skipped test with its reason, and the untested networks")
