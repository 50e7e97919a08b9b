# bxapi_cxx.cmake: the libraries of the C++ object interface, objapi
# (libbxapicpp.so) and objapi_single (libbxapicpp_single.so): each is the
# engine built with the release hooks (BX_OBJECT_INTERFACE=1) together with
# the classes of cxx/. They export namespace BXAPI only (cxx/bxapicpp.map.in),
# each under the symbol version of its number type.
# They are built with the libraries, and for the tests also when
# BX_BUILD_LIBRARIES is OFF (the sanitizer build).

# bx_cxx_library(<target> <file name> <export name> <defines...>)
function(bx_cxx_library target output_name export_name)
  set(number_type DOUBLE)
  if("BX_SINGLE_PRECISION=1" IN_LIST ARGN)
    set(number_type SINGLE)
  endif()
  bx_version_script(version_script ${PROJECT_SOURCE_DIR}/cxx/bxapicpp.map.in ${number_type})
  bx_engine_objects(${target}_engine PIC ON DEFINES BX_OBJECT_INTERFACE=1 ${ARGN}
    SOURCES ${BX_CXX_SOURCES}
    INCLUDES ${PROJECT_SOURCE_DIR}/cxx ${PROJECT_SOURCE_DIR}/cxx/include)
  add_library(${target} SHARED $<TARGET_OBJECTS:${target}_engine>)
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
  bx_cxx_library(objapi bxapicpp bxapicpp)
  bx_cxx_library(objapi_single bxapicpp_single bxapicpp_single BX_SINGLE_PRECISION=1)
  # Its users compile with the number type it was built with.
  target_compile_definitions(objapi_single INTERFACE BX_SINGLE_PRECISION=1)
endif()
