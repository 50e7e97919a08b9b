# hook_sources.cmake: bx_hook_sources(<variable> <sources...>) sets the
# variable to those of the engine sources that test BX_OBJECT_INTERFACE.
function(bx_hook_sources variable)
  set(found)
  foreach(source ${ARGN})
    file(STRINGS ${source} mentions REGEX "BX_OBJECT_INTERFACE" LIMIT_COUNT 1)
    if(mentions)
      list(APPEND found ${source})
    endif()
  endforeach()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()
