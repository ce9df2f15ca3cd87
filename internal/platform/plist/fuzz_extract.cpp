// The property-list reader on arbitrary bytes: it answers or refuses, never
// reads past its input or loops.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/plist/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  for (std::string_view key :
       {"CFBundleIdentifier", "CFBundleExecutable", "QuarrixReleaseVersion"}) {
    (void)quarrix::platform::plist::ExtractStringFromXML(xml, key);
  }
  return 0;
}
