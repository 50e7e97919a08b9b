# commands.cmake: runs the shell commands of a document as a reader would,
# in a scratch clone of the source tree, and checks that they leave the
# clone as clean as they found it (`git status --porcelain` prints nothing).
# The clone holds the files of the working tree that git tracks or would
# track (all files but the build directories, for a source tree that is not
# a git checkout), committed, so that the document's text as it stands is
# what runs.
#
# The commands are the lines of the document's indented blocks (outside
# fenced blocks), with a trailing backslash joining a line to the next; each
# runs with `sh -c` from the root of the clone, in the document's order. Two
# things differ from a reader's run, so that the test writes nothing outside
# its scratch directory and compiles nothing that its build has compiled:
# - PREFIX, where the document installs, becomes a prefix of the test's own
#   in every line;
# - a build command (`cmake --build <dir> --target <targets>`) is replaced by
#   copying each target's file from this build into the same place under
#   <dir>, from where the document's later commands (an install) take it.
# A line that is a path (it starts with a slash) names a file that must
# exist at that point of the commands. The document's build directory is
# first configured as SETUP's configuring commands (`cmake -S ...`) do, when
# the document's commands follow that script.
#   DOCUMENT     the document (docs/java.md, docs/performance.md)
#   PROJECT_DIR  the source tree
#   GIT          the git program
#   SETUP        optional: a script whose configuring commands run first
#                (scripts/demo.sh)
#   BUILD_DIR    this build tree
#   BUILT        target=file pairs, the files of this build that stand for
#                the targets the build commands name (a list)
#   PREFIX       the install prefix of the document (/usr/local)
#   OUTPUT_OF    optional: the last command prints the ```text block that
#                follows "<!-- output of examples/OUTPUT_OF -->"
#   WORK_DIR     scratch directory (emptied first)
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/next_line.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(clone ${WORK_DIR}/clone)
set(prefix ${WORK_DIR}/prefix)
file(MAKE_DIRECTORY ${clone} ${prefix})

