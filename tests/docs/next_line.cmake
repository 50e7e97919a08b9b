# next_line.cmake: bx_next_line(<text variable> <line variable>) takes the
# first line off a document's text. The documents are read with string(FIND),
# not as CMake lists, so that semicolons and brackets stay as they are.
macro(bx_next_line text_variable line_variable)
  string(FIND "${${text_variable}}" "\n" bx_line_end)
  if(bx_line_end EQUAL -1)
    set(${line_variable} "${${text_variable}}")
    set(${text_variable} "")
  else()
    string(SUBSTRING "${${text_variable}}" 0 ${bx_line_end} ${line_variable})
    math(EXPR bx_line_end "${bx_line_end} + 1")
    string(SUBSTRING "${${text_variable}}" ${bx_line_end} -1 ${text_variable})
  endif()
endmacro()
