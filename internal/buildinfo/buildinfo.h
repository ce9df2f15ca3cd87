// Values fixed when the program is built.
#pragma once

#include <string_view>

namespace quarrix::buildinfo {

// The console's version string, set by the build (QUARRIX_VERSION).
std::string_view Version();

}  // namespace quarrix::buildinfo
