// Unpacking a downloaded update kit into its payload directory.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace quarrix::desktopupdate {

inline constexpr int64_t kMaxKitMembers = 10000;
inline constexpr int64_t kMaxKitExpanded = 536870912;

// Extract unpacks the zip archive at archive into the directory dest: only
// the console's two products, regular files and directories, each member
// held to its declared size and checked against its CRC. Files keep at most
// the permission bits 0755; nothing is written outside dest. Members
// written before a failure stay in place.
base::Status Extract(const std::string& archive, const std::string& dest);

}  // namespace quarrix::desktopupdate
