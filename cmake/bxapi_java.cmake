# bxapi_java.cmake: whether the Java natives are built. Only the JNI headers
# are needed (the natives are loaded by a running JVM): they are looked for
# beside javac, under JAVA_HOME and in Debian's default JDK. Sets
# BX_JAVA_ENABLED and JNI_INCLUDE_DIRS, and BX_JAVAC and BX_JAVA (the
# compiler and the launcher, for the tests of the natives) when found. The
# tests need the library, so a build of the tests alone builds it too.
#   BX_BUILD_JAVA=AUTO  build when the headers are found, else say so and go on
#   BX_BUILD_JAVA=ON    the headers are required
#   BX_BUILD_JAVA=OFF   not built
set(BX_JAVA_ENABLED OFF)
set(JNI_INCLUDE_DIRS)
string(TOUPPER "${BX_BUILD_JAVA}" bx_java_mode)
if(NOT bx_java_mode STREQUAL "AUTO")
  if(BX_BUILD_JAVA)
    set(bx_java_mode ON)
  else()
    set(bx_java_mode OFF)
  endif()
endif()
if((BX_BUILD_LIBRARIES OR BX_BUILD_TESTS) AND NOT bx_java_mode STREQUAL "OFF")
  find_program(BX_JAVAC javac)
  set(bx_jdk_home)
  if(BX_JAVAC)
    get_filename_component(bx_javac_path "${BX_JAVAC}" REALPATH)
    get_filename_component(bx_jdk_home "${bx_javac_path}" DIRECTORY)
    get_filename_component(bx_jdk_home "${bx_jdk_home}" DIRECTORY)
    find_program(BX_JAVA java HINTS ${bx_jdk_home}/bin NO_DEFAULT_PATH)
    find_program(BX_JAVA java)
  endif()
  find_path(BX_JNI_INCLUDE jni.h HINTS $ENV{JAVA_HOME}/include ${bx_jdk_home}/include
    PATHS /usr/lib/jvm/default-java/include)
  find_path(BX_JNI_MD_INCLUDE jni_md.h HINTS ${BX_JNI_INCLUDE}/linux)
  if(BX_JNI_INCLUDE AND BX_JNI_MD_INCLUDE)
    set(BX_JAVA_ENABLED ON)
    set(JNI_INCLUDE_DIRS ${BX_JNI_INCLUDE} ${BX_JNI_MD_INCLUDE})
  elseif(bx_java_mode STREQUAL "ON")
    message(FATAL_ERROR "BX_BUILD_JAVA is ON but the JNI headers (jni.h) were not found: "
      "install a JDK (Debian: default-jdk-headless) or set JAVA_HOME")
  else()
    message(STATUS "No JDK found (jni.h): the Java natives (libbxapijni.so) are not built. "
      "Install a JDK (Debian: default-jdk-headless) and configure again to build them.")
  endif()
endif()
