# Writes OUT: every collector file under DIR as text the program carries.
file(GLOB files RELATIVE "${DIR}" "${DIR}/*.py" "${DIR}/*.ps1" "${DIR}/*.json")
list(FILTER files EXCLUDE REGEX "_test\\.py$")
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${DIR}/${f}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kFile${i}[] = {${bytes}0x00};\n")
  string(APPEND table "      {\"${f}\", {reinterpret_cast<const char*>(kFile${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from internal/desktop/collectors at build time.
#include <map>
#include <string_view>

#include \"internal/desktop/host/records.h\"

namespace quarrix::desktop {
namespace {
${body}}  // namespace

base::Result<std::string_view> collectorFile(std::string_view name) {
  static const std::map<std::string_view, std::string_view> files = {
${table}  };
  auto it = files.find(name);
  if (it == files.end()) return base::Error(\"unknown collector file\");
  return it->second;
}

}  // namespace quarrix::desktop
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
