# bxapi_pkgconfig.cmake: the paths written into the pkg-config files. The
# prefix is given relative to the directory of the .pc file (${pcfiledir}),
# so that an installation under any prefix (`cmake --install --prefix P`)
# finds its own header and library; absolute install directories are
# written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(BX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(BX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH bx_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  set(BX_PC_PREFIX "\${pcfiledir}/${bx_pc_up}")
  set(BX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(BX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(BX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
