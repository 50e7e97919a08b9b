# bxapi_cxx.cmake: the libraries of the C++ object interface, objapi
# (libbxapicpp.so) and objapi_single (libbxapicpp_single.so): each is the
# engine built with the release hooks (BX_OBJECT_INTERFACE=1) together with
# the classes of cxx/. They export namespace BXAPI only (cxx/bxapicpp.map.in),
# each under the symbol version of its number type.
# They are built with the libraries, and for the tests also when
# BX_BUILD_LIBRARIES is OFF (the sanitizer build).
#
# The switch changes only the engine sources that test it
# (BX_ENGINE_HOOK_SOURCES): <target>_engine compiles those with the hooks,
# beside cxx/, and the library takes the rest of the engine from the objects
# of the C library's build of its number type (engine_double or
# engine_single), which are compiled with the same flags and record layouts.
# Those objects mark the bx_ functions for export; the version script keeps
# them local here as it does everything outside BXAPI.

# A regular expression that matches the objects of the hook sources in a list
# of object files.
set(BX_HOOK_OBJECTS_REGEX)
foreach(source ${BX_ENGINE_HOOK_SOURCES})
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
  string(REPLACE "." "\\." relative "${relative}")  # source paths hold no other special character
  list(APPEND BX_HOOK_OBJECTS_REGEX "/${relative}\\.o$")
endforeach()
list(JOIN BX_HOOK_OBJECTS_REGEX "|" BX_HOOK_OBJECTS_REGEX)

# bx_objapi_shared_objects(<variable> <engine objects target>)
# The objects an object-interface build takes from the C library's engine:
# all but the hook sources'.
function(bx_objapi_shared_objects variable engine)
  if(BX_HOOK_OBJECTS_REGEX)
    set(${variable} "$<FILTER:$<TARGET_OBJECTS:${engine}>,EXCLUDE,${BX_HOOK_OBJECTS_REGEX}>" PARENT_SCOPE)
  else()
    set(${variable} "$<TARGET_OBJECTS:${engine}>" PARENT_SCOPE)
  endif()
endfunction()

# bx_cxx_library(<target> <file name> <export name> <engine objects target> <defines...>)
function(bx_cxx_library target output_name export_name engine)
  set(number_type DOUBLE)
  if("BX_SINGLE_PRECISION=1" IN_LIST ARGN)
    set(number_type SINGLE)
  endif()
  bx_version_script(version_script ${PROJECT_SOURCE_DIR}/cxx/bxapicpp.map.in ${number_type})
  bx_engine_objects(${target}_engine PIC ON DEFINES BX_OBJECT_INTERFACE=1 ${ARGN}
    ENGINE ${BX_ENGINE_HOOK_SOURCES}
    SOURCES ${BX_CXX_SOURCES}
    INCLUDES ${PROJECT_SOURCE_DIR}/cxx ${PROJECT_SOURCE_DIR}/cxx/include)
  bx_objapi_shared_objects(shared_objects ${engine})
  add_library(${target} SHARED $<TARGET_OBJECTS:${target}_engine> ${shared_objects})
  add_dependencies(${target} ${engine} hook_sources_check)
  add_library(bxapi::${export_name} ALIAS ${target})
  target_link_libraries(${target} PRIVATE Threads::Threads ZLIB::ZLIB)
  target_link_options(${target} PRIVATE -Wl,--version-script=${version_script})
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/cxx/include>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/engine/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output_name} EXPORT_NAME ${export_name}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${version_script})
endfunction()

if(BX_BUILD_CXX AND (BX_BUILD_LIBRARIES OR BX_BUILD_TESTS))
  # The list of hook sources is taken when CMake runs; this step fails the
  # build when an engine source has started or stopped testing the switch
  # since, and has CMake run again at the next build.
  set(BX_HOOK_SOURCES_LIST ${PROJECT_BINARY_DIR}/hook_sources.txt)
  string(REPLACE ";" "\n" hook_sources_text "${BX_ENGINE_HOOK_SOURCES}")
  file(CONFIGURE OUTPUT ${BX_HOOK_SOURCES_LIST} CONTENT "${hook_sources_text}\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BX_HOOK_SOURCES_LIST})
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/hook_sources.stamp
    COMMAND ${CMAKE_COMMAND} -DLIST=${BX_HOOK_SOURCES_LIST} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_hook_sources.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/hook_sources.stamp
    DEPENDS ${BX_ENGINE_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/check_hook_sources.cmake
            ${PROJECT_SOURCE_DIR}/cmake/hook_sources.cmake
    COMMENT "Checking which engine sources test BX_OBJECT_INTERFACE"
    VERBATIM)
  add_custom_target(hook_sources_check DEPENDS ${PROJECT_BINARY_DIR}/hook_sources.stamp)

  bx_cxx_library(objapi bxapicpp bxapicpp engine_double)
  bx_cxx_library(objapi_single bxapicpp_single bxapicpp_single engine_single BX_SINGLE_PRECISION=1)
  # Its users compile with the number type it was built with.
  target_compile_definitions(objapi_single INTERFACE BX_SINGLE_PRECISION=1)
endif()
