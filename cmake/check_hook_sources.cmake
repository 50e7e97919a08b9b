# check_hook_sources.cmake: compares the engine sources that test
# BX_OBJECT_INTERFACE now with the list CMake took (LIST). When they differ,
# the object-interface libraries would be linked from the wrong objects: the
# step fails and touches the list, so that CMake runs again at the next build.
#   cmake -DLIST=<hook_sources.txt> -DSOURCE_DIR=<source dir> -P check_hook_sources.cmake
file(GLOB_RECURSE sources ${SOURCE_DIR}/engine/*.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/hook_sources.cmake)
bx_hook_sources(now ${sources})
file(STRINGS ${LIST} taken)
list(SORT now)
list(SORT taken)
if(NOT now STREQUAL taken)
  file(TOUCH ${LIST})
  message(FATAL_ERROR "The engine sources that test BX_OBJECT_INTERFACE have changed since CMake ran: "
    "build again (CMake runs first).")
endif()
