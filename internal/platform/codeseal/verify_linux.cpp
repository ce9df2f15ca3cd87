/*
 * Checks a path against the built-in keys, leaving the seal itself to VerifyWith and reporting
 * unavailable keys as failure.
 */
#include "internal/platform/codeseal/codeseal.h"

namespace quarrix::platform::codeseal {

base::Status Verify(const std::string& path) {
  auto keys = BuiltInKeys();
  if (!keys)
    return base::Error(path + ": code-signing keys unavailable: " + keys.error().Message());
  return VerifyWith(path, *keys);
}

}  // namespace quarrix::platform::codeseal
