/*
 * Builds the path from $HOME alone; an empty value is an error like an unset one, as no home would
 * precede the folder.
 */
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/platform/configdir/configdir.h"

namespace quarrix::platform::configdir {

base::Result<std::string> UserConfigDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Error("$HOME is not defined");
  return base::JoinPath(home, "Library/Application Support");
}

}  // namespace quarrix::platform::configdir
