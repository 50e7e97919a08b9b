# run_example.cmake: runs an example program in an empty directory, which it
# must leave empty (examples write their files into a scratch directory of
# their own), and compares what it prints with the expected text.
#   PROGRAM   the example
#   EXPECTED  the file of the expected standard output
#   WORK_DIR  the directory it runs in (emptied first)
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${PROGRAM} WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${rc}):\n${out}\n${err}")
endif()
file(GLOB left ${WORK_DIR}/*)
if(left)
  message(FATAL_ERROR "${PROGRAM} left files in its working directory: ${left}")
endif()
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} printed\n${out}\ninstead of\n${expected}")
endif()