function(run_in_clone)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${clone}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# The clone: the working tree's files, committed.
execute_process(COMMAND ${GIT} -C ${PROJECT_DIR} rev-parse --show-toplevel
  RESULT_VARIABLE rc OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
get_filename_component(real_project ${PROJECT_DIR} REALPATH)
if(rc EQUAL 0)
  get_filename_component(top ${top} REALPATH)
endif()
set(git_quiet ${GIT} -c user.name=bxapi -c user.email=bxapi@localhost -c commit.gpgsign=false
  -c core.quotePath=false)
if(rc EQUAL 0 AND top STREQUAL real_project)
  # A clone that shares the checkout's objects holds its last commit (writing
  # every file into a repository of its own would take seconds); the files
  # that the working tree changed, added or removed since are brought over.
  run_in_clone(${git_quiet} clone -q --shared --no-tags ${PROJECT_DIR} .)
  set(listed)
  foreach(changes "diff;--name-only;--no-renames;HEAD" "ls-files;--others;--exclude-standard")
    execute_process(COMMAND ${git_quiet} -C ${PROJECT_DIR} ${changes}
      RESULT_VARIABLE rc OUTPUT_VARIABLE paths ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "git cannot list the changed files of ${PROJECT_DIR}:\n${err}")
    endif()
    string(REPLACE "\n" ";" paths "${paths}")
    list(APPEND listed ${paths})
  endforeach()
else()
  file(GLOB_RECURSE listed LIST_DIRECTORIES false RELATIVE ${PROJECT_DIR} ${PROJECT_DIR}/*)
  list(FILTER listed EXCLUDE REGEX "^(\\.git(/|$)|build[^/]*/)")
  run_in_clone(${git_quiet} init -q)
endif()
foreach(path ${listed})
  if(EXISTS ${PROJECT_DIR}/${path} AND NOT IS_DIRECTORY ${PROJECT_DIR}/${path})
    get_filename_component(directory ${clone}/${path} DIRECTORY)
    file(COPY ${PROJECT_DIR}/${path} DESTINATION ${directory})
  elseif(NOT EXISTS ${PROJECT_DIR}/${path})
    file(REMOVE ${clone}/${path})
  endif()
endforeach()
run_in_clone(${git_quiet} add -A)
run_in_clone(${git_quiet} commit -q --allow-empty -m "the working tree")

# Joins the lines of a shell text that end with a backslash; sets the
# variable to the list of logical lines, separated by "\n" in a string.
function(join_lines text variable)
  string(REGEX REPLACE "\\\\\n[ \t]*" "" joined "${text}")
  set(${variable} "${joined}" PARENT_SCOPE)
endfunction()

# Runs one logical line of the document.
function(run_line line)
  string(REPLACE "${PREFIX}" "${prefix}" line "${line}")
  if(line MATCHES "^/")
    if(NOT EXISTS "${line}")
      message(FATAL_ERROR "${DOCUMENT} lists ${line}, which its commands did not make")
    endif()
    message(STATUS "exists: ${line}")
    return()
  endif()
  if(line MATCHES "^cmake --build ([^ ]+) --target (.+)$")
    set(build "${CMAKE_MATCH_1}")
    separate_arguments(targets UNIX_COMMAND "${CMAKE_MATCH_2}")
    foreach(target ${targets})
      set(file "")
      foreach(pair ${BUILT})
        if(pair MATCHES "^${target}=(.+)$")
          set(file "${CMAKE_MATCH_1}")
        endif()
      endforeach()
      if(file STREQUAL "")
        message(FATAL_ERROR "${DOCUMENT} builds ${target}, which this test cannot stand in for")
      endif()
      file(RELATIVE_PATH relative ${BUILD_DIR} ${file})
      get_filename_component(directory ${clone}/${build}/${relative} DIRECTORY)
      file(COPY ${file} DESTINATION ${directory})
    endforeach()
    message(STATUS "built (copied from this build): ${line}")
    return()
  endif()
  execute_process(COMMAND sh -c "${line}" WORKING_DIRECTORY ${clone}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the command of ${DOCUMENT}\n  ${line}\nfailed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "ran: ${line}")
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# The setup script's configuring commands.
if(SETUP)
  file(READ ${SETUP} script)
  join_lines("${script}" script)
  while(NOT script STREQUAL "")
    bx_next_line(script line)
    if(line MATCHES "^cmake -S ")
      run_line("${line}")
    endif()
  endwhile()
endif()

# The document's indented blocks, in order.
file(READ ${DOCUMENT} rest)
set(in_fence OFF)
set(previous_blank ON)
set(in_block OFF)
set(pending "")
set(count 0)
set(last_output "")
while(NOT rest STREQUAL "")
  bx_next_line(rest line)
  if(line MATCHES "^```")
    if(in_fence)
      set(in_fence OFF)
    else()
      set(in_fence ON)
    endif()
  elseif(NOT in_fence AND line MATCHES "^    (.*)$" AND (in_block OR previous_blank))
    set(in_block ON)
    string(APPEND pending "${CMAKE_MATCH_1}")
    if(pending MATCHES "\\\\$")
      string(REGEX REPLACE "[ \t]*\\\\$" " " pending "${pending}")
    else()
      string(STRIP "${pending}" pending)
      run_line("${pending}")
      math(EXPR count "${count} + 1")
      set(pending "")
    endif()
  elseif(NOT line STREQUAL "")
    set(in_block OFF)
  endif()
  if(line STREQUAL "")
    set(previous_blank ON)
  else()
    set(previous_blank OFF)
  endif()
endwhile()
if(count EQUAL 0)
  message(FATAL_ERROR "no command found in ${DOCUMENT}")
endif()

# What the last command printed.
if(OUTPUT_OF)
  file(READ ${DOCUMENT} rest)
  set(state "search")
  set(block "")
  while(NOT rest STREQUAL "" AND NOT state STREQUAL "done")
    bx_next_line(rest line)
    if(state STREQUAL "search" AND line STREQUAL "<!-- output of examples/${OUTPUT_OF} -->")
      set(state "marker")
    elseif(state STREQUAL "marker" AND line STREQUAL "```text")
      set(state "block")
    elseif(state STREQUAL "block")
      if(line STREQUAL "```")
        set(state "done")
      else()
        string(APPEND block "${line}\n")
      endif()
    endif()
  endwhile()
  if(NOT state STREQUAL "done")
    message(FATAL_ERROR "no output of examples/${OUTPUT_OF} found in ${DOCUMENT}")
  endif()
  if(NOT last_output STREQUAL block)
    message(FATAL_ERROR "the last command of ${DOCUMENT} printed\n${last_output}\ninstead of\n${block}")
  endif()
endif()

# The clone as the commands left it.
run_in_clone(${GIT} status --porcelain --untracked-files=all)
if(NOT run_output STREQUAL "")
  message(FATAL_ERROR "the commands of ${DOCUMENT} left the clone changed:\n${run_output}")
endif()
message(STATUS "${count} lines of ${DOCUMENT} ran and left the clone clean")
