/*
 * Reads the whole file under the size limit, with symlinks disallowed, and leaves the choice of
 * the value to ExtractStringFromXML.
 */
#include "internal/base/files.h"
#include "internal/platform/plist/plist.h"

namespace quarrix::platform::plist {

base::Result<std::string> ExtractString(const std::string& path, const std::string& key) {
  auto data = TRY(base::ReadFileLimited(
      path, {.limit = kMaxPlistSize, .allow_symlink = false, .require_private = false}));
  auto value = ExtractStringFromXML(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), key);
  // The XML reader never sees the path, so it is added to its message here.
  if (!value) return base::Error(path + ": " + value.error().Message());
  return value;
}

}  // namespace quarrix::platform::plist
