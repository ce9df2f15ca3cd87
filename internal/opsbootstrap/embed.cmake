# Writes OUT: the installer scripts under DIR as one JSON object that maps
# each name to its text, in the order of NAMES, as bytes the program carries.
function(hex_of text out)
  string(HEX "${text}" hex)
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" NAMES "${NAMES}")
hex_of("{" doc)
set(first TRUE)
foreach(name IN LISTS NAMES)
  file(READ "${DIR}/${name}" hex HEX)
  # One byte per ",xx"; JSON needs the quote, the backslash and control
  # characters escaped, and the scripts hold no control character but these.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" ",\\1" bytes "${hex}")
  if(bytes MATCHES ",(0[0-8bcef]|1[0-9a-f])")
    message(FATAL_ERROR "${name}: a control character other than tab, line feed or carriage return")
  endif()
  string(REPLACE ",5c" ",5c,5c" bytes "${bytes}")
  string(REPLACE ",22" ",5c,22" bytes "${bytes}")
  string(REPLACE ",0a" ",5c,6e" bytes "${bytes}")
  string(REPLACE ",09" ",5c,74" bytes "${bytes}")
  string(REPLACE ",0d" ",5c,72" bytes "${bytes}")
  string(REPLACE "," "" escaped "${bytes}")
  if(first)
    set(first FALSE)
  else()
    hex_of("," sep)
    string(APPEND doc "${sep}")
  endif()
  hex_of("\"${name}\":\"" key)
  hex_of("\"" quote)
  string(APPEND doc "${key}${escaped}${quote}")
endforeach()
hex_of("}" close)
string(APPEND doc "${close}")
string(LENGTH "${doc}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${doc}")
file(WRITE "${OUT}.tmp" "// Generated from internal/opsbootstrap/scripts at build time.
#include \"internal/opsbootstrap/scripts.h\"

namespace quarrix::opsbootstrap {
namespace {
const unsigned char kDocument[] = {${array}0x00};
}  // namespace

std::string_view EmbeddedScriptsJSON() {
  return {reinterpret_cast<const char*>(kDocument), ${size}};
}

}  // namespace quarrix::opsbootstrap
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
