# options.cmake: the README's table of build options against the build.
# Each option of the top CMakeLists.txt (option() and the BX_ cache
# settings) is a row of the table with its default, and each row is an
# option. Then what the table says of BX_PRECOMPILE_HEADERS: the source tree
# configured with it OFF, and again under a compiler launcher, precompiles
# no header at all (neither the engine's nor the test programs'), while this
# build, when it precompiles, does so for both.
#   README        README.md
#   PROJECT_DIR   the source tree
#   BUILD_DIR     this build tree
#   PRECOMPILED   whether this build precompiles headers (BX_USE_PRECOMPILED_HEADERS)
#   GENERATOR, C_COMPILER, CXX_COMPILER   this build's, for the configurations
#   WORK_DIR      scratch directory (emptied first)
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/next_line.cmake)
file(REMOVE_RECURSE ${WORK_DIR})

# The table: "| `NAME` | DEFAULT | what |" rows after its heading row.
file(READ ${README} rest)
set(in_table OFF)
set(documented)
while(NOT rest STREQUAL "")
  bx_next_line(rest line)
  if(line STREQUAL "| option | default | what |")
    set(in_table ON)
  elseif(in_table AND line MATCHES "^\\| `([A-Z_]+)` \\| ([^|]*) \\|")
    set(name ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" default)
    string(REPLACE "`" "" default "${default}")
    list(APPEND documented ${name})
    set(documented_${name} "${default}")
  elseif(in_table AND NOT line MATCHES "^\\| ---")
    break()
  endif()
endwhile()
if(NOT documented)
  message(FATAL_ERROR "README.md has no table of options (\"| option | default | what |\")")
endif()

# The options, with their defaults as the table writes them: a path under
# the source tree relative to it, an empty value as "empty".
file(STRINGS ${PROJECT_DIR}/CMakeLists.txt lines REGEX "^(option|set)\\(BX_")
set(declared)
foreach(line IN LISTS lines)
  if(line MATCHES "^option\\((BX_[A-Z_]+) \"[^\"]*\" ([A-Z]+)\\)")
    set(name ${CMAKE_MATCH_1})
    set(default ${CMAKE_MATCH_2})
  elseif(line MATCHES "^set\\((BX_[A-Z_]+) (\"[^\"]*\"|[^ ]+) CACHE ")
    set(name ${CMAKE_MATCH_1})
    string(REGEX REPLACE "^\"(.*)\"$" "\\1" default "${CMAKE_MATCH_2}")
    string(REPLACE "\${PROJECT_SOURCE_DIR}/" "" default "${default}")
    if(default STREQUAL "")
      set(default empty)
    endif()
  else()
    continue()
  endif()
  list(APPEND declared ${name})
  if(NOT name IN_LIST documented)
    message(FATAL_ERROR "the option ${name} of CMakeLists.txt is not in README.md's table of options")
  endif()
  if(NOT documented_${name} STREQUAL default)
    message(FATAL_ERROR "README.md gives ${name} the default \"${documented_${name}}\", CMakeLists.txt \"${default}\"")
  endif()
endforeach()
foreach(name IN LISTS documented)
  if(NOT name IN_LIST declared)
    message(FATAL_ERROR "README.md's table of options names ${name}, which CMakeLists.txt does not declare")
  endif()
endforeach()
list(LENGTH declared count)
message(STATUS "README.md's table of options: the ${count} options of CMakeLists.txt, with their defaults")

# Precompiled headers: CMake writes cmake_pch.hxx into the directory of each
# target that precompiles, when it configures.
if(PRECOMPILED)
  foreach(target CMakeFiles/engine_double tests/CMakeFiles/bx_tests_double tests/CMakeFiles/bx_tests_single)
    if(NOT EXISTS ${BUILD_DIR}/${target}.dir/cmake_pch.hxx)
      message(FATAL_ERROR "this build precompiles headers, but not for ${target}")
    endif()
  endforeach()
endif()
foreach(setting "-DBX_PRECOMPILE_HEADERS=OFF" "-DCMAKE_CXX_COMPILER_LAUNCHER=env")
  string(REGEX REPLACE "^-D([A-Z_]+)=.*" "\\1" directory "${setting}")
  set(build ${WORK_DIR}/${directory})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${build} -G ${GENERATOR}
                          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                          -DBX_BUILD_JAVA=OFF ${setting}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the source tree does not configure with ${setting}:\n${out}\n${err}")
  endif()
  file(READ ${build}/tests/CTestTestfile.cmake tests)
  if(NOT tests MATCHES "bx_tests_double")
    message(FATAL_ERROR "configured with ${setting}, the build has no test programs to look at")
  endif()
  file(GLOB_RECURSE found ${build}/cmake_pch.hxx)
  if(found)
    list(JOIN found "\n  " found)
    message(FATAL_ERROR "configured with ${setting}, the build precompiles headers:\n  ${found}")
  endif()
  message(STATUS "configured with ${setting}: no precompiled header")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
