# boost_math_check.cmake: compiles the engine sources that include Boost once
# more, against the standalone Boost.Math headers in BX_CHECK_BOOST_MATH
# (scripts/test.sh gives tests/third_party/boost-math-1.91/include), so that
# the engine keeps building with a Boost.Math other than the installed one.
# The objects are thrown away: the libraries keep the installed Boost.
#
# The installed Boost stays on the compiler's search path, after the given
# directory: a header that the directory lacks would be read from the
# installed release unseen. A second step lists the headers each source
# reads and fails on any of Boost's that lie elsewhere.
#
# Only sources include Boost (an engine header that did would hand it to the
# tests and the bindings, which do not link Boost::headers), so the sources
# that name it are all there is to compile.
file(GLOB_RECURSE bx_engine_headers ${PROJECT_SOURCE_DIR}/engine/*.h)
set(BX_BOOST_SOURCES)
foreach(file ${BX_ENGINE_SOURCES} ${bx_engine_headers})
  file(STRINGS ${file} boost_includes REGEX "^[ \t]*#[ \t]*include[ \t]*<boost/" LIMIT_COUNT 1)
  if(NOT boost_includes)
    continue()
  endif()
  if(file MATCHES "\\.h$")
    message(FATAL_ERROR "${file} includes Boost: only the engine's sources may")
  endif()
  list(APPEND BX_BOOST_SOURCES ${file})
endforeach()
if(NOT BX_BOOST_SOURCES)
  message(FATAL_ERROR "BX_CHECK_BOOST_MATH is set, but no engine source includes Boost")
endif()
get_filename_component(BX_CHECK_BOOST_MATH "${BX_CHECK_BOOST_MATH}" ABSOLUTE)
if(NOT EXISTS ${BX_CHECK_BOOST_MATH}/boost/math)
  message(FATAL_ERROR "BX_CHECK_BOOST_MATH: ${BX_CHECK_BOOST_MATH} holds no boost/math")
endif()

# Given as a system directory, as the installed Boost is: its headers' own
# warnings are not the engine's.
add_library(boost_math_check OBJECT ${BX_BOOST_SOURCES})
target_compile_definitions(boost_math_check PRIVATE BOOST_MATH_STANDALONE BX_EXPORT_C_API)
target_include_directories(boost_math_check PRIVATE
  ${PROJECT_SOURCE_DIR}/engine/include ${PROJECT_SOURCE_DIR}/engine)
target_include_directories(boost_math_check SYSTEM BEFORE PRIVATE ${BX_CHECK_BOOST_MATH})
target_compile_options(boost_math_check PRIVATE ${BX_WARNINGS})

set(definitions "$<TARGET_PROPERTY:boost_math_check,COMPILE_DEFINITIONS>")
set(includes "$<TARGET_PROPERTY:boost_math_check,INCLUDE_DIRECTORIES>")
set(stamps)
foreach(source ${BX_BOOST_SOURCES})
  file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${source})
  string(MAKE_C_IDENTIFIER ${name} name)
  set(headers ${PROJECT_BINARY_DIR}/boost_math_check/${name}.d)
  add_custom_command(OUTPUT ${headers}.checked
    COMMAND ${CMAKE_CXX_COMPILER} ${CMAKE_CXX20_STANDARD_COMPILE_OPTION}
            "$<$<BOOL:${definitions}>:-D$<JOIN:${definitions},;-D>>"
            "-I$<JOIN:${includes},;-I>" -M -MT ${headers}.checked -MF ${headers} ${source}
    COMMAND ${CMAKE_COMMAND} -DHEADERS=${headers} -DBOOST_MATH=${BX_CHECK_BOOST_MATH}
            -DENGINE=${PROJECT_SOURCE_DIR}/engine
            -P ${PROJECT_SOURCE_DIR}/cmake/check_boost_math_headers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${headers}.checked
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/check_boost_math_headers.cmake
    DEPFILE ${headers}
    COMMENT "Checking that ${name} reads Boost's headers from ${BX_CHECK_BOOST_MATH} only"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  list(APPEND stamps ${headers}.checked)
endforeach()
add_custom_target(boost_math_headers_check ALL DEPENDS ${stamps})
