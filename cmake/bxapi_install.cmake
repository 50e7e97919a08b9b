# bxapi_install.cmake: `cmake --install` installs what the build made. Every
# library is installed when it was built (a build of one target, as the
# demo's, installs that library alone), each with its own CMake export file;
# the package configuration loads the export files of the libraries that are
# there, and a pkg-config file goes with each C library that was built.

# bx_install_library(<target> <export name>)
function(bx_install_library target export_name)
  install(TARGETS ${target} EXPORT bxapi-${export_name} OPTIONAL
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT bxapi-${export_name} NAMESPACE bxapi:: FILE bxapi-${export_name}-targets.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/bxapi)
  get_target_property(type ${target} TYPE)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(type STREQUAL "STATIC_LIBRARY")
    set(file_name ${CMAKE_STATIC_LIBRARY_PREFIX}${output_name}${CMAKE_STATIC_LIBRARY_SUFFIX})
  else()
    set(file_name ${CMAKE_SHARED_LIBRARY_PREFIX}${output_name}${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()
  set_property(GLOBAL APPEND PROPERTY BX_PACKAGE_LIBRARIES "${export_name}=${file_name}")
endfunction()

# bx_install_pkgconfig(<target> <package>): <package>.pc, when <target> was built.
function(bx_install_pkgconfig target package)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${package}.pc.in ${PROJECT_BINARY_DIR}/${package}.pc @ONLY)
  install(CODE "
    if(EXISTS \"$<TARGET_FILE:${target}>\")
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
        TYPE FILE FILES \"${PROJECT_BINARY_DIR}/${package}.pc\")
    endif()")
endfunction()

bx_install_library(capi bxapi)
bx_install_library(capi_single bxapi_single)
bx_install_library(capi_objects_archive bxapi_static)
if(BX_BUILD_CXX)
  bx_install_library(objapi bxapicpp)
  bx_install_library(objapi_single bxapicpp_single)
endif()
if(BX_JAVA_ENABLED)
  bx_install_library(jnative bxapijni)
  # The Java source of the class that declares the natives, when the
  # library was built, in its package's directories.
  install(CODE "
    if(EXISTS \"$<TARGET_FILE:jnative>\")
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/bxapi/java/COM/bexil/BXAPI/Native\"
        TYPE FILE FILES \"${BX_JAVA_DECLARING_CLASS}\")
    endif()")
endif()
if(BX_BUILD_UPDATER AND WIN32)
  install(TARGETS updater OPTIONAL RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# bxapi_types.h holds the types that the C header and the C++ header share.
install(FILES ${PROJECT_SOURCE_DIR}/engine/include/bxapi.h ${PROJECT_SOURCE_DIR}/engine/include/bxapi_types.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

get_property(BX_PACKAGE_LIBRARIES GLOBAL PROPERTY BX_PACKAGE_LIBRARIES)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/bxapiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/bxapiConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/bxapi)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/bxapiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/bxapiConfig.cmake ${PROJECT_BINARY_DIR}/bxapiConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/bxapi)

# The pkg-config files find the prefix from their own place, so that they
# stay right when `cmake --install --prefix` installs somewhere else.
include(${PROJECT_SOURCE_DIR}/cmake/bxapi_pkgconfig.cmake)
bx_install_pkgconfig(capi bxapi)
bx_install_pkgconfig(capi_single bxapi_single)
if(BX_BUILD_CXX)
  # The C++ object interface, when one of its libraries was built: its header
  # beside bxapi.h, and a pkg-config file for each library.
  install(CODE "
    if(EXISTS \"$<TARGET_FILE:objapi>\" OR EXISTS \"$<TARGET_FILE:objapi_single>\")
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\"
        TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/cxx/include/bxapicpp.h\")
    endif()")
  bx_install_pkgconfig(objapi bxapicpp)
  bx_install_pkgconfig(objapi_single bxapicpp_single)
endif()
