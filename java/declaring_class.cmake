# declaring_class.cmake: the Java source of the class that declares the
# natives, COM.bexil.BXAPI.Native.AbstractNativeBXAPI, put together from the
# declaration lists declarations/*.java (one list per family of natives) and
# AbstractNativeBXAPI.java.in. The tests compile it and check the library's
# exports against the lists; the install puts it under share/bxapi/java/,
# for the programs that load libbxapijni.so. Sets BX_JAVA_NATIVE_LISTS and
# BX_JAVA_DECLARING_CLASS (the generated file, in the build tree).
file(GLOB BX_JAVA_NATIVE_LISTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/declarations/*.java)
list(SORT BX_JAVA_NATIVE_LISTS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BX_JAVA_NATIVE_LISTS})
set(BX_JAVA_NATIVES "")
foreach(list_file ${BX_JAVA_NATIVE_LISTS})
  file(READ ${list_file} declarations)
  string(APPEND BX_JAVA_NATIVES "${declarations}")
endforeach()
set(BX_JAVA_DECLARING_CLASS ${PROJECT_BINARY_DIR}/java/COM/bexil/BXAPI/Native/AbstractNativeBXAPI.java)
configure_file(${CMAKE_CURRENT_LIST_DIR}/AbstractNativeBXAPI.java.in ${BX_JAVA_DECLARING_CLASS} @ONLY)
