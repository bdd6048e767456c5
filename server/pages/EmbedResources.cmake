# Turns the page resources into a C++ source, so that the program carries them.
# Usage: cmake -DOUTPUT=<file.cpp> -DINPUTS="<symbol>=<file>;..." -P EmbedResources.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED OUTPUT OR NOT DEFINED INPUTS)
  message(FATAL_ERROR "OUTPUT and INPUTS are required")
endif()

set(text "// Generated from the page resources at build time. Do not edit.\n#include \"PageResources.h\"\n\n")
string(APPEND text "namespace ZeltrovaServer {\n\nnamespace {\n")
set(accessors "")
foreach(entry IN LISTS INPUTS)
  string(REGEX MATCH "^([A-Za-z0-9_]+)=(.*)$" matched "${entry}")
  if(NOT matched)
    message(FATAL_ERROR "bad entry: ${entry}")
  endif()
  set(symbol ${CMAKE_MATCH_1})
  set(file ${CMAKE_MATCH_2})
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # 16 bytes a line.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND text "const unsigned char k_${symbol}[] = {\n    ${bytes}0x00};\n")
  string(APPEND accessors "PageResource ${symbol}() { return PageResource{k_${symbol}, ${size}}; }\n")
endforeach()
string(APPEND text "}  // namespace\n\n${accessors}\n}  // namespace ZeltrovaServer\n")

# Rewrite only on change, so that an unchanged resource does not rebuild its users.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
