/*
 * Picks the folder from the environment, treating an empty variable as unset.
 */
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/platform/configdir/configdir.h"

namespace quarrix::platform::configdir {

base::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    // A relative value is an error, not a reason to try $HOME: "cfg" is refused, "/srv/cfg" is
    // returned unchanged.
    if (xdg[0] != '/') return base::Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return base::JoinPath(home, ".config");
}

}  // namespace quarrix::platform::configdir
