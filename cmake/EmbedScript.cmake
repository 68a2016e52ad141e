# Assembles a page script and turns it into a C++ header holding its text:
#   cmake -DINPUT=script.js -DPIECES=a.js,b.js -DSCRIPT=assembled.js -DOUTPUT=header.hpp
#         -DNAMESPACE=ns -DSYMBOL=NAME -P EmbedScript.cmake
# A line `// @include piece.js` in the script is replaced by that file of the script's folder,
# each of its lines indented as the line was. Only the PIECES may be included (the build lists
# them as the command's dependencies), and a piece includes nothing itself. The assembled script,
# as the engines get it, is written to SCRIPT; the header declares it as NAMESPACE::SYMBOL, a
# std::string_view.
cmake_minimum_required(VERSION 3.25)
foreach(var INPUT PIECES SCRIPT OUTPUT NAMESPACE SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedScript.cmake needs -D${var}=...")
  endif()
endforeach()

# The text is handled as one string, never as a list: scripts are full of semicolons. It starts
# with a newline here, so that every directive is found as a newline and the line after it.
file(READ "${INPUT}" text)
set(text "\n${text}")
get_filename_component(folder "${INPUT}" DIRECTORY)
get_filename_component(name "${INPUT}" NAME)
string(REPLACE "," ";" pieces "${PIECES}")

set(directive "\n[ ]*// @include [^\n]*")
string(REGEX MATCHALL "${directive}" includes "${text}")
foreach(line IN LISTS includes)
  if(NOT line MATCHES "^\n([ ]*)// @include ([A-Za-z0-9_.-]+)$")
    message(FATAL_ERROR "${name}: malformed include:${line}")
  endif()
  set(indent "${CMAKE_MATCH_1}")
  set(piece "${CMAKE_MATCH_2}")
  if(NOT piece IN_LIST pieces)
    message(FATAL_ERROR "${name} includes ${piece}, which is not among the pieces: ${PIECES}")
  endif()
  file(READ "${folder}/${piece}" body)
  if("\n${body}" MATCHES "${directive}")
    message(FATAL_ERROR "${piece} includes another file: a piece includes nothing")
  endif()
  string(REGEX REPLACE "\n([^\n])" "\n${indent}\\1" body "${body}")
  string(REPLACE "${line}\n" "\n${indent}${body}" text "${text}")
endforeach()
if(text MATCHES "${directive}")
  message(FATAL_ERROR "${name}: an include left in place (the last line, without its newline?)")
endif()
string(SUBSTRING "${text}" 1 -1 text)

# The header holds the text as a raw string literal, which must not meet its own end early.
set(delimiter "script")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${name} holds )${delimiter}\", which would end the header's raw string")
endif()

file(WRITE "${SCRIPT}.tmp" "${text}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${name} by cmake/EmbedScript.cmake; do not edit.
#pragma once

#include <string_view>

namespace ${NAMESPACE} {

inline constexpr std::string_view ${SYMBOL} = R\"${delimiter}(${text})${delimiter}\";

}  // namespace ${NAMESPACE}
")
# Only a real change touches the header, so its users are not rebuilt for nothing.
foreach(file "${SCRIPT}" "${OUTPUT}")
  file(COPY_FILE "${file}.tmp" "${file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${file}.tmp")
endforeach()
