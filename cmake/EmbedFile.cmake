# Turns a file into a C++ header holding its bytes:
#   cmake -DINPUT=file -DOUTPUT=header.hpp -DNAMESPACE=ns -DSYMBOL=NAME -P EmbedFile.cmake
foreach(var INPUT OUTPUT NAMESPACE SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedFile.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the header readable in a diff and kind to editors.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)

file(WRITE "${OUTPUT}.tmp" "// Generated from ${name} by cmake/EmbedFile.cmake; do not edit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ${NAMESPACE} {

inline constexpr std::size_t ${SYMBOL}_SIZE = ${size};
inline constexpr std::uint8_t ${SYMBOL}[${size}] = {
    ${bytes}
};

}  // namespace ${NAMESPACE}
")
# Only a real change touches the header, so its users are not rebuilt for nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
